// The setup program's browser interface in a real browser (Debian's
// Chromium, headless), driven by clicks and key presses as a user would:
// the start screen, the camera check with a refused and an accepted login,
// the PC setup with its one-time PIN, and every screen's accessibility scan.
// Every request the page makes is recorded: none may leave 127.0.0.1.
//
//   node --test einrichtung.test.mjs   (inside scripts/testumgebung)
// Environment: TARNELLO_BIN (build folder), TARNELLO_QUELLE (source tree),
// TARNELLO_BILDER (folder for the screenshots).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import { chromium } from "playwright-core";
import { starte_kamera, starte_einrichtung, gruppen_sender, beende_alle } from "./doppel.mjs";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const BIN = process.env.TARNELLO_BIN;
const QUELLE = process.env.TARNELLO_QUELLE;
const BILDER = process.env.TARNELLO_BILDER || path.join(BIN, "browser");
const BENUTZER = "admin";
const PASSWORT = "Kam3ra-Pw!browser";
const KAMERA_PORT = 8080;  // one of the ports the camera check tries

let ordner, einrichtung, browser, kontext, seite;
const anfragen = [];
const konsole = [];
const ohne_token = [];

async function route_da(methode, pfad, daten) {
  const a = await fetch(`http://127.0.0.1:${einrichtung.port}${pfad}`, {
    method: methode,
    headers: { "X-Tarnello-Token": einrichtung.token, "Content-Type": "application/json" },
    body: daten === undefined ? undefined : JSON.stringify(daten),
  });
  await a.body?.cancel();
  return a.status !== 501;
}

// The page's timers stand still until the test moves them (runFor).
async function halte() {
  const jetzt = await seite.evaluate(() => Date.now());
  await seite.clock.pauseAt(jetzt + 1000);
}

// A screenshot waits for the page's animation frames: time flows for it.
async function bild(name) {
  await seite.clock.resume();
  await seite.screenshot({ path: path.join(BILDER, name + ".png"), fullPage: true });
}

// axe-core in the page (evaluated through the debugging protocol, so the
// page's own Content-Security-Policy stays as it is).
async function pruefe_zugang(was) {
  await seite.clock.resume();  // axe waits on the page's timers
  if (!(await seite.evaluate(() => typeof window.axe === "object"))) await seite.evaluate(AXE);
  const erg = await seite.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const schlimm = erg.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(schlimm.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`), [],
    `Barrieren auf ${was}`);
}

async function oeffne(bereich) {
  await seite.getByRole("navigation").getByRole("link", { name: bereich, exact: true }).click();
  await seite.locator("section.bereich:not([hidden])").first().waitFor();
}

before(async () => {
  fs.mkdirSync(BILDER, { recursive: true });
  ordner = fs.mkdtempSync(path.join(os.tmpdir(), "browser-einrichtung-"));
  einrichtung = await starte_einrichtung(path.join(BIN, "pc/setup/tarnello-einrichtung"), path.join(ordner, "konfig", "konfig.json"));
  // Debian's Chromium (another with TARNELLO_CHROMIUM); no background
  // connections of its own, which the closed test network would refuse.
  browser = await chromium.launch({
    executablePath: process.env.TARNELLO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
  });
  kontext = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "de-DE" });
  // Record every request; one to anywhere but this machine would be refused.
  await kontext.route("**/*", (r) => {
    const url = r.request().url();
    anfragen.push(url);
    const u = new URL(url);
    if (u.pathname.startsWith("/api/") && r.request().headers()["x-tarnello-token"] !== einrichtung.token) ohne_token.push(url);
    if (u.protocol === "blob:" || u.protocol === "data:" || u.hostname === "127.0.0.1") return r.continue();
    return r.abort();
  });
  seite = await kontext.newPage();
  seite.on("console", (m) => { if (m.type() === "error") konsole.push(m.text()); });
  seite.on("pageerror", (e) => konsole.push("Seitenfehler: " + e.message));
  await seite.clock.install({ time: new Date("2027-01-04T10:00:00Z") });
});

after(async () => {
  await browser?.close();
  await beende_alle();
  fs.rmSync(ordner, { recursive: true, force: true });
});

test("Startseite zeigt den Zustand, das Token verschwindet aus der Adresse", async () => {
  await seite.goto(einrichtung.url);
  await seite.locator("body[data-bereit]").waitFor();
  assert.equal(await seite.locator("#eingerichtet").textContent(), "noch nicht eingerichtet");
  const version = fs.readFileSync(path.join(QUELLE, "VERSION"), "utf8").trim();
  assert.equal(await seite.locator("#version").textContent(), version);
  assert.equal(await seite.locator("#gruppe-schluessel").textContent(), "noch keiner");
  assert.ok(!seite.url().includes(einrichtung.token), seite.url());
  assert.ok(!seite.url().includes("#t="), seite.url());
  await bild("start");
  await pruefe_zugang("der Übersicht");
});

test("Nur mit der Tastatur: Sprunglink und Navigation; die Kamerasuche endet leer", async () => {
  await seite.keyboard.press("Tab");
  assert.equal(await seite.evaluate(() => document.activeElement.textContent), "Zum Inhalt springen");
  await seite.keyboard.press("Tab");
  await seite.keyboard.press("Tab");
  assert.equal(await seite.evaluate(() => document.activeElement.textContent), "Kamera");
  // the focused control shows its focus ring
  assert.notEqual(await seite.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
  await seite.keyboard.press("Enter");
  await seite.locator("#kamera").waitFor();
  await pruefe_zugang("dem Kamera-Bereich");
  if (await route_da("POST", "/api/kameras/suche", {})) {
    // the test network has no interface to search on: the search ends empty
    await seite.getByRole("button", { name: "Kameras suchen" }).click();
    await seite.locator("#kamera-suche-stand", { hasText: "Suche beendet: keine Kamera gefunden." }).waitFor({ timeout: 60000 });
  }
  await bild("kamera-leer");
});

test("Lebenszeichen alle 30 s, jede Anfrage mit dem Token", async () => {
  await halte();
  const kommt = seite.waitForRequest((r) => r.url().endsWith("/api/lebenszeichen"));
  await seite.clock.runFor(30000);
  const r = await kommt;
  assert.equal(r.method(), "POST");
  assert.equal(await r.headerValue("x-tarnello-token"), einrichtung.token);
});

test("Diesen PC ohne geprüfte Kamera: Hinweis, nichts geschrieben", async (t) => {
  if (!(await route_da("POST", "/api/pc", { name: "" }))) return t.skip("PC-Einrichtung noch nicht verfügbar");
  await oeffne("Dieser PC");
  assert.equal(await seite.locator("#pc-kamera-hinweis").textContent(), "Bitte zuerst eine Kamera prüfen.");
  await seite.getByLabel("Name dieses PCs").fill("Wohnzimmer");
  await seite.getByRole("button", { name: "Diesen PC einrichten" }).click();
  await seite.locator("#pc-fehler").waitFor();
  assert.equal(await seite.locator("#pc-fehler").textContent(), "Bitte zuerst die Kamera prüfen. (Bereich „Kamera“)");
  assert.equal(await seite.locator("#pc-ergebnis").isVisible(), false);
  assert.equal(fs.existsSync(path.join(ordner, "konfig", "konfig.json")), false);
  await bild("pc-ohne-kamera");
  await pruefe_zugang("dem PC-Bereich");
  await seite.getByLabel("Name dieses PCs").fill("");
});

test("Falsches Kamera-Passwort: Ablehnung und kein neuer Versuch vor dem Ende der Sperre", async (t) => {
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("Kameraprüfung noch nicht verfügbar");
  const falsch = await starte_kamera(path.join(ordner, "kamera-falsch"), { benutzer: BENUTZER, passwort: PASSWORT, adresse: "127.0.0.2", port: KAMERA_PORT, quelle: QUELLE });
  await oeffne("Kamera");
  await halte();
  await seite.getByLabel("IP-Adresse der Kamera").fill("127.0.0.2");
  await seite.locator("#kamera-form").getByLabel("Benutzer", { exact: true }).fill(BENUTZER);
  await seite.locator("#kamera-form").getByLabel("Passwort", { exact: true }).fill("falsch-falsch");
  await seite.locator("#kamera-form").getByLabel("Passwort", { exact: true }).press("Enter");
  const fehler = seite.locator("#kamera-fehler");
  await fehler.waitFor();
  assert.match(await fehler.textContent(), /Die Kamera hat Benutzer oder Passwort abgelehnt\./);
  assert.equal(await seite.locator("#kamera-pruefen").isVisible(), false);
  assert.match(await seite.locator("#kamera-warte").textContent(), /Erneut prüfen ist in 1 min 0 s möglich\./);
  const protokoll = async () => (await (await fetch(falsch.basis + "/steuerung/protokoll")).json()).length;
  const anfragen_vorher = await protokoll();
  await seite.clock.runFor(30000);
  assert.equal(await seite.locator("#kamera-pruefen").isVisible(), false);
  await seite.clock.runFor(31000);
  await seite.locator("#kamera-pruefen").waitFor();
  // the server still locks the pair: its wait comes back with the refusal
  await seite.locator("#kamera-pruefen").click();
  await seite.locator("#kamera-fehler", { hasText: "eben abgelehnt" }).waitFor();
  assert.equal(await seite.locator("#kamera-pruefen").isVisible(), false);
  // the wait is the server's (1 to 60 s), and the camera was not asked again
  assert.match(await seite.locator("#kamera-warte").textContent(), /^Erneut prüfen ist in (\d+ s|1 min 0 s) möglich\.$/);
  assert.equal(await protokoll(), anfragen_vorher);
  await bild("kamera-abgelehnt");
  await pruefe_zugang("der Ablehnung");
});

test("Richtiges Kamera-Passwort: Angaben und Standbild", async (t) => {
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("Kameraprüfung noch nicht verfügbar");
  await starte_kamera(path.join(ordner, "kamera"), { benutzer: BENUTZER, passwort: PASSWORT, adresse: "127.0.0.1", port: KAMERA_PORT, quelle: QUELLE });
  await oeffne("Kamera");
  await seite.getByLabel("IP-Adresse der Kamera").fill("127.0.0.1");
  await seite.locator("#kamera-form").getByLabel("Name (freiwillig)").fill("Haustür");
  await seite.locator("#kamera-form").getByLabel("Benutzer", { exact: true }).fill(BENUTZER);
  await seite.locator("#kamera-form").getByLabel("Passwort", { exact: true }).fill(PASSWORT);
  await seite.locator("#kamera-pruefen").click();
  const erg = seite.locator("#kamera-ergebnis");
  await erg.waitFor();
  assert.equal(await erg.locator('[data-wert="name"]').textContent(), "Haustür");
  assert.equal(await erg.locator('[data-wert="adresse"]').textContent(), "127.0.0.1:" + KAMERA_PORT);
  assert.equal(await seite.locator("#kamera-fehler").isVisible(), false);
  if (await route_da("GET", "/api/kamera/x/standbild")) {
    await seite.locator("#kamera-bild").waitFor();
    assert.match(await seite.locator("#kamera-bild").getAttribute("src"), /^blob:/);
    assert.ok(await seite.locator("#kamera-bild").evaluate((i) => i.complete && i.naturalWidth > 0));
  }
  assert.equal(await seite.locator("#k-passwort").inputValue(), "");
  assert.ok(!(await seite.content()).includes(PASSWORT));
  await bild("kamera");
  await pruefe_zugang("der geprüften Kamera");
});

test("Kamera nur mit Stream: Zugangsdaten in der Adresse werden erklärt abgelehnt", async (t) => {
  if (!(await route_da("POST", "/api/kamera/stream", {}))) return t.skip("Stream-Kameras noch nicht verfügbar");
  await oeffne("Kamera");
  await seite.getByLabel("Stream-Adresse").fill("rtsp://kamera.local:554/live?Password=geheim");
  await seite.getByRole("button", { name: "Stream-Kamera übernehmen" }).click();
  await seite.locator("#stream-fehler").waitFor();
  assert.match(await seite.locator("#stream-fehler").textContent(), /enthält Zugangsdaten als Parameter.*in den eigenen Feldern bleiben sie geheim/);
  await seite.getByLabel("Stream-Adresse").fill("rtsp://Kamera.Local:554/live");
  await seite.locator("#s-benutzer").fill("gast");
  await seite.locator("#s-passwort").fill("Strom-Pw-123");
  await seite.getByRole("button", { name: "Stream-Kamera übernehmen" }).click();
  await seite.locator("#stream-ergebnis").waitFor();
  assert.equal(await seite.locator('#stream-ergebnis [data-wert="host"]').textContent(), "kamera.local");
  await bild("kamera-stream");
});

test("Diesen PC einrichten: PIN einmal, nach dem Neuladen nicht mehr, konfig.json geschrieben", async (t) => {
  if (!(await route_da("POST", "/api/pc", { name: "" }))) return t.skip("PC-Einrichtung noch nicht verfügbar");
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("ohne geprüfte Kamera nicht möglich");
  await oeffne("Dieser PC");
  const kamera = await seite.locator("#pc-kamera option", { hasText: "Haustür" }).getAttribute("value");
  await seite.locator("#pc-form").getByLabel("Kamera", { exact: true }).selectOption(kamera);
  await seite.getByLabel("Name dieses PCs").fill("Wohnzimmer");
  await seite.locator("#pc-form").getByLabel(/^Rang/).fill("2");
  const fenster = seite.locator('#pc-platz [data-vorschau="fenster"]');
  const x_vorher = Number(await fenster.getAttribute("x"));
  await seite.locator("#pc-platz").getByLabel("oben links").check();
  const breite = seite.locator("#pc-platz").getByLabel(/^Breite/);
  await breite.focus();
  for (let i = 0; i < 10; i += 1) await breite.press("ArrowLeft");  // 40 -> 30 %
  assert.ok(Number(await fenster.getAttribute("x")) < x_vorher);
  assert.equal(await fenster.getAttribute("width"), "48.0");
  assert.equal(await seite.locator('#pc-platz [data-anzeige="vorschau"]').textContent(), "Einblendung oben links, 30 % der Bildschirmbreite");
  await bild("pc-platzierung");
  await seite.getByRole("button", { name: "Diesen PC einrichten" }).click();
  await seite.locator("#pc-ergebnis").waitFor();
  const pin = await seite.locator("#pc-pin").textContent();
  assert.match(pin, /^\d{6}$/);
  assert.match(await seite.locator("#pc-ergebnis").textContent(), /wird nicht noch einmal angezeigt/);
  const konfig = JSON.parse(fs.readFileSync(path.join(ordner, "konfig", "konfig.json"), "utf8"));
  assert.equal(konfig.name, "Wohnzimmer");
  assert.equal(konfig.rang, 2);
  assert.equal(konfig.ecke, "oben-links");
  assert.equal(konfig.groesse_prozent, 30);
  assert.ok(!JSON.stringify(konfig).includes(pin));
  await bild("pc-pin");
  await pruefe_zugang("der PIN");
  const gespeichert = await seite.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }));
  assert.ok(!gespeichert.includes(pin));

  await seite.reload();
  await seite.locator("body[data-bereit]").waitFor();
  assert.equal(await seite.locator("#pc-ergebnis").isVisible(), false);
  assert.ok(!(await seite.content()).includes(pin));
  assert.equal(await seite.locator("#eingerichtet").textContent(), "eingerichtet");
  assert.equal(await seite.locator("#gruppe-schluessel").textContent(), "vorhanden");
  await oeffne("Dieser PC");
  assert.equal(await seite.getByLabel("Name dieses PCs").inputValue(), "Wohnzimmer");
});

// The group key in the key ring (the PC setup's, or a new one), then two
// members: a TV stick that polls the camera and reports a person, and a PC
// that falls silent and is shown as gone.
test("Gruppe: Geräte mit Rolle und Bewegung live, ein verstummtes Gerät ausgegraut", async () => {
  let schluessel = "";
  try { schluessel = execFileSync("secret-tool", ["lookup", "service", "tarnello", "username", "gruppe"]).toString().trim(); } catch { /* none yet */ }
  if (!schluessel) {
    schluessel = crypto.randomBytes(32).toString("hex");
    execFileSync("secret-tool", ["store", "--label=tarnello gruppe", "service", "tarnello", "username", "gruppe"], { input: schluessel });
  }
  await oeffne("Übersicht");
  await oeffne("Gruppe");
  await seite.locator("#gruppe-stand", { hasText: "Noch kein Gerät der Gruppe zu hören." }).waitFor();
  const sender = gruppen_sender(schluessel, QUELLE);
  const kamera = { rolle: "fragt", bewegung: false, anlass: null, seit_s: null };
  const stick = () => sender.sende({ typ: "hallo", id: "stick-kueche", name: "Küchen-TV", rang: 3, wach: true,
    erreicht: ["onvif-sn123"], kameras: { "onvif-sn123": kamera }, v: 1, plattform: "firetv", version: "1.4.0", http_port: 8765 });
  try {
    await stick();
    await sender.sende({ typ: "hallo", id: "pc-buero", name: "Büro", rang: 5, wach: true, erreicht: [],
      kameras: { "onvif-sn123": { rolle: "liest", bewegung: false, anlass: null, seit_s: null } }, v: 1, plattform: "linux", version: "0.9.0", http_port: 8765 });
    const kueche = seite.locator("li.geraet", { hasText: "Küchen-TV" });
    await kueche.waitFor();
    await seite.locator("li.geraet", { hasText: "Büro" }).waitFor();
    const text = await kueche.textContent();
    for (const teil of ["firetv", "1.4.0", "onvif-sn123: fragt die Kamera ab, gewählter Abrufer", "ruhig"]) assert.ok(text.includes(teil), text);
    assert.ok((await seite.locator("li.geraet", { hasText: "Büro" }).textContent()).includes("onvif-sn123: liest mit"));

    await sender.sende({ typ: "ereignis", id: "stick-kueche", kamera: "onvif-sn123", bewegung: true, anlass: "person", seit_s: 0.0 });
    await kueche.locator("li.bewegt", { hasText: "Person" }).waitFor();
    await seite.locator("#gruppe-log li", { hasText: "Küchen-TV: onvif-sn123 Person" }).waitFor();

    // the stick keeps talking; the PC stays silent past the listener's 15 s
    kamera.bewegung = true;
    kamera.anlass = "person";
    kamera.seit_s = 1.0;
    const weiter = setInterval(() => { stick().catch(() => {}); }, 3000);
    try {
      await seite.locator("li.geraet.weg", { hasText: "Büro" }).waitFor({ timeout: 45000 });
    } finally {
      clearInterval(weiter);
    }
    assert.equal(await kueche.evaluate((e) => e.classList.contains("weg")), false);
    assert.match(await seite.locator("#gruppe-stand").textContent(), /^1 Gerät in der Gruppe zu hören\.$/);
    await bild("gruppe");
    await pruefe_zugang("der Gruppe");
  } finally {
    sender.schliesse();
  }
});

test("TV-Geräte und Hausautomation: Suche, abgelehnte Adresse, Webhook-Token und curl-Beispiel, ohne Barrieren", async () => {
  await oeffne("TV-Geräte");
  if (await route_da("POST", "/api/geraete/suche", {})) {
    // the test network has no network of its own to scan: the search ends empty
    await seite.getByRole("button", { name: "Geräte suchen" }).click();
    await seite.locator("#tv-suche-stand", { hasText: "Suche beendet: 0 Geräte mit offenem ADB-Port gefunden." }).waitFor({ timeout: 60000 });
  }
  if (await route_da("POST", "/api/geraet/installieren", {})) {
    await seite.getByLabel("IP-Adresse des Geräts").fill("999.1.1.1");
    await seite.getByLabel("Name des Geräts").fill("Küche");
    await seite.getByRole("button", { name: "Installieren" }).click();
    await seite.locator("#tv-lauf-fehler", { hasText: "Bitte eine gültige IPv4-Adresse angeben." }).waitFor();
  }
  await seite.getByLabel("Eigene Platzierung für dieses Gerät").check();
  await bild("tv");
  await pruefe_zugang("den TV-Geräten");
  await oeffne("Hausautomation");
  const z = await (await fetch(`http://127.0.0.1:${einrichtung.port}/api/zustand`, { headers: { "X-Tarnello-Token": einrichtung.token } })).json();
  assert.match(z.webhook_token, /^[0-9a-f]{32}$/);  // the group key is there since the group test
  await seite.locator("#haus-token", { hasText: z.webhook_token }).waitFor();
  const curl = await seite.locator("#haus-curl").textContent();
  assert.ok(curl.includes(`X-Tarnello-Token: ${z.webhook_token}`), curl);
  assert.match(curl, /^curl -X POST -H "X-Tarnello-Token: [0-9a-f]{32}" "http:\/\/IP-DES-PCS:8765\/zeige\?kamera=[^&]+&dauer=30"$/);
  await seite.getByLabel(/^Dauer/).fill("45");
  assert.match(await seite.locator("#haus-curl").textContent(), /dauer=45"$/);
  await bild("haus");
  await pruefe_zugang("der Hausautomation");
});

// A whole installation needs a TV stick with the app package: here its event
// stream is answered by the test instead, to see the page follow the steps.
test("TV-Gerät installieren: die Schrittliste folgt den Ereignissen, die PIN einmal", async () => {
  const ereignis = (name, daten) => `event: ${name}\ndata: ${JSON.stringify(daten)}\n\n`;
  const schritte = [];
  await seite.route("**/api/geraet/installieren", (r) => {
    schritte.push(r.request().postDataJSON());
    return r.fulfill({
      status: 200,
      contentType: "text/event-stream; charset=utf-8",
      body: ereignis("schritt", { schritt: "verbinden" }) + ": herzschlag\n\n" +
        ereignis("schritt", { schritt: "bestaetigen" }),
    });
  });
  await oeffne("TV-Geräte");
  await seite.getByLabel("IP-Adresse des Geräts").fill("192.0.2.7");
  await seite.getByLabel("Name des Geräts").fill("Küche");
  await seite.getByRole("button", { name: "Installieren" }).click();
  const achtung = seite.locator("#tv-schritte li.achtung");
  await achtung.waitFor();
  assert.equal(await achtung.textContent(), "Bitte am Fernseher bestätigen");
  assert.equal(await achtung.getAttribute("aria-current"), "step");
  assert.equal(await seite.locator("#tv-schritte li.erledigt").textContent(), "Verbinde über ADB");
  assert.deepEqual(schritte, [{ ip: "192.0.2.7", name: "Küche", rang: 10, platzierung: schritte[0].platzierung }]);
  await bild("tv-bestaetigen");
  await pruefe_zugang("der Installation");

  await seite.unroute("**/api/geraet/installieren");
  await seite.route("**/api/geraet/installieren", (r) => r.fulfill({
    status: 200,
    contentType: "text/event-stream; charset=utf-8",
    body: ["verbinden", "installieren", "erlaubnis", "einrichten"].map((x) => ereignis("schritt", { schritt: x })).join("") +
      ereignis("schritt", { schritt: "fertig", status: ["Name: Küche", "Version: 1"], pin: "482913" }) + ereignis("ende", {}),
  }));
  await seite.getByRole("button", { name: "Installieren" }).click();
  await seite.locator("#tv-pin-karte").waitFor();
  assert.equal(await seite.locator("#tv-pin").textContent(), "482913");
  assert.equal(await seite.locator("#tv-schritte li.uebersprungen").textContent(), "Bitte am Fernseher bestätigen");
  assert.equal(await seite.locator("#tv-schritte li.erledigt").count(), 5);
  assert.deepEqual(await seite.locator("#tv-status li").allTextContents(), ["Name: Küche", "Version: 1"]);
  await bild("tv-fertig");
  await seite.unroute("**/api/geraet/installieren");
});

test("Schmal (360 px) und breit (1920 px) ohne waagerechtes Scrollen", async () => {
  for (const [breite, hoehe] of [[360, 740], [1920, 1080]]) {
    await seite.setViewportSize({ width: breite, height: hoehe });
    for (const b of ["Übersicht", "Kamera", "Dieser PC", "TV-Geräte", "Hausautomation"]) {
      await oeffne(b);
      const weite = await seite.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(weite <= breite, `${b} bei ${breite} px: ${weite} px breit`);
    }
    await oeffne("Dieser PC");
    await bild(`pc-${breite}`);
  }
});

test("Keine Anfrage verlässt 127.0.0.1, jede API-Anfrage trägt das Token, kein Fehler in der Konsole", () => {
  const fremd = anfragen.filter((u) => { const x = new URL(u); return !(x.protocol === "blob:" || x.hostname === "127.0.0.1"); });
  assert.deepEqual(fremd, []);
  assert.ok(anfragen.some((u) => u.includes("/api/zustand")));
  assert.deepEqual(ohne_token, []);
  // HTTP refusals the page expects (401, 429 of the camera check, 400 of
  // the stream address with credentials, 409 of the PC setup without a
  // camera) are shown
  // to the user; the browser also notes them in its console.
  const echt = konsole.filter((k) => !/^Failed to load resource: the server responded with a status of (400|401|409|429)/.test(k));
  assert.deepEqual(echt, []);
});
