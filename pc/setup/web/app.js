// The setup program's browser interface: the state of this PC, the screens
// and their navigation, and the sign of life every 30 s while the page is open.
import { api, token } from "./api.js";
import { $, kopierknoepfe } from "./ui.js";
import { starte_kamera } from "./kamera.js";
import { starte_pc, pc_zustand } from "./pc.js";
import { starte_gruppe, verbinde_gruppe } from "./gruppe.js";
import { starte_geraete, tv_zustand, zeige_bekannte } from "./geraete.js";
import { starte_haus, haus_zustand } from "./haus.js";

const LEBENSZEICHEN_MS = 30000;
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
function bereich() {
  const name = location.hash.slice(1);
  if (BEREICHE.includes(name)) aktiv = name;
  for (const b of BEREICHE) $(b).hidden = b !== aktiv;
  for (const a of document.querySelectorAll("nav a")) {
    if (a.dataset.bereich === aktiv) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  if (aktiv === "gruppe") verbinde_gruppe();
  if (aktiv === "tv") zeige_bekannte();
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
    bereich();
    document.body.dataset.bereit = "1";
  } catch (e) {
    meldung.textContent = e.status === 403
      ? "Diese Seite bitte über die Adresse öffnen, die tarnello-einrichtung ausgibt (" + e.message + ")"
      : e.message;
    return;
  }
  setInterval(() => api("POST", "/api/lebenszeichen", {}).catch(() => {}), LEBENSZEICHEN_MS);
}

start();
