// The setup program's browser interface: the state of this PC, the screens
// and their navigation, and the sign of life every 30 s while the page is open.
import { api, token, $, kopierknoepfe, isoliert, fremd } from "./basis.js";
import { starte_kamera, geprueft } from "./kamera.js";
import { starte_pc, pc_zustand, pc_besuch, einstellungen_adressen } from "./pc.js";
import { starte_gruppe, verbinde_gruppe } from "./gruppe.js";
import { starte_geraete, tv_zustand, tv_besuch } from "./geraete.js";

const LEBENSZEICHEN_MS = 30000;

// Home automation screen: the webhook token and a ready request that shows
// a stream-only camera on every device of the group.
const WEBHOOK_PORT = 8765;
let webhook_token = null;
let gespeichert = [];  // stream-only cameras of the stored configuration

function haus_kameras() {
  const auswahl = $("haus-kamera");
  const vorher = auswahl.value;
  const liste = [...gespeichert];
  for (const k of geprueft) if (k.ohne_ereignisse && !liste.some((x) => x.id === k.id)) liste.push(k);
  auswahl.replaceChildren(...liste.map((k) => {
    const o = document.createElement("option");
    o.value = k.id;
    o.textContent = `${isoliert(k.name)} (${k.id})`;
    return o;
  }));
  if (!liste.length) {
    const o = document.createElement("option");
    o.value = "KAMERA-ID";
    o.textContent = "noch keine Kamera „nur Stream“";
    auswahl.append(o);
  }
  if (liste.some((k) => k.id === vorher)) auswahl.value = vorher;
  haus_beispiel();
}

function haus_beispiel() {
  const host = $("haus-host").value.trim() || "IP-DES-PCS";
  const dauer = $("haus-dauer").value.trim() || "30";
  const kamera = encodeURIComponent($("haus-kamera").value || "KAMERA-ID");
  $("haus-curl").textContent =
    `curl -X POST -H "X-Tarnello-Token: ${webhook_token || "TOKEN"}" ` +
    `"http://${host}:${WEBHOOK_PORT}/zeige?kamera=${kamera}&dauer=${encodeURIComponent(dauer)}"`;
}

function haus_zustand(z) {
  // this PC's own address in the example instead of a placeholder, unless typed over
  const ips = z.adressen || [];
  const host = $("haus-host");
  if (ips.length && (host.value === "IP-DES-PCS" || host.value === "")) host.value = ips[0];
  $("haus-host-hinweis").textContent = ips.length > 1 ? "Adressen dieses PCs: " + ips.join(", ") : "";
  $("haus-host-hinweis").hidden = ips.length < 2;
  webhook_token = z.webhook_token || null;
  $("haus-token").textContent = webhook_token || "– (entsteht mit der Einrichtung dieses PCs)";
  $("haus-token-kopieren").hidden = !webhook_token;
  gespeichert = ((z.konfig && z.konfig.kameras) || []).filter((k) => k.ohne_ereignisse);
  haus_kameras();
}

function starte_haus() {
  for (const id of ["haus-host", "haus-dauer", "haus-kamera"]) $(id).addEventListener("input", haus_beispiel);
  $("haus-kamera").addEventListener("change", haus_beispiel);
  document.addEventListener("kameras-geaendert", haus_kameras);
  haus_kameras();
}

const BEREICHE = ["start", "kamera", "pc", "gruppe", "tv", "haus"];

// The start screen is the household's checklist: each step's state as the
// program knows it, the next open one as the one thing to do, and once the
// needed steps are done, what happens from now on.
const ECKE_TEXT = {
  "oben-links": "oben links", "oben-rechts": "oben rechts", "unten-links": "unten links", "unten-rechts": "unten rechts",
};
let letzter_zustand = null;
let tv_zahl = null;        // devices set up by this program, null until read
let war_fertig = null;     // null before the first drawing: no focus move on load

function schritt_setze(name, stand, ...teile) {
  const li = document.querySelector(`#schritte-liste [data-schritt="${name}"]`);
  li.dataset.stand = stand;
  li.querySelector(".zeichen").textContent = { erledigt: "✓", offen: "", problem: "!", unbekannt: "?", freiwillig: "" }[stand];
  li.querySelector(".schritt-stand").replaceChildren(...teile);
  li.classList.remove("naechster");
  li.querySelector("a").removeAttribute("aria-current");
  return li;
}

function pruefliste(z) {
  const kameras = (z.konfig && z.konfig.kameras) || [];
  const schritte = [];
  if (geprueft.length) {
    const k = geprueft[geprueft.length - 1];
    schritt_setze("kamera", "erledigt", "Erledigt: ", fremd(k.name), " ist geprüft.");
  } else if (kameras.length) {
    schritt_setze("kamera", "erledigt", "Erledigt: ", fremd(kameras[0].name), " ist gespeichert.");
  } else schritt_setze("kamera", "offen", "Offen: noch keine Kamera geprüft.");
  schritte.push(["kamera", geprueft.length > 0 || kameras.length > 0, "Kamera prüfen"]);

  if (z.eingerichtet) schritt_setze("pc", "erledigt", "Erledigt: eingerichtet als ", fremd(z.konfig.name || "PC"), ".");
  else schritt_setze("pc", "offen", "Offen: noch nicht eingerichtet.");
  schritte.push(["pc", !!z.eingerichtet, "diesen PC einrichten"]);

  const k = z.klient;
  let laeuft = false;
  if (!k || typeof k.laeuft !== "boolean") {
    schritt_setze("laeuft", "unbekannt", "Unbekannt: lässt sich von hier aus nicht feststellen.");
  } else if (k.laeuft) {
    laeuft = true;
    schritt_setze("laeuft", "erledigt", "Erledigt: Tarnello läuft und wartet auf Meldungen der Kamera.");
  } else if (z.eingerichtet) {
    schritt_setze("laeuft", "problem", "Läuft nicht: ", k.grund ? String(k.grund) : "ohne bekannten Grund.");
  } else schritt_setze("laeuft", "offen", "Offen: startet nach der Einrichtung dieses PCs.");
  schritte.push(["laeuft", laeuft, "prüfen, ob Tarnello läuft"]);

  if (tv_zahl === null) schritt_setze("tv", "freiwillig", "Wird gelesen …");
  else if (tv_zahl > 0) schritt_setze("tv", "erledigt", `Erledigt: ${tv_zahl} Gerät${tv_zahl === 1 ? "" : "e"} eingerichtet.`);
  else schritt_setze("tv", "freiwillig", "Freiwillig: noch keines eingerichtet.");

  const erledigt = schritte.filter(([, fertig]) => fertig).length;
  const balken = $("schritte-balken");
  balken.max = schritte.length;
  balken.value = erledigt;
  const fertig = erledigt === schritte.length;
  $("schritte-stand").textContent = fertig ? "Alle nötigen Schritte sind erledigt."
    : `${erledigt} von ${schritte.length} nötigen Schritten erledigt.`;

  const naechster = schritte.find(([, f]) => !f);
  const knopf = $("naechster-schritt");
  knopf.hidden = !naechster;
  if (naechster) {
    const li = document.querySelector(`#schritte-liste [data-schritt="${naechster[0]}"]`);
    li.classList.add("naechster");
    li.querySelector("a").setAttribute("aria-current", "step");
    knopf.href = li.querySelector("a").getAttribute("href");
    knopf.textContent = "Weiter: " + naechster[2];
  }

  const ecke = ECKE_TEXT[z.konfig && z.konfig.ecke];
  $("fertig-ecke").textContent = ecke ? `in der Ecke ${ecke}` : "in der gewählten Ecke";
  $("fertig-einstellungen").textContent = einstellungen_adressen(z).join(" oder ");
  $("fertig").hidden = !fertig;
  // a finish reached while the page is open is announced where the focus goes
  if (fertig && war_fertig === false && aktiv === "start") $("fertig-titel").focus();
  war_fertig = fertig;
}

async function lies_tv_zahl() {
  try {
    tv_zahl = Object.keys((await api("GET", "/api/gruppe")).bekannt || {}).length;
  } catch { return; }
  if (letzter_zustand) pruefliste(letzter_zustand);
}

function zeige(z) {
  letzter_zustand = z;
  $("eingerichtet").textContent = z.eingerichtet ? "eingerichtet" : "noch nicht eingerichtet";
  $("version").textContent = z.version;
  $("gruppe-schluessel").textContent = z.gruppe_vorhanden ? "vorhanden" : "noch keiner";
  const kameras = (z.konfig && z.konfig.kameras) || [];
  $("kameras").textContent = kameras.length
    ? kameras.map((k) => k.name + " (" + (k.ohne_ereignisse ? "nur Stream" : k.ip) + ")").join(", ") : "keine";
  $("zustand").hidden = false;
  // only a clear "no": an older program does not say
  $("ffmpeg-fehlt").hidden = z.ffmpeg_vorhanden !== false;
  $("ffmpeg-fehlt-windows").hidden = z.plattform !== "windows";
  $("ffmpeg-fehlt-linux").hidden = z.plattform === "windows";
  pc_zustand(z);
  tv_zustand(z);
  haus_zustand(z);
  pruefliste(z);
  lies_tv_zahl();
}

// A screen's success changes the checklist: read the state anew.
function neu_lesen() { lade_zustand().catch(() => {}); }

async function lade_zustand() {
  const z = await api("GET", "/api/zustand");
  zeige(z);
  return z;
}

let aktiv = "start";

// The screen named by the address fragment; another fragment (the skip
// link's) keeps the screen shown.
function bereich(zustand_neu = true) {
  const name = location.hash.slice(1);
  if (BEREICHE.includes(name)) aktiv = name;
  for (const b of BEREICHE) $(b).hidden = b !== aktiv;
  for (const a of document.querySelectorAll("nav a")) {
    if (a.dataset.bereich === aktiv) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  if (zustand_neu && (aktiv === "start" || aktiv === "haus")) lade_zustand().catch(() => {});  // the group key may be new
  if (aktiv === "gruppe") verbinde_gruppe();
  if (aktiv === "tv") tv_besuch();
  if (aktiv === "pc") pc_besuch();
  return aktiv;
}

async function start() {
  const meldung = $("meldung");
  if (!token) {
    meldung.textContent = "Diese Seite bitte über die Adresse öffnen, die tarnello-einrichtung ausgibt.";
    return;
  }
  kopierknoepfe();
  starte_kamera();
  starte_pc(neu_lesen);
  starte_gruppe();
  starte_geraete();
  starte_haus();
  document.addEventListener("kameras-geaendert", neu_lesen);
  document.addEventListener("geraete-geaendert", neu_lesen);
  window.addEventListener("hashchange", () => {
    bereich();
    $("inhalt").focus({ preventScroll: true });
  });
  try {
    await lade_zustand();
    meldung.textContent = "";
    bereich(false);
    document.body.dataset.bereit = "1";
    performance.mark("tarnello-bereit");  // first state shown: the page is usable
  } catch (e) {
    meldung.textContent = e.status === 403
      ? "Diese Seite bitte über die Adresse öffnen, die tarnello-einrichtung ausgibt (" + e.message + ")"
      : e.message;
    return;
  }
  setInterval(() => api("POST", "/api/lebenszeichen", {}).catch(() => {}), LEBENSZEICHEN_MS);
}

start();
