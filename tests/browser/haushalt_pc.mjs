// One PC of a household in its own Chromium, driven by clicks and key
// presses as the person at that PC would make them; run by the household
// test (tests/system/haus_browser_test.cpp) inside the PC's network
// namespace, so the browser reaches that PC's setup program on 127.0.0.1.
//
//   node haushalt_pc.mjs PLAN.json
//
// PLAN.json (a file of the test's own: it holds the camera password and the
// page's address with its token, which stay off every command line):
//   url         the setup program's printed address
//   schritt     "einrichten": search the camera, check it (with `falsch`
//               first when given, then the wait the page shows), set up this
//               PC: a new group (the key file downloaded to `schluessel_ziel`)
//               or the existing one (`beitritt`: the key file picked in the page)
//               "gruppe": the group screen until every name of `gruppe` is listed
//   kamera      {ip, name, benutzer, passwort, falsch}
//   name        this PC's name
//   bilder, pc  folder and name prefix of the screenshots (none without `bilder`)
// Every line on standard output is one JSON object: one per step with what
// the page showed, the last {"fertig": true, ...} with the person's clicks
// and key presses, or {"fehler": ...} (exit code 1).
import fs from "node:fs";
import path from "node:path";
import { starte_chromium, nur_loopback, oeffne } from "./seite.mjs";

const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const melde = (o) => process.stdout.write(JSON.stringify(o) + "\n");

// What the person did: each click and each key press (a typed character is one).
const person = { klicks: 0, tasten: 0 };
const klicke = async (l) => { await l.click(); person.klicks += 1; };
async function tippe(l, text, { erst_klicken = true } = {}) {
  if (erst_klicken) await klicke(l);
  await l.pressSequentially(text);
  person.tasten += [...text].length;
}
async function taste(l, k) { await l.press(k); person.tasten += 1; }

let seite;
let bildnummer = 0;
let bild_ms = 0;
async function bild(name) {
  if (!plan.bilder) return;
  const t = Date.now();
  bildnummer += 1;
  await seite.screenshot({ path: path.join(plan.bilder, `${plan.pc}-${plan.schritt}-${String(bildnummer).padStart(2, "0")}-${name}.png`), fullPage: true });
  bild_ms += Date.now() - t;
}
const text = async (sel) => (await seite.locator(sel).textContent()).trim();

async function einrichten() {
  const k = plan.kamera;
  await oeffne(seite, "Kamera", klicke);
  await klicke(seite.getByRole("button", { name: "Kameras suchen" }));
  const stand = seite.locator("#kamera-suche-stand", { hasText: "Suche beendet" });
  await stand.waitFor({ timeout: 60000 });
  const funde = await seite.locator("#kamera-funde li .fund-text").allTextContents();
  melde({ schritt: "suche", stand: await text("#kamera-suche-stand"), funde });
  await bild("kamera-gefunden");
  const fund = seite.locator("#kamera-funde li", { hasText: `(${k.ip})` });
  await klicke(fund.getByRole("button", { name: /übernehmen$/ }));
  const form = seite.locator("#kamera-form");
  melde({ schritt: "uebernommen", ip: await seite.locator("#k-ip").inputValue(),
    fokus: await seite.evaluate(() => document.activeElement.id) });
  // the focus waits in the user field
  await tippe(form.getByLabel("Benutzer", { exact: true }), k.benutzer, { erst_klicken: false });
  await tippe(form.getByLabel("Name (freiwillig)"), k.name);
  const passwort = form.getByLabel("Passwort", { exact: true });
  const pruefen = seite.locator("#kamera-pruefen");
  let warte_ms = 0;
  if (k.falsch) {
    await tippe(passwort, k.falsch);
    await klicke(pruefen);
    await seite.locator("#kamera-fehler-text").filter({ hasText: /\S/ }).waitFor({ timeout: 30000 });
    melde({ schritt: "abgelehnt", meldung: await text("#kamera-fehler-text"), warte: await text("#kamera-warte"),
      knopf_gesperrt: await pruefen.isDisabled() });
    await bild("kamera-abgelehnt");
    // the person waits until the page lets the button go
    const t = Date.now();
    await seite.waitForFunction(() => !document.getElementById("kamera-pruefen").disabled, null, { timeout: 120000 });
    warte_ms = Date.now() - t;
    melde({ schritt: "gewartet", s: warte_ms / 1000, fokus: await seite.evaluate(() => document.activeElement.id) });
    await klicke(passwort);
    await taste(passwort, "Control+A");
    await tippe(passwort, k.passwort, { erst_klicken: false });
  } else {
    await tippe(passwort, k.passwort);
  }
  await klicke(pruefen);
  const erg = seite.locator("#kamera-ergebnis");
  await erg.waitFor({ timeout: 60000 });
  await seite.waitForFunction(() => {
    const i = document.getElementById("kamera-bild");
    return !i.hidden && i.complete && i.naturalWidth > 0;
  }, null, { timeout: 30000 });
  melde({ schritt: "geprueft", name: await text('#kamera-ergebnis [data-wert="name"]'),
    adresse: await text('#kamera-ergebnis [data-wert="adresse"]'),
    fehler_sichtbar: await seite.locator("#kamera-fehler").isVisible(),
    passwort_feld: await passwort.inputValue() === "" ? "leer" : "voll" });
  await bild("kamera-geprueft");

  await klicke(erg.getByRole("link", { name: "Weiter: diesen PC einrichten" }));
  await seite.locator("#pc:not([hidden])").waitFor();
  const pc = seite.locator("#pc-form");
  if (plan.beitritt) {
    await klicke(pc.getByLabel("Es gibt schon einen PC mit Tarnello"));
    const datei = pc.getByLabel(/^Schlüsseldatei des anderen PCs/);
    await datei.waitFor();
    // the file dialog: one click on the field, one on the file
    const [waehler] = await Promise.all([seite.waitForEvent("filechooser"), klicke(datei)]);
    await waehler.setFiles(plan.beitritt);
    person.klicks += 1;
    melde({ schritt: "datei_gewaehlt", datei: await datei.evaluate((i) => i.files[0]?.name || "") });
  }
  melde({ schritt: "pc_form", kamera: await seite.locator("#pc-kamera option:checked").textContent(),
    erster: await seite.locator("#pc-gruppe-erster").isChecked() });
  await tippe(pc.getByLabel("Name dieses PCs"), plan.name);
  await bild("pc-form");
  await klicke(seite.getByRole("button", { name: "Diesen PC einrichten" }));
  await seite.locator("#pc-ergebnis:not([hidden]), #pc-fehler:not([hidden])").first().waitFor({ timeout: 90000 });
  if (await seite.locator("#pc-fehler").isVisible()) throw new Error("PC-Einrichtung: " + await text("#pc-fehler"));
  const pin = await text("#pc-pin");
  const laden = seite.getByRole("button", { name: "Schlüsseldatei herunterladen" });
  const angeboten = await laden.isVisible();
  melde({ schritt: "eingerichtet", titel: await text("#pc-ergebnis-titel"), pin_sechsstellig: /^\d{6}$/.test(pin),
    schluessel_angeboten: angeboten });
  await bild("pc-eingerichtet");
  if (plan.schluessel_ziel) {
    const [download] = await Promise.all([seite.waitForEvent("download"), klicke(laden)]);
    await download.saveAs(plan.schluessel_ziel);
    melde({ schritt: "heruntergeladen", datei: download.suggestedFilename() });
  }
  return warte_ms;
}

async function gruppe() {
  await oeffne(seite, "Gruppe", klicke);
  for (const name of plan.gruppe)
    await seite.locator("#gruppe-geraete li.geraet:not(.weg) h3", { hasText: name }).first().waitFor({ timeout: 60000 });
  melde({ schritt: "gruppe", stand: await text("#gruppe-stand"),
    geraete: await seite.locator("#gruppe-geraete li.geraet:not(.weg) h3").allTextContents() });
  await bild("gruppe");
  return 0;
}

const anfragen = [];
const konsole = [];
let browser;
let code = 0;
const fehlerbild = plan.bilder ? path.join(plan.bilder, `${plan.pc}-${plan.schritt}-fehler.png`) : "";
if (fehlerbild) fs.rmSync(fehlerbild, { force: true });  // an earlier run's
try {
  browser = await starte_chromium(plan.chromium);
  const kontext = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "de-DE", acceptDownloads: true });
  await nur_loopback(kontext, anfragen);
  seite = await kontext.newPage();
  seite.on("console", (m) => { if (m.type() === "error") konsole.push(m.text()); });
  seite.on("pageerror", (e) => konsole.push("Seitenfehler: " + e.message));
  const anfang = Date.now();
  await seite.goto(plan.url);
  await seite.locator("body[data-bereit]").waitFor();
  await bild("start");
  const warte_ms = plan.schritt === "gruppe" ? await gruppe() : await einrichten();
  const fremd = anfragen.filter((u) => { const x = new URL(u); return !(x.protocol === "blob:" || x.protocol === "data:" || x.hostname === "127.0.0.1"); });
  melde({ fertig: true, dauer_s: (Date.now() - anfang - bild_ms) / 1000, gewartet_s: warte_ms / 1000,
    klicks: person.klicks, tasten: person.tasten, fremde_anfragen: fremd, konsole });
} catch (e) {
  code = 1;
  const stand = seite ? {
    gruppe: await seite.locator("#gruppe-stand").textContent().catch(() => null),
    geraete: await seite.locator("#gruppe-geraete li.geraet").allTextContents().catch(() => null),
  } : {};
  melde({ fehler: String(e && e.stack || e), konsole, ...stand });
  try { if (seite && fehlerbild) await seite.screenshot({ path: fehlerbild, fullPage: true }); } catch { /* the page is gone */ }
} finally {
  await browser?.close().catch(() => {});
}
process.exit(code);
