// The setup program's pages on loopback: time from the start of a page load
// until the first state is shown (the page's mark "tarnello-bereit"), the
// requests of the first screen, and the bytes of all static files.
//
//   scripts/testumgebung node bench/oberflaeche_bench.mjs [BUILD-FOLDER] [LOADS]
// BUILD-FOLDER defaults to build/release (the folder with pc/einrichtung/browser/tarnello-einrichtung),
// LOADS to 30. Goals: under 300 ms, under 10 requests, under 150 KB.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const wurzel = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(wurzel, "tests/browser/package.json"));
const { chromium } = require("playwright-core");
const { starte_einrichtung, beende_alle } = await import(path.join(wurzel, "tests/browser/doppel.mjs"));

const bau = path.resolve(process.argv[2] || path.join(wurzel, "build/release"));
const laeufe = Number(process.argv[3] || 30);
const web = path.join(wurzel, "pc/einrichtung/browser/web");

const bytes = fs.readdirSync(web).reduce((n, f) => n + fs.statSync(path.join(web, f)).size, 0);
const ordner = fs.mkdtempSync(path.join(os.tmpdir(), "oberflaeche-bench-"));
const e = await starte_einrichtung(path.join(bau, "pc/einrichtung/browser/tarnello-einrichtung"), path.join(ordner, "konfig.json"));
const browser = await chromium.launch({
  executablePath: process.env.TARNELLO_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
const zeiten = [];
let anfragen = 0;
try {
  for (let i = 0; i < laeufe + 1; i += 1) {
    // a fresh context each time: nothing cached, like the first opening
    const k = await browser.newContext();
    const s = await k.newPage();
    let n = 0;
    s.on("request", () => { n += 1; });
    await s.goto(e.url);
    await s.locator("body[data-bereit]").waitFor();
    const ms = await s.evaluate(() => performance.getEntriesByName("tarnello-bereit")[0].startTime);
    if (i > 0) zeiten.push(ms);  // the first load warms up the browser process
    anfragen = n;
    await k.close();
  }
} finally {
  await browser.close();
  await beende_alle();
  fs.rmSync(ordner, { recursive: true, force: true });
}
zeiten.sort((a, b) => a - b);
const q = (p) => zeiten[Math.min(zeiten.length - 1, Math.floor(p * zeiten.length))].toFixed(1);
console.log(`Laden bis benutzbar (${zeiten.length} Läufe): Median ${q(0.5)} ms, 90 % ${q(0.9)} ms, höchstens ${q(1)} ms (Ziel < 300 ms)`);
console.log(`Anfragen für die erste Seite: ${anfragen} (Ziel < 10)`);
console.log(`Statische Dateien: ${bytes} Bytes = ${(bytes / 1024).toFixed(1)} KiB (Ziel < 150 KB)`);
