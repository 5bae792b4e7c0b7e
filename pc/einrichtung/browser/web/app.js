// The setup program's browser interface: the state of this PC, the screens
// and their navigation, and the sign of life every 30 s while the page is open.
import { api, token, $, kopierknoepfe, isoliert } from "./basis.js";
import { starte_kamera, geprueft } from "./kamera.js";
import { starte_pc, pc_zustand, pc_besuch } from "./pc.js";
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

function zeige(z) {
  $("eingerichtet").textContent = z.eingerichtet ? "eingerichtet" : "noch nicht eingerichtet";
  $("version").textContent = z.version;
  $("gruppe-schluessel").textContent = z.gruppe_vorhanden ? "vorhanden" : "noch keiner";
  const kameras = (z.konfig && z.konfig.kameras) || [];
  $("kameras").textContent = kameras.length
    ? kameras.map((k) => k.name + " (" + (k.ohne_ereignisse ? "nur Stream" : k.ip) + ")").join(", ") : "keine";
  $("zustand").hidden = false;
  pc_zustand(z);
  tv_zustand(z);
  haus_zustand(z);
}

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
  starte_pc(() => { lade_zustand().catch(() => {}); });
  starte_gruppe();
  starte_geraete();
  starte_haus();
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
