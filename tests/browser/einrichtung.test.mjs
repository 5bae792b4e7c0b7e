// The setup program's browser interface in a real browser (Debian's
// Chromium, headless), driven by clicks and key presses as a user would:
// the start screen's checklist up to its finished state, the camera check
// with a refused and an accepted login, the PC setup with its one-time PIN,
// the TV app's installation on the TV stick double with its update and
// overlay repair, and every screen's accessibility scan at three widths.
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
import { starte_kamera, starte_rtsp_kamera, starte_einrichtung, starte_tv_stick, gruppen_sender, beende_alle, beende_klient }
  from "./doppel.mjs";
import { starte_chromium, nur_loopback, oeffne as bereich_oeffnen } from "./seite.mjs";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const BIN = process.env.TARNELLO_BIN;
const QUELLE = process.env.TARNELLO_QUELLE;
const BILDER = process.env.TARNELLO_BILDER || path.join(BIN, "browser");
const BENUTZER = "admin";
const PASSWORT = "Kam3ra-Pw!browser";
const KAMERA_PORT = 8080;  // one of the ports the camera check tries
const STICK_IP = "127.0.0.5";
const STUMMER_STICK_IP = "127.0.0.6";  // asks on the TV, and nobody ever answers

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

// The state as the program gives it, with the field about this PC's client
// as the case needs it (undefined: the field is missing).
let klient_route = null;
async function klient_als(klient) {
  await klient_frei();
  klient_route = async (r) => {
    const a = await r.fetch();
    const z = await a.json();
    if (klient === undefined) delete z.klient; else z.klient = klient;
    await r.fulfill({ response: a, json: z });
  };
  await seite.route("**/api/zustand", klient_route);
}
async function klient_frei() {
  if (klient_route) await seite.unroute("**/api/zustand", klient_route);
  klient_route = null;
}

const schritt = (name) => seite.locator(`#schritte-liste [data-schritt="${name}"]`);
const stand_von = async (name) => [await schritt(name).getAttribute("data-stand"),
  await schritt(name).locator(".schritt-stand").textContent()];

// The X display (Xvfb) read back with xwd: width, height and the colour
// of a pixel.
function bildschirm() {
  const d = execFileSync("xwd", ["-root", "-silent", "-display", process.env.DISPLAY], { maxBuffer: 64 << 20 });
  const feld = (i) => d.readUInt32BE(i * 4);
  const [kopf, breite, hoehe, reihenfolge, bpp, zeile, farben] = [feld(0), feld(4), feld(5), feld(7), feld(11), feld(12), feld(19)];
  const masken = [feld(14), feld(15), feld(16)];
  const anfang = kopf + farben * 12;
  assert.equal(bpp, 32);
  const anteil = (v, m) => (v & m) >>> (31 - Math.clz32(m & -m));
  return {
    breite, hoehe,
    farbe(x, y) {
      const o = anfang + y * zeile + x * 4;
      const v = reihenfolge === 0 ? d.readUInt32LE(o) : d.readUInt32BE(o);
      return masken.map((m) => anteil(v, m));
    },
  };
}

// The overlay on the screen: the box of pixels that are not the black root
// window, within the given quarter.
function einblendung_auf(b, links, oben) {
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  const xs = links ? [0, b.breite / 2] : [b.breite / 2, b.breite];
  const ys = oben ? [0, b.hoehe / 2] : [b.hoehe / 2, b.hoehe];
  for (let y = ys[0]; y < ys[1]; y += 2)
    for (let x = xs[0]; x < xs[1]; x += 2) {
      const [r, g, bl] = b.farbe(x, y);
      if (r + g + bl > 30) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
    }
  return x1 < 0 ? null : { x0, y0, x1, y1 };
}

// Where the RTSP double's white ball is inside a box: the bright pixels
// (the test picture shown without a camera has none).
function helle_in(b, k) {
  const stellen = [];
  for (let y = k.y0 + 30; y < k.y1 - 10; y += 3)
    for (let x = k.x0 + 10; x < k.x1 - 10; x += 3)
      if (b.farbe(x, y).every((c) => c > 200)) stellen.push(x + "," + y);
  return stellen.join(" ");
}

const oeffne = (bereich) => bereich_oeffnen(seite, bereich);

before(async () => {
  fs.mkdirSync(BILDER, { recursive: true });
  ordner = fs.mkdtempSync(path.join(os.tmpdir(), "browser-einrichtung-"));
  // the TV app's package as the household gives it on the command line
  const apk = path.join(ordner, "tarnello.apk");
  fs.writeFileSync(apk, "PK-app");
  einrichtung = await starte_einrichtung(path.join(BIN, "pc/einrichtung/browser/tarnello-einrichtung"),
    path.join(ordner, "konfig", "konfig.json"), ["--apk", apk]);
  browser = await starte_chromium();
  kontext = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "de-DE" });
  // Record every request; one to anywhere but this machine would be refused.
  await nur_loopback(kontext, anfragen, (anfrage, u) => {
    if (u.pathname.startsWith("/api/") && anfrage.headers()["x-tarnello-token"] !== einrichtung.token) ohne_token.push(u.href);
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
  // the tab's icon: the page names it, and it is there
  const icon = await seite.locator('link[rel="icon"]').evaluate((l) => l.href);
  const antwort = await fetch(icon);
  assert.equal(antwort.status, 200, icon);
  assert.equal(antwort.headers.get("content-type"), "image/svg+xml");
  assert.match(await antwort.text(), /^<svg /);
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
    // the search takes seconds: it shows that it works, and the list says it is filling
    assert.equal(await seite.locator("#kamera-suche .kreisel").isVisible(), true);
    assert.equal(await seite.locator("#kamera-funde").getAttribute("aria-busy"), "true");
    await seite.locator("#kamera-suche-stand", { hasText: "Suche beendet: keine Kamera gefunden." }).waitFor({ timeout: 60000 });
    assert.equal(await seite.locator("#kamera-suche .kreisel").isVisible(), false);
    assert.equal(await seite.locator("#kamera-funde").getAttribute("aria-busy"), null);
  }
  await bild("kamera-leer");
});

test("Übersicht als Liste der Schritte: Stand je Schritt, der nächste offene als einzige Hauptaktion", async () => {
  // without the client's field its step is unknown, not done and not failed
  await klient_als(undefined);
  await oeffne("Übersicht");
  await seite.locator('#schritte-liste [data-schritt="laeuft"][data-stand="unbekannt"]').waitFor({ state: "attached" });
  await seite.locator('#schritte-liste [data-schritt="tv"][data-stand="freiwillig"]', { hasText: "noch keines" }).waitFor();
  assert.deepEqual(await stand_von("kamera"), ["offen", "Offen: noch keine Kamera geprüft."]);
  assert.deepEqual(await stand_von("pc"), ["offen", "Offen: noch nicht eingerichtet."]);
  assert.deepEqual(await stand_von("laeuft"), ["unbekannt", "Unbekannt: lässt sich von hier aus nicht feststellen."]);
  assert.deepEqual(await stand_von("tv"), ["freiwillig", "Freiwillig: noch keines eingerichtet."]);
  assert.equal(await seite.locator("#schritte-stand").textContent(), "0 von 3 nötigen Schritten erledigt.");
  assert.equal(await seite.locator("#schritte-balken").evaluate((p) => `${p.value}/${p.max}`), "0/3");
  // each step leads to its screen; the next open one is marked and is the one primary action
  assert.deepEqual(await seite.locator("#schritte-liste a").evaluateAll((as) => as.map((a) => a.getAttribute("href"))),
    ["#kamera", "#pc", "#pc", "#tv"]);
  assert.deepEqual(await seite.locator('#schritte-liste [aria-current="step"]').evaluateAll((as) => as.map((a) => a.closest("li").dataset.schritt)), ["kamera"]);
  const weiter = seite.locator("#naechster-schritt");
  assert.equal(await weiter.textContent(), "Weiter: Kamera prüfen");
  assert.equal(await weiter.getAttribute("href"), "#kamera");
  assert.equal(await seite.locator("main .haupt:visible").count(), 1);
  assert.equal(await seite.locator("#fertig").isVisible(), false);
  // a client that does not run before this PC is set up is still an open step
  await klient_als({ laeuft: false, grund: "Tarnello ist auf diesem PC nicht gestartet." });
  await oeffne("Kamera");
  await oeffne("Übersicht");
  await seite.locator('#schritte-liste [data-schritt="laeuft"][data-stand="offen"]').waitFor({ state: "attached" });
  assert.deepEqual(await stand_von("laeuft"), ["offen", "Offen: startet nach der Einrichtung dieses PCs."]);
  assert.equal(await weiter.textContent(), "Weiter: Kamera prüfen");
  await klient_frei();
  // the whole list is reachable by keyboard: its links follow the navigation
  await weiter.focus();
  await seite.keyboard.press("Enter");
  await seite.locator("#kamera").waitFor();
  await oeffne("Übersicht");
});

test("Lebenszeichen alle 30 s, jede Anfrage mit dem Token", async () => {
  await halte();
  const kommt = seite.waitForRequest((r) => r.url().endsWith("/api/lebenszeichen"));
  await seite.clock.runFor(30000);
  const r = await kommt;
  assert.equal(r.method(), "POST");
  assert.equal(await r.headerValue("x-tarnello-token"), einrichtung.token);
});

test("Übersicht: fehlt ffmpeg auf diesem PC, steht es oben mit dem Weg zu einem, je nach System", async () => {
  await oeffne("Übersicht");
  await seite.locator("#schritte-liste").waitFor();
  // the test environment has Debian's ffmpeg: no notice
  assert.equal(await seite.locator("#ffmpeg-fehlt").isVisible(), false);
  const hinweis = seite.locator("#ffmpeg-fehlt");
  for (const [plattform, text] of [["linux", "sudo apt install ffmpeg"], ["windows", "Programmordner von"]]) {
    const ersetze = async (r) => {
      const a = await r.fetch();
      const z = await a.json();
      await r.fulfill({ response: a, json: { ...z, ffmpeg_vorhanden: false, plattform } });
    };
    // the faked state never outlives its case: later steps read the real one
    await seite.route("**/api/zustand", ersetze);
    try {
      await oeffne("Kamera");
      await oeffne("Übersicht");
      // the notice of the case before may still stand until the new state is read
      await seite.locator(`#ffmpeg-fehlt-${plattform}`).waitFor();
      assert.ok((await hinweis.innerText()).includes(text), `${plattform}: ${await hinweis.innerText()}`);
      assert.equal(await hinweis.getAttribute("role"), "alert");
      await bild(`start-ohne-ffmpeg-${plattform}`);
      await pruefe_zugang(`der Übersicht ohne ffmpeg (${plattform})`);
    } finally {
      await seite.unroute("**/api/zustand", ersetze);
    }
  }
  await oeffne("Kamera");
  await oeffne("Übersicht");
  await hinweis.waitFor({ state: "hidden" });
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

test("Falsches Kamera-Passwort: die Form bleibt, der Knopf wartet sichtbar mit großem Countdown", async (t) => {
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("Kameraprüfung noch nicht verfügbar");
  const falsch = await starte_kamera(path.join(ordner, "kamera-falsch"), { benutzer: BENUTZER, passwort: PASSWORT, adresse: "127.0.0.2", port: KAMERA_PORT, quelle: QUELLE });
  await oeffne("Kamera");
  await halte();
  const form = seite.locator("#kamera-form");
  await seite.getByLabel("IP-Adresse der Kamera").fill("127.0.0.2");
  await form.getByLabel("Benutzer", { exact: true }).fill(BENUTZER);
  await form.getByLabel("Passwort", { exact: true }).fill("falsch-falsch");
  await form.getByLabel("Passwort", { exact: true }).press("Enter");
  const fehler = seite.locator("#kamera-fehler");
  await fehler.waitFor();
  assert.equal(await seite.locator("#kamera-fehler-text").textContent(),
    "Das Passwort wurde von der Kamera abgelehnt. Bitte Benutzer und Passwort in der App der Kamera nachsehen.");
  const knopf = seite.locator("#kamera-pruefen");
  const warte = seite.locator("#kamera-warte");
  const sekunden = async () => {
    const m = /^Neuer Versuch in (\d+) s — so schützt sich die Kamera vor Sperren\.$/.exec(await warte.textContent());
    assert.ok(m, await warte.textContent());
    return Number(m[1]);
  };
  // the button stays where it was, disabled; the countdown beside it runs down
  assert.equal(await knopf.isVisible(), true);
  assert.equal(await knopf.isDisabled(), true);
  assert.equal(await warte.isVisible(), true);
  const anfang = await sekunden();
  assert.equal(anfang, 60);
  // what was typed stays, and every field can still be changed
  assert.equal(await seite.getByLabel("IP-Adresse der Kamera").inputValue(), "127.0.0.2");
  assert.equal(await form.getByLabel("Benutzer", { exact: true }).inputValue(), BENUTZER);
  assert.equal(await form.getByLabel("Passwort", { exact: true }).inputValue(), "falsch-falsch");
  for (const f of ["#k-ip", "#k-name", "#k-benutzer", "#k-passwort"]) assert.equal(await seite.locator(f).isEditable(), true, f);
  // the program's own text only behind "Details", and no sentence twice
  const roh = seite.locator("#kamera-fehler-roh");
  assert.equal(await roh.isVisible(), false);
  await fehler.getByText("Details", { exact: true }).click();
  assert.match(await roh.textContent(), /Benutzer oder Passwort abgelehnt/);
  await fehler.getByText("Details", { exact: true }).click();
  const protokoll = async () => (await (await fetch(falsch.basis + "/steuerung/protokoll")).json()).length;
  const anfragen_vorher = await protokoll();
  await seite.clock.runFor(30000);
  const spaeter = await sekunden();
  assert.ok(spaeter < anfang && spaeter >= 29 && spaeter <= 31, String(spaeter));
  assert.equal(await knopf.isDisabled(), true);
  // Enter in a field while locked asks nobody
  await form.getByLabel("Passwort", { exact: true }).press("Enter");
  await seite.clock.runFor(31000);
  await seite.waitForFunction(() => !document.getElementById("kamera-pruefen").disabled);
  assert.equal(await warte.isVisible(), false);
  assert.equal(await seite.evaluate(() => document.activeElement.id), "kamera-pruefen");
  // the server still locks the pair: its wait comes back, the camera is not asked
  await knopf.click();
  await seite.locator("#kamera-fehler-text", { hasText: "eben abgelehnt" }).waitFor();
  assert.equal(await knopf.isVisible(), true);
  assert.equal(await knopf.isDisabled(), true);
  const server = await sekunden();
  assert.ok(server >= 1 && server <= 60, String(server));
  assert.equal(await protokoll(), anfragen_vorher);
  await bild("kamera-abgelehnt");
  await pruefe_zugang("der Ablehnung");
});

test("Falsche Kamera-Adresse: Kreisel während der Prüfung, dann ein Satz, den man befolgen kann", async (t) => {
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("Kameraprüfung noch nicht verfügbar");
  await oeffne("Kamera");
  // the answer is held back until the test has seen the busy state
  let weiter;
  const gehalten = new Promise((r) => { weiter = r; });
  await seite.route("**/api/kamera/pruefe", async (r) => { await gehalten; await r.continue(); });
  try {
    const form = seite.locator("#kamera-form");
    await seite.getByLabel("IP-Adresse der Kamera").fill("127.0.0.9");  // nothing listens there
    await form.getByLabel("Benutzer", { exact: true }).fill(BENUTZER);
    await form.getByLabel("Passwort", { exact: true }).fill("egal-egal");
    await seite.locator("#kamera-pruefen").click();
    await seite.locator('#kamera-form[aria-busy="true"]').waitFor();
    assert.equal(await seite.locator("#kamera-pruefen").textContent(), "Prüfe …");
    assert.equal(await seite.locator("#kamera-pruefen .kreisel").isVisible(), true);
    weiter();
    const text = seite.locator("#kamera-fehler-text");
    await text.waitFor();
    assert.equal(await text.textContent(),
      "Unter dieser Adresse antwortet kein Gerät. Ist die Kamera eingeschaltet und im selben Netz? Die Adresse steht in der App der Kamera.");
    assert.equal(await seite.locator("#kamera-form").getAttribute("aria-busy"), null);
    assert.equal(await seite.locator("#kamera-pruefen .kreisel").isVisible(), false);
    assert.equal(await seite.locator("#kamera-pruefen").isDisabled(), false);  // nothing was refused: no wait
    const sichtbar = await seite.locator("#kamera-fehler").innerText();
    assert.ok(!/ONVIF|pruefen/.test(sichtbar), sichtbar);
    await seite.locator("#kamera-fehler").getByText("Details", { exact: true }).click();
    assert.match(await seite.locator("#kamera-fehler-roh").textContent(), /127\.0\.0\.9/);
  } finally {
    weiter();
    await seite.unroute("**/api/kamera/pruefe");
  }
});

test("Richtiges Kamera-Passwort: Angaben und Standbild", async (t) => {
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("Kameraprüfung noch nicht verfügbar");
  // its live picture comes from the RTSP double, which the overlay shows later
  const rtsp = await starte_rtsp_kamera(path.join(ordner, "rtsp"), { benutzer: BENUTZER, passwort: PASSWORT, quelle: QUELLE });
  await starte_kamera(path.join(ordner, "kamera"), { benutzer: BENUTZER, passwort: PASSWORT, adresse: "127.0.0.1", port: KAMERA_PORT, quelle: QUELLE, stream_uri: rtsp.url });
  await oeffne("Kamera");
  await seite.getByLabel("IP-Adresse der Kamera").fill("127.0.0.1");
  await seite.locator("#kamera-form").getByLabel("Name (freiwillig)").fill("Haustür");
  await seite.locator("#kamera-form").getByLabel("Benutzer", { exact: true }).fill(BENUTZER);
  await seite.locator("#kamera-form").getByLabel("Passwort", { exact: true }).fill(PASSWORT);
  await seite.locator("#kamera-pruefen").click();
  const erg = seite.locator("#kamera-ergebnis");
  await erg.waitFor();
  // the focus went to the result that appeared
  await seite.waitForFunction(() => document.activeElement.closest("#kamera-ergebnis") !== null);
  assert.equal(await seite.evaluate(() => document.activeElement.textContent), "Kamera geprüft");
  assert.equal(await erg.locator('[data-wert="name"]').textContent(), "Haustür");
  assert.equal(await erg.locator('[data-wert="adresse"]').textContent(), "127.0.0.1:" + KAMERA_PORT);
  assert.equal(await seite.locator("#kamera-fehler").isVisible(), false);
  // the camera's internals only behind "Details"
  const kennung = erg.locator('[data-wert="id"]');
  assert.equal(await kennung.isVisible(), false);
  assert.equal(await erg.locator('[data-wert="stream"]').isVisible(), false);
  await erg.getByText("Details", { exact: true }).click();
  assert.equal(await kennung.isVisible(), true);
  assert.match(await kennung.textContent(), /\S/);
  assert.ok(!(await erg.locator('[data-wert="stream"]').textContent()).includes(PASSWORT));
  if (await route_da("GET", "/api/kamera/x/standbild")) {
    await seite.locator("#kamera-bild").waitFor();
    assert.match(await seite.locator("#kamera-bild").getAttribute("src"), /^blob:/);
    assert.ok(await seite.locator("#kamera-bild").evaluate((i) => i.complete && i.naturalWidth > 0));
  }
  assert.equal(await seite.locator("#k-passwort").inputValue(), "");
  assert.ok(!(await seite.content()).includes(PASSWORT));
  // the checklist took the success in while another screen was shown
  await seite.locator('#schritte-liste [data-schritt="kamera"][data-stand="erledigt"]').waitFor({ state: "attached" });
  assert.deepEqual(await stand_von("kamera"), ["erledigt", "Erledigt: Haustür ist geprüft."]);
  await bild("kamera");
  await pruefe_zugang("der geprüften Kamera");
});

test("Kamera nur mit Stream: Zugangsdaten in der Adresse werden erklärt abgelehnt", async (t) => {
  if (!(await route_da("POST", "/api/kamera/stream", {}))) return t.skip("Stream-Kameras noch nicht verfügbar");
  await oeffne("Kamera");
  assert.equal(await seite.getByLabel("Stream-Adresse").isVisible(), false);  // folded away for most households
  await seite.getByText("Erweitert: Kamera nur mit Stream-Adresse").click();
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

test("Diesen PC einer vorhandenen Gruppe anschließen: eine falsche Datei wird erklärt", async (t) => {
  if (!(await route_da("POST", "/api/pc", { name: "" }))) return t.skip("PC-Einrichtung noch nicht verfügbar");
  await oeffne("Dieser PC");
  assert.equal(await seite.locator("#pc-beitritt").isVisible(), false);
  await seite.getByLabel("Es gibt schon einen PC mit Tarnello").check();
  const datei = seite.getByLabel(/^Schlüsseldatei des anderen PCs/);
  await datei.waitFor();
  await seite.getByLabel("Name dieses PCs").fill("Küche");
  // without a file the page asks for one
  await seite.getByRole("button", { name: "Diesen PC einrichten" }).click();
  await seite.locator("#pc-fehler").waitFor();
  assert.equal(await seite.locator("#pc-fehler").textContent(), "Bitte die Schlüsseldatei des anderen PCs wählen.");
  // a file that holds no key: the server's message, focus back on the file
  await datei.setInputFiles({ name: "konfig.json", mimeType: "application/json", buffer: Buffer.from('{"name":"Büro"}') });
  await seite.getByRole("button", { name: "Diesen PC einrichten" }).click();
  await seite.locator("#pc-fehler", { hasText: "kein Gruppenschlüssel" }).waitFor();
  assert.equal(await seite.locator("#pc-fehler").textContent(),
    "Diese Datei ist kein Gruppenschlüssel von Tarnello. Bitte die Datei „gruppe.schluessel“ vom anderen PC wählen.");
  assert.equal(await seite.evaluate(() => document.activeElement.id), "pc-schluesseldatei");
  assert.ok(!fs.existsSync(path.join(ordner, "konfig", "konfig.json")));
  await bild("pc-beitritt-falsch");
  await datei.setInputFiles([]);
  await seite.getByLabel("Das ist der erste PC").check();
  assert.equal(await seite.locator("#pc-beitritt").isVisible(), false);
  await seite.getByLabel("Name dieses PCs").fill("");
});

test("Dieser PC: eine andere Gruppe im Netz, die Wahl „erster PC“ warnt", async (t) => {
  if (!(await route_da("POST", "/api/pc", { name: "" }))) return t.skip("PC-Einrichtung noch nicht verfügbar");
  await seite.clock.resume();  // the page asks again on its own timer
  await oeffne("Dieser PC");
  const warnung = seite.locator("#pc-fremde-gruppe");
  assert.equal(await warnung.textContent(), "", "nichts zu hören: keine Warnung");
  // another household's PC, with a key of its own, on the group port
  const sender = gruppen_sender(crypto.randomBytes(32).toString("hex"), QUELLE);
  try {
    const hallo = { typ: "hallo", id: "nachbar-pc", rang: 1, wach: true, erreicht: [], kameras: {}, name: "Nachbar" };
    for (let i = 0; i < 40 && !(await warnung.textContent()); i += 1) {
      await sender.sende(hallo);
      await new Promise((weiter) => setTimeout(weiter, 500));
    }
  } finally { sender.schliesse(); }
  await seite.locator("#pc-fremde-gruppe", { hasText: "schon eine Tarnello-Gruppe zu hören" }).waitFor();
  assert.equal(await warnung.textContent(),
    "Im Netz ist schon eine Tarnello-Gruppe zu hören. Wenn es im Haus schon einen PC mit Tarnello gibt, wählen Sie „Es gibt schon einen PC mit Tarnello“.");
  assert.equal(await seite.getByLabel("Das ist der erste PC").isChecked(), true);
  await bild("pc-fremde-gruppe");
  await pruefe_zugang("der Warnung vor einer anderen Gruppe");
  // the other choice is what the warning asks for: it goes away
  await seite.getByLabel("Es gibt schon einen PC mit Tarnello").check();
  assert.equal(await warnung.textContent(), "");
  await seite.getByLabel("Das ist der erste PC").check();
  assert.equal(await warnung.isVisible(), true);
});

test("Diesen PC einrichten: PIN einmal, nach dem Neuladen nicht mehr, konfig.json geschrieben", async (t) => {
  if (!(await route_da("POST", "/api/pc", { name: "" }))) return t.skip("PC-Einrichtung noch nicht verfügbar");
  if (!(await route_da("POST", "/api/kamera/pruefe", {}))) return t.skip("ohne geprüfte Kamera nicht möglich");
  await oeffne("Dieser PC");
  const kamera = await seite.locator("#pc-kamera option", { hasText: "Haustür" }).getAttribute("value");
  await seite.locator("#pc-form").getByLabel("Kamera", { exact: true }).selectOption(kamera);
  await seite.getByLabel("Name dieses PCs").fill("Wohnzimmer");
  // rank, partners and timing are folded away; the panel exists only on Windows
  const rang = seite.locator("#pc-form").getByLabel(/^Reihenfolge in der Gruppe/);
  assert.equal(await rang.isVisible(), false);
  assert.equal(await seite.locator("#pc-platz").getByLabel(/^Nachlauf/).isVisible(), false);
  await seite.locator("#pc-form").getByText("Erweitert", { exact: true }).click();
  assert.equal(await seite.locator("#pc-panel").isVisible(), false);
  assert.equal(await seite.locator("#pc-partner").isVisible(), true);
  await rang.fill("2");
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
  // the test network has only loopback: the state's addresses come from here
  await seite.route("**/api/zustand", async (r) => {
    const a = await r.fetch();
    const z = await a.json();
    assert.deepEqual(z.adressen, []);
    assert.equal(z.plattform, "linux");
    await r.fulfill({ response: a, json: { ...z, adressen: ["192.168.178.23"] } });
  });
  await seite.getByRole("button", { name: "Diesen PC einrichten" }).click();
  await seite.locator("#pc-ergebnis").waitFor();
  await seite.locator("#pc-einstellungen", { hasText: "http://192.168.178.23:8765/einstellungen" }).waitFor();
  assert.match(await seite.locator("#pc-pin-hilfe").textContent(), /die PIN eingeben/);
  // set up: the page does not ask for a camera check as if nothing had happened
  // (the hint shows only while no camera is checked; the stream camera above still is)
  await seite.waitForFunction(() => document.getElementById("pc-kamera-hinweis").textContent.includes("schon eingerichtet"));
  const pin = await seite.locator("#pc-pin").textContent();
  assert.match(pin, /^\d{6}$/);
  assert.match(await seite.locator("#pc-ergebnis").textContent(), /wird nicht noch einmal angezeigt/);
  const konfig = JSON.parse(fs.readFileSync(path.join(ordner, "konfig", "konfig.json"), "utf8"));
  assert.equal(konfig.name, "Wohnzimmer");
  assert.equal(konfig.rang, 2);
  assert.equal(konfig.ecke, "oben-links");
  assert.equal(konfig.groesse_prozent, 30);
  assert.ok(!JSON.stringify(konfig).includes(pin));
  // the new group's key file, offered as a download for the next PC
  const laden = seite.getByRole("button", { name: "Schlüsseldatei herunterladen" });
  await laden.waitFor();
  const [download] = await Promise.all([seite.waitForEvent("download"), laden.click()]);
  assert.equal(download.suggestedFilename(), "gruppe.schluessel");
  const geladen = fs.readFileSync(await download.path(), "utf8");
  assert.equal(geladen, fs.readFileSync(path.join(ordner, "konfig", "gruppe.schluessel"), "utf8"));
  assert.match(geladen, /^[0-9a-f]{64}\n$/);
  assert.equal(await seite.getByRole("button", { name: "Schlüsseldatei heruntergeladen" }).isDisabled(), true);
  await seite.locator('#schritte-liste [data-schritt="pc"][data-stand="erledigt"]').waitFor({ state: "attached" });
  assert.deepEqual(await stand_von("pc"), ["erledigt", "Erledigt: eingerichtet als Wohnzimmer."]);
  assert.ok(!(await seite.content()).includes(geladen.trim()));

  // Tarnello now runs on this PC; the Test button shows its overlay on this
  // screen, in the corner chosen above, with the camera's live picture.
  await seite.locator("#pc-klient", { hasText: "Tarnello läuft jetzt auf diesem PC" }).waitFor();
  const sperre = path.join(process.env.XDG_RUNTIME_DIR, "tarnello.lock");
  try {
    assert.equal(einblendung_auf(bildschirm(), true, true), null, "vor dem Test ist nichts eingeblendet");
    await seite.clock.resume();
    await seite.getByRole("button", { name: "Test", exact: true }).click();
    const test_erg = seite.locator("#pc-test-ergebnis");
    await test_erg.waitFor();
    assert.match(await test_erg.textContent(), /^Das Bild erscheint jetzt für 15 Sekunden in der Ecke/);
    assert.equal(await seite.evaluate(() => document.activeElement?.id), "pc-test-ergebnis");
    // The first frame takes a few seconds (ffmpeg probes, then waits for a
    // key frame); live means the ball has moved between two looks (the text
    // line alone, while it connects, stands still).
    // Two changes in a row: the text line changes once when the video starts.
    let box = null, vorher = null, wechsel = 0;
    const bis = Date.now() + 14000;
    while (Date.now() < bis && wechsel < 2) {
      await new Promise((r) => setTimeout(r, 300));
      const b = bildschirm();
      box = einblendung_auf(b, true, true);
      if (!box || box.x1 - box.x0 < 100) continue;
      const jetzt = helle_in(b, box);
      wechsel = vorher !== null && jetzt !== "" && vorher !== "" && jetzt !== vorher ? wechsel + 1 : 0;
      vorher = jetzt;
    }
    assert.ok(box, "keine Einblendung oben links");
    assert.ok(box.x0 < 100 && box.y0 < 100, JSON.stringify(box));
    // 30 % of the 1920 px wide screen
    assert.ok(Math.abs(box.x1 - box.x0 - 576) < 40, JSON.stringify(box));
    assert.ok(wechsel >= 2, "kein bewegtes Kamerabild in der Einblendung");
    assert.equal(einblendung_auf(bildschirm(), false, false), null, "nur in der gewählten Ecke");
    await bild("pc-test");

    // the group screen hears this PC arrive
    await oeffne("Gruppe");
    await seite.locator("#gruppe", { hasText: "Wohnzimmer" }).first().waitFor({ timeout: 30000 });
    await oeffne("Dieser PC");
  } finally {
    // no client outlives its test: ended through its lock holder
    await beende_klient(sperre);
  }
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

  // Later the household moves the corner: no camera check, the stored
  // camera is named, its password and the PIN stay in the key ring.
  const ring = (name) => execFileSync("secret-tool", ["lookup", "service", "tarnello", "username", name]).toString();
  const passwort_vorher = ring(`kamera:${kamera}`);
  const pin_hash_vorher = ring("pin_hash");
  assert.equal(await seite.locator("#pc-platz").getByLabel("oben links").isChecked(), true);
  assert.match(await seite.locator("#pc-kamera").textContent(), /Haustür.*\(gespeichert\)/);
  await seite.locator("#pc-platz").getByLabel("unten rechts").check();
  await seite.getByRole("button", { name: "Änderungen speichern" }).click();
  await seite.locator("#pc-gespeichert", { hasText: "Gespeichert" }).waitFor();
  assert.equal(await seite.evaluate(() => document.activeElement.id), "pc-gespeichert");
  assert.equal(await seite.locator("#pc-fehler").isVisible(), false);
  assert.equal(await seite.locator("#pc-ergebnis").isVisible(), false);
  const geaendert = JSON.parse(fs.readFileSync(path.join(ordner, "konfig", "konfig.json"), "utf8"));
  assert.equal(geaendert.ecke, "unten-rechts");
  assert.equal(geaendert.groesse_prozent, 30);
  assert.equal(geaendert.name, "Wohnzimmer");
  assert.deepEqual(geaendert.kameras, konfig.kameras);
  assert.equal(ring(`kamera:${kamera}`), passwort_vorher);
  assert.equal(ring("pin_hash"), pin_hash_vorher);
  assert.ok(!(await seite.content()).includes(passwort_vorher.trim()));
  await bild("pc-aenderung");
  await pruefe_zugang("der Änderung");
  // the change starts the client anew on what was saved; it must not
  // outlive this step (the group and TV steps need this PC quiet)
  await seite.locator("#pc-klient", { hasText: "Tarnello läuft jetzt auf diesem PC" }).waitFor({ state: "attached" });
  await beende_klient(path.join(process.env.XDG_RUNTIME_DIR, "tarnello.lock"));
  await seite.unroute("**/api/zustand");
});

test("Übersicht nach der Einrichtung: ein Grund, warum Tarnello nicht läuft, dann fertig mit dem, was ab jetzt geschieht", async (t) => {
  if (!fs.existsSync(path.join(ordner, "konfig", "konfig.json"))) return t.skip("ohne eingerichteten PC nicht möglich");
  await klient_als({ laeuft: false, grund: "Tarnello ist auf diesem PC nicht gestartet." });
  await oeffne("Kamera");
  await oeffne("Übersicht");
  await seite.locator('#schritte-liste [data-schritt="laeuft"][data-stand="problem"]').waitFor({ state: "attached" });
  assert.deepEqual(await stand_von("laeuft"), ["problem", "Läuft nicht: Tarnello ist auf diesem PC nicht gestartet."]);
  assert.equal((await stand_von("kamera"))[0], "erledigt");
  assert.equal((await stand_von("pc"))[0], "erledigt");
  assert.equal(await seite.locator("#schritte-stand").textContent(), "2 von 3 nötigen Schritten erledigt.");
  const weiter = seite.locator("#naechster-schritt");
  assert.equal(await weiter.textContent(), "Weiter: prüfen, ob Tarnello läuft");
  assert.equal(await weiter.getAttribute("href"), "#pc");
  assert.equal(await seite.locator("#fertig").isVisible(), false);
  await bild("start-laeuft-nicht");
  await pruefe_zugang("der Übersicht mit einem Problem");

  await klient_als({ laeuft: true });
  await oeffne("Kamera");
  await oeffne("Übersicht");
  const fertig = seite.locator("#fertig");
  await fertig.waitFor();
  assert.equal(await seite.locator("#schritte-stand").textContent(), "Alle nötigen Schritte sind erledigt.");
  assert.equal(await seite.locator("#schritte-balken").evaluate((p) => `${p.value}/${p.max}`), "3/3");
  assert.equal(await weiter.isVisible(), false, "nichts mehr zu tun: keine Hauptaktion");
  assert.equal(await seite.locator('#schritte-liste [aria-current="step"]').count(), 0);
  const text = await fertig.textContent();
  // what happens from now on, with the corner as last saved on the PC screen
  // (changed there after the setup), and how to change it later
  for (const teil of ["Bewegung, eine Person, ein Fahrzeug oder das Klingeln", "in der Ecke unten rechts", "TV-Geräten",
    "Sie müssen nichts weiter tun.", ":8765/einstellungen", "PIN"]) assert.ok(text.includes(teil), `${teil} in: ${text}`);
  // the finish that appeared takes the focus, so a screen reader says it
  assert.equal(await seite.evaluate(() => document.activeElement.id), "fertig-titel");
  await bild("fertig");
  await pruefe_zugang("dem fertigen Zustand");
  await klient_frei();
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
    // between two pictures the motion's age counts on with the page's clock
    const lage = kueche.locator("li.bewegt .lage");
    const sekunden = async () => Number((await lage.textContent()).match(/seit (\d+) s$/)[1]);
    await halte();
    const vorher = await sekunden();
    await seite.clock.runFor(3000);
    assert.equal(await sekunden(), vorher + 3);
    await seite.clock.resume();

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
  // The package is there (--apk): no notice. The guide opens before any search.
  assert.equal(await seite.locator("#tv-app-fehlt").isVisible(), false);
  const hilfe = seite.getByText("So schalten Sie es am Fernseher ein");
  await hilfe.focus();
  await seite.keyboard.press("Enter");
  await seite.getByText(/„Build“ siebenmal hintereinander antippen/).waitFor();
  assert.ok(await seite.getByText("„Immer von diesem Computer zulassen“", { exact: true }).first().isVisible());
  assert.ok(await seite.getByText("„Netzwerk-Debugging“", { exact: true }).isVisible());
  if (await route_da("POST", "/api/geraete/suche", {})) {
    // the test network has no network of its own to scan: the search ends empty
    await seite.getByRole("button", { name: "Geräte suchen" }).click();
    assert.equal(await seite.locator("#tv-suche .kreisel").isVisible(), true);
    assert.equal(await seite.locator("#tv-funde").getAttribute("aria-busy"), "true");
    await seite.locator("#tv-suche-stand", { hasText: "Suche beendet: 0 Geräte mit offenem ADB-Port gefunden." }).waitFor({ timeout: 60000 });
    assert.equal(await seite.locator("#tv-suche .kreisel").isVisible(), false);
    assert.equal(await seite.locator("#tv-funde").getAttribute("aria-busy"), null);
  }
  if (await route_da("POST", "/api/geraet/installieren", {})) {
    await seite.getByLabel("IP-Adresse des Geräts").fill("999.1.1.1");
    await seite.getByLabel("Name des Geräts").fill("Küche");
    await seite.getByRole("button", { name: "Installieren" }).click();
    await seite.locator("#tv-lauf-fehler", { hasText: "Bitte eine gültige IPv4-Adresse angeben." }).waitFor();
  }
  await seite.getByLabel("Eigene Platzierung für dieses Gerät").check();
  // the TV's PIN stands in a box with the same room around it as the PC's
  const innen = (id) => seite.locator(id).evaluate((e) => getComputedStyle(e).padding);
  assert.equal(await innen("#tv-pin-karte"), await innen("#pc-ergebnis"));
  await bild("tv");
  await pruefe_zugang("den TV-Geräten");
  await oeffne("Hausautomation");
  const z = await (await fetch(`http://127.0.0.1:${einrichtung.port}/api/zustand`, { headers: { "X-Tarnello-Token": einrichtung.token } })).json();
  assert.match(z.webhook_token, /^[0-9a-f]{32}$/);  // the group key is there since the group test
  await seite.locator("#haus-token", { hasText: z.webhook_token }).waitFor();
  const curl = await seite.locator("#haus-curl").textContent();
  assert.ok(curl.includes(`X-Tarnello-Token: ${z.webhook_token}`), curl);
  // the address of this PC that the state named during the PC setup above
  assert.match(curl, /^curl -X POST -H "X-Tarnello-Token: [0-9a-f]{32}" "http:\/\/192\.168\.178\.23:8765\/zeige\?kamera=[^&]+&dauer=30"$/);
  await seite.getByLabel(/^Dauer/).fill("45");
  assert.match(await seite.locator("#haus-curl").textContent(), /dauer=45"$/);
  await bild("haus");
  await pruefe_zugang("der Hausautomation");
});

// What a device calls itself is outside text: the page shows it as text in
// its own direction island, short, and says "Fernseher" when nothing is known.
test("TV-Suche: das Modell des Geräts als Text, sonst „Fernseher (IP)“", async () => {
  await oeffne("TV-Geräte");
  const boese = "<img src=x id=eingeschleust>\u202eVT eriF " + "x".repeat(60);
  const ereignis = (d) => `event: fund\ndata: ${JSON.stringify(d)}\n\n`;
  await seite.route("**/api/geraete/suche", (r) => r.fulfill({
    status: 200,
    headers: { "Content-Type": "text/event-stream; charset=utf-8" },
    body: ereignis({ ip: "192.168.178.50", quelle: "adb", name: null, modell: "Amazon AFTMM", bekannt: false }) +
      ereignis({ ip: "192.168.178.51", quelle: "adb", name: null, modell: boese, bekannt: false }) +
      ereignis({ ip: "192.168.178.52", quelle: "adb", name: null, modell: null, bekannt: false }) +
      "event: ende\ndata: {}\n\n",
  }));
  try {
    await seite.getByRole("button", { name: "Geräte suchen" }).click();
    await seite.locator("#tv-suche-stand", { hasText: "Suche beendet: 3 Geräte" }).waitFor();
    const zeilen = await seite.locator("#tv-funde li .fund-text").allTextContents();
    assert.equal(zeilen[0], "Amazon AFTMM (192.168.178.50)");
    assert.equal(zeilen[1], Array.from(boese).slice(0, 40).join("") + " (192.168.178.51)");
    assert.equal(zeilen[2], "Fernseher (192.168.178.52)");
    assert.equal(await seite.locator("#tv-funde li").nth(0).locator("bdi").textContent(), "Amazon AFTMM");
    assert.equal(await seite.locator("#tv-funde li").nth(1).locator("bdi").count(), 1);
    assert.equal(await seite.locator("#eingeschleust").count(), 0);
    await bild("tv-modelle");
    await pruefe_zugang("der gefundenen Modelle");
  } finally {
    await seite.unroute("**/api/geraete/suche");
  }
});

// The TV app onto the TV stick double over the real route, with the PC set
// up above: the step list follows the installation, the user confirms on
// the TV, the PIN comes once; then update and the overlay right's repair.
test("TV-Gerät installieren, aktualisieren und sein Recht reparieren, über den echten Weg", async (t) => {
  if (!fs.existsSync(path.join(ordner, "konfig", "konfig.json"))) return t.skip("ohne eingerichteten PC nicht möglich");
  const stick = await starte_tv_stick(path.join(ordner, "stick"), { adresse: STICK_IP, bestaetigung: "datei", quelle: QUELLE });
  // each step as it becomes the current one (the last, "fertig", done at once)
  await seite.evaluate(() => {
    window.schrittfolge = [];
    // A batch of records carries old values only: each change's new value is
    // the next change's old one, the last one's the element's class now.
    new MutationObserver((ms) => {
      ms.forEach((m, i) => {
        if (!m.target.dataset?.schritt) return;
        const spaeter = ms.slice(i + 1).find((n) => n.target === m.target);
        window.schrittfolge.push([m.target.dataset.schritt, spaeter ? spaeter.oldValue : m.target.className]);
      });
    }).observe(document.getElementById("tv-schritte"),
      { subtree: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  });
  const folge = async () => {
    const f = await seite.evaluate(() => window.schrittfolge.splice(0));
    return f.filter(([s, k]) => k.startsWith("aktiv") || (s === "fertig" && k === "erledigt")).map(([s]) => s);
  };

  await oeffne("TV-Geräte");
  await seite.getByLabel("IP-Adresse des Geräts").fill(STICK_IP);
  await seite.getByLabel("Name des Geräts").fill("Küchen-TV");
  await seite.locator("#tv-form").getByLabel(/^Rang/).fill("3");
  await seite.getByLabel("Eigene Platzierung für dieses Gerät").check();
  await seite.getByRole("button", { name: "Installieren" }).click();
  const achtung = seite.locator("#tv-schritte li.achtung");
  await achtung.waitFor({ timeout: 30000 });
  assert.equal(await achtung.textContent(), "Bitte am Fernseher bestätigen");
  assert.equal(await achtung.getAttribute("aria-current"), "step");
  assert.deepEqual(await seite.locator("#tv-schritte li.erledigt").allTextContents(), ["Verbinde über ADB"]);
  assert.equal(await seite.locator("#tv-lauf-titel").textContent(), "Einrichtung von Küchen-TV");
  assert.match(stick.lies("ereignisse.log"), /frage/);
  await bild("tv-bestaetigen");
  await pruefe_zugang("der Bestätigung am Fernseher");

  stick.bestaetige();
  await seite.locator("#tv-pin-karte").waitFor({ timeout: 60000 });
  assert.equal(await seite.locator("#tv-lauf-fehler").isVisible(), false, await seite.locator("#tv-lauf-fehler").textContent());
  assert.deepEqual(await folge(), ["verbinden", "bestaetigen", "installieren", "erlaubnis", "einrichten", "fertig"]);
  assert.equal(await seite.locator("#tv-schritte li.erledigt").count(), 6);
  assert.equal(await seite.locator("#tv-schritte li:not(.erledigt)").count(), 0);
  const pin = await seite.locator("#tv-pin").textContent();
  assert.match(pin, /^\d{6}$/);
  assert.equal((await seite.content()).split(pin).length - 1, 1, "die PIN steht genau einmal auf der Seite");
  assert.ok((await seite.locator("#tv-status li").allTextContents()).includes("Gekoppelt: ja"));
  assert.equal(stick.lies("install.log").split("\n").filter(Boolean).length, 1);
  const empfangen = JSON.parse(stick.lies("empfangen.json"));
  assert.equal(empfangen.geraet_name, "Küchen-TV");
  const geraete_text = fs.readFileSync(path.join(ordner, "konfig", "geraete.json"), "utf8");
  const geraete = JSON.parse(geraete_text);
  assert.equal(geraete[STICK_IP]?.name, "Küchen-TV", geraete_text);
  assert.equal(geraete[STICK_IP].rang, 3);
  assert.equal(geraete[STICK_IP].pin_gesetzt, true);
  assert.equal(geraete[STICK_IP].modell, "Amazon AFTMM");  // told over the setup's own connection
  assert.ok(!geraete_text.includes(pin));
  const bekannt = seite.locator("#tv-bekannt li", { hasText: `Küchen-TV (${STICK_IP}), Rang 3` });
  await bekannt.waitFor();
  await seite.locator('#schritte-liste [data-schritt="tv"][data-stand="erledigt"]').waitFor({ state: "attached" });
  assert.deepEqual(await stand_von("tv"), ["erledigt", "Erledigt: 1 Gerät eingerichtet."]);
  await bild("tv-fertig");
  await pruefe_zugang("der fertigen Installation");

  // Update: the key is trusted now, the PIN stays on the stick.
  await bekannt.getByRole("button", { name: "Küchen-TV aktualisieren" }).click();
  await seite.locator("#tv-lauf-titel", { hasText: "Aktualisierung von Küchen-TV" }).waitFor();
  await seite.locator('#tv-schritte li.erledigt[data-schritt="fertig"]').waitFor({ timeout: 60000 });
  assert.equal(await seite.locator("#tv-lauf-fehler").isVisible(), false, await seite.locator("#tv-lauf-fehler").textContent());
  assert.deepEqual(await folge(), ["verbinden", "installieren", "erlaubnis", "einrichten", "fertig"]);
  assert.deepEqual(await seite.locator("#tv-schritte li.uebersprungen").allTextContents(), ["Bitte am Fernseher bestätigen"]);
  assert.equal(await seite.locator("#tv-pin-karte").isVisible(), false);
  assert.ok(!(await seite.content()).includes(pin));
  assert.ok((await seite.locator("#tv-status li").allTextContents()).includes("Gekoppelt: ja"));
  assert.equal(stick.lies("install.log").split("\n").filter(Boolean).length, 2);
  await bild("tv-aktualisiert");
  await pruefe_zugang("der Aktualisierung");

  // The page goes away during an installation that then sets a new PIN:
  // the next visit of the screen shows that PIN, once.
  const vorher_hash = JSON.parse(stick.lies("gespeichert.json")).pin_hash;
  const abbruch = new AbortController();
  const lauf = await fetch(`http://127.0.0.1:${einrichtung.port}/api/geraet/installieren`, {
    method: "POST", signal: abbruch.signal,
    headers: { "X-Tarnello-Token": einrichtung.token, "Content-Type": "application/json" },
    body: JSON.stringify({ ip: STICK_IP, name: "Küchen-TV", rang: 3 }),
  });
  const leser = lauf.body.getReader();
  assert.match(new TextDecoder().decode((await leser.read()).value), /verbinden/);
  abbruch.abort();
  await leser.cancel().catch(() => {});
  await oeffne("Übersicht");
  const karte = seite.locator("#tv-pin-karte");
  const bis = Date.now() + 60000;
  while (true) {
    await oeffne("TV-Geräte");
    if (await karte.isVisible() && (await seite.locator("#tv-pin").textContent()) !== pin) break;
    assert.ok(Date.now() < bis, "die PIN der Installation ohne Seite erscheint beim nächsten Besuch");
    await oeffne("Übersicht");
    await new Promise((r) => setTimeout(r, 200));
  }
  const neue_pin = await seite.locator("#tv-pin").textContent();
  assert.match(neue_pin, /^\d{6}$/);
  assert.notEqual(JSON.parse(stick.lies("gespeichert.json")).pin_hash, vorher_hash);
  assert.equal(await seite.locator("#tv-lauf-titel").textContent(), "Einrichtung von Küchen-TV");
  assert.equal(await seite.locator('#tv-schritte li.erledigt[data-schritt="fertig"]').count(), 1);
  const nochmal = await fetch(`http://127.0.0.1:${einrichtung.port}/api/geraete/ergebnisse`,
    { headers: { "X-Tarnello-Token": einrichtung.token } });
  assert.deepEqual(await nochmal.json(), { ergebnisse: [] }, "einmal gezeigt, dann fort");
  await bild("tv-pin-nachgereicht");
  await pruefe_zugang("der nachgereichten PIN");

  // The overlay right's repair.
  const recht = "appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow";
  const zaehle = () => stick.lies("shell.log").split("\n").filter((z) => z === recht).length;
  const vorher = zaehle();
  await seite.locator("#tv-bekannt li", { hasText: "Küchen-TV" })
    .getByRole("button", { name: "Recht reparieren: Einblenden auf Küchen-TV" }).click();
  await seite.locator("#tv-suche-stand", { hasText: "Recht zum Einblenden auf Küchen-TV gesetzt." }).waitFor({ timeout: 60000 });
  assert.equal(await seite.locator("#tv-fehler").isVisible(), false);
  assert.equal(zaehle(), vorher + 1);
  await bild("tv-recht");
  await pruefe_zugang("der Reparatur des Rechts");
});

// Nobody confirms on the TV: the countdown runs down on the page, the
// household's sentence says what to do, the tools' text waits behind
// "Details", and "Noch einmal versuchen" starts the installation again.
test("TV fragt, niemand bestätigt: Countdown, Erklärung und noch einmal versuchen", async (t) => {
  if (!fs.existsSync(path.join(ordner, "konfig", "konfig.json"))) return t.skip("ohne eingerichteten PC nicht möglich");
  const stick = await starte_tv_stick(path.join(ordner, "stumm"), { adresse: STUMMER_STICK_IP, bestaetigung: "nie", quelle: QUELLE });
  await oeffne("TV-Geräte");
  await seite.getByLabel("IP-Adresse des Geräts").fill(STUMMER_STICK_IP);
  await seite.getByLabel("Name des Geräts").fill("Flur-TV");
  await seite.locator("#tv-form").getByLabel(/^Rang/).fill("4");
  await seite.getByLabel("Eigene Platzierung für dieses Gerät").uncheck();
  await seite.getByRole("button", { name: "Installieren" }).click();
  await seite.locator("#tv-schritte li.achtung").waitFor({ timeout: 30000 });
  const hinweis = seite.locator("#tv-bestaetigen");
  await hinweis.waitFor();
  assert.match(await hinweis.textContent(), /„Immer von diesem Computer zulassen“/);
  const zahl = seite.getByRole("timer");
  await halte();
  const vorher = Number(await zahl.textContent());
  assert.ok(vorher > 50 && vorher <= 60, `Countdown beginnt bei ${vorher}`);
  await seite.clock.runFor(5000);
  assert.equal(Number(await zahl.textContent()), vorher - 5, "der Countdown zählt jede Sekunde");
  await bild("tv-countdown");
  await pruefe_zugang("dem Countdown");

  // the program's own 60 s pass in real time
  const nochmal = seite.getByRole("button", { name: "Noch einmal versuchen" });
  await nochmal.waitFor({ timeout: 90000 });
  assert.match(await seite.locator("#tv-lauf-fehler").textContent(), /nicht rechtzeitig beantwortet/);
  assert.equal(await hinweis.isVisible(), false);
  assert.equal(await seite.evaluate(() => document.activeElement?.id), "tv-nochmal", "der Fokus geht zum neuen Knopf");
  const roh = seite.locator("#tv-lauf-roh");
  assert.equal(await roh.isVisible(), false, "der Text der Werkzeuge nur hinter „Details“");
  await seite.locator("#tv-lauf-details summary").click();
  assert.match(await roh.textContent(), /Keine Bestaetigung am Fernseher innerhalb von 60 s/);
  await bild("tv-zeit-um");
  await pruefe_zugang("der abgelaufenen Bestätigung");

  const fragen = () => stick.lies("ereignisse.log").split("\n").filter((z) => z === "frage").length;
  const gefragt = fragen();
  await nochmal.click();
  await seite.locator("#tv-schritte li.achtung").waitFor({ timeout: 30000 });
  assert.equal(await nochmal.isVisible(), false);
  assert.equal(await seite.locator("#tv-lauf-fehler").isVisible(), false);
  assert.equal(await seite.locator("#tv-lauf-titel").textContent(), "Einrichtung von Flur-TV");
  await hinweis.waitFor();
  assert.ok(fragen() > gefragt, "der Fernseher fragt noch einmal");
  // the second try ends like the first before the next test
  await nochmal.waitFor({ timeout: 90000 });
});

test("Jeder Bereich schmal (360 px), mittel (1366 px) und breit (1920 px): ohne waagerechtes Scrollen, ohne Barrieren", async () => {
  await klient_als({ laeuft: true });  // the start screen in its finished state
  const bereiche = [["Übersicht", "start"], ["Kamera", "kamera"], ["Dieser PC", "pc"], ["Gruppe", "gruppe"],
    ["TV-Geräte", "tv"], ["Hausautomation", "haus"]];
  for (const [breite, hoehe] of [[360, 740], [1366, 768], [1920, 1080]]) {
    await seite.setViewportSize({ width: breite, height: hoehe });
    for (const [b, name] of bereiche) {
      await oeffne(b);
      if (name === "start") await seite.locator("#fertig").waitFor();
      const weite = await seite.evaluate(() => document.documentElement.scrollWidth);
      const innen = await seite.evaluate(() => innerWidth);
      assert.ok(weite <= innen, `${b} bei ${breite} px: ${weite} px breit`);
      await pruefe_zugang(`${b} bei ${breite} px`);
      // 1366 x 768: what the household sees without scrolling; 360: the whole page
      if (breite === 1366) {
        await seite.clock.resume();
        await seite.screenshot({ path: path.join(BILDER, `${name}-1366x768.png`) });
      } else if (breite === 360) await bild(`${name}-360`);
    }
    await oeffne("Dieser PC");
    await bild(`pc-${breite}`);
  }
  await klient_frei();
  await seite.setViewportSize({ width: 1280, height: 900 });
});

test("Alle Dateien der Seiten zusammen höchstens 150 KB, und die Seite lädt nur sie", async () => {
  const web = path.join(QUELLE, "pc/einrichtung/browser/web");
  const dateien = fs.readdirSync(web, { withFileTypes: true }).filter((d) => d.isFile()).map((d) => d.name);
  let summe = 0;
  for (const name of dateien) {
    const a = await fetch(`http://127.0.0.1:${einrichtung.port}/${name}`);
    assert.equal(a.status, 200, name);
    summe += (await a.arrayBuffer()).byteLength;
  }
  assert.ok(summe > 0 && summe <= 150 * 1024, `${summe} Bytes in ${dateien.length} Dateien`);
  const geladen = new Set(anfragen.map((u) => new URL(u)).filter((u) => u.hostname === "127.0.0.1" && !u.pathname.startsWith("/api/"))
    .map((u) => u.pathname === "/" ? "index.html" : u.pathname.slice(1)));
  assert.deepEqual([...geladen].filter((n) => !dateien.includes(n)), []);
});

test("Keine Anfrage verlässt 127.0.0.1, jede API-Anfrage trägt das Token, kein Fehler in der Konsole", () => {
  const fremd = anfragen.filter((u) => { const x = new URL(u); return !(x.protocol === "blob:" || x.hostname === "127.0.0.1"); });
  assert.deepEqual(fremd, []);
  assert.ok(anfragen.some((u) => u.includes("/api/zustand")));
  assert.deepEqual(ohne_token, []);
  // HTTP refusals the page expects (401, 429 of the camera check, 502 of
  // the check at an address where nothing listens, 400 of the stream
  // address with credentials, 409 of the PC setup without a camera) are
  // shown to the user; the browser also notes them in its console.
  const echt = konsole.filter((k) => !/^Failed to load resource: the server responded with a status of (400|401|409|429|502)/.test(k));
  assert.deepEqual(echt, []);
});
