// TV devices screen: search (ADB port open, group members heard), install
// with a step list that follows the installation's events, update and the
// repair of the overlay right. A PIN that arrives is shown once, also one of
// an installation that finished while no page was open (on the next visit).
import { api, strom, $, element, melde, platzierung, fremd, aus_teilen } from "./basis.js";

const SCHRITTE = [
  ["verbinden", "Verbinde über ADB"],
  ["bestaetigen", "Bitte am Fernseher bestätigen"],
  ["installieren", "App wird installiert"],
  ["erlaubnis", "Recht zum Einblenden wird gesetzt"],
  ["einrichten", "Konfiguration wird übergeben"],
  ["fertig", "Fertig"],
];
let platz;
let lauf_aktiv = false;
let platz_gefuellt = false;
let letzter_lauf = null;  // what "Noch einmal versuchen" starts again
let uhr = null;           // the confirmation countdown's interval

function knopf(text, bei, beschreibung) {
  const b = element("button", "klein", text);
  b.type = "button";
  if (beschreibung) b.setAttribute("aria-label", beschreibung);
  b.addEventListener("click", bei);
  return b;
}

function waehle(ip, name) {
  $("tv-ip").value = ip;
  if (name) $("tv-name").value = name;
  $("tv-name").focus();
}

function schritt_liste(titel) {
  $("tv-lauf-titel").textContent = titel;
  const ol = $("tv-schritte");
  ol.replaceChildren(...SCHRITTE.map(([id, text]) => {
    const li = element("li", "offen", text);
    li.dataset.schritt = id;
    return li;
  }));
  melde($("tv-lauf-fehler"), "");
  $("tv-lauf-details").hidden = true;
  $("tv-lauf-roh").textContent = "";
  $("tv-nochmal").hidden = true;
  stoppe_countdown();
  $("tv-pin-karte").hidden = true;
  $("tv-pin").textContent = "";
  $("tv-status").replaceChildren();
  $("tv-lauf").hidden = false;
  $("tv-lauf").scrollIntoView({ block: "nearest" });
}

function zeige_pin(pin) {
  if (!pin) return;
  $("tv-pin").textContent = pin;
  $("tv-pin-karte").hidden = false;
}

// The TV asks for 60 s: the seconds left, counted on the page's own clock.
function starte_countdown(frist_s) {
  stoppe_countdown();
  const ende = Date.now() + frist_s * 1000;
  const zahl = $("tv-countdown-zahl");
  const zeige = () => {
    const rest = Math.max(0, Math.ceil((ende - Date.now()) / 1000));
    zahl.textContent = String(rest);
    $("tv-countdown-text").textContent = rest === 1 ? "Sekunde" : "Sekunden";
    if (rest === 0) stoppe_countdown(true);
  };
  $("tv-bestaetigen").hidden = false;
  zeige();
  uhr = setInterval(zeige, 1000);
}

function stoppe_countdown(abgelaufen = false) {
  if (uhr !== null) clearInterval(uhr);
  uhr = null;
  if (!abgelaufen) $("tv-bestaetigen").hidden = true;
}

// The household's sentence up front; the tools' own text only behind "Details".
function zeige_fehler(d) {
  stoppe_countdown();
  melde($("tv-lauf-fehler"), d.erklaerung || d.meldung || "Die Einrichtung ist fehlgeschlagen.");
  const roh = d.erklaerung && d.meldung && d.meldung !== d.erklaerung ? d.meldung : "";
  $("tv-lauf-roh").textContent = roh;
  $("tv-lauf-details").hidden = !roh;
  if (letzter_lauf && d.code !== "laeuft_bereits") {
    $("tv-nochmal").hidden = false;
    $("tv-nochmal").focus();
  }
}

function schritt(d) {
  const ol = $("tv-schritte");
  const jetzt = ol.querySelector(`[data-schritt="${d.schritt}"]`);
  if (d.schritt === "fehler") {
    const laufend = ol.querySelector(".aktiv");
    if (laufend) { laufend.className = "fehlgeschlagen"; laufend.removeAttribute("aria-current"); }
    zeige_fehler(d);
    zeige_pin(d.pin);
    return;
  }
  if (!jetzt) return;
  if (d.schritt === "bestaetigen") starte_countdown(Number.isFinite(d.frist_s) ? d.frist_s : 60);
  else stoppe_countdown();
  let vorbei = true;
  for (const li of ol.children) {
    if (li === jetzt) {
      vorbei = false;
      li.className = d.schritt === "fertig" ? "erledigt" : "aktiv" + (d.schritt === "bestaetigen" ? " achtung" : "");
      if (d.schritt === "fertig") li.removeAttribute("aria-current"); else li.setAttribute("aria-current", "step");
    } else if (vorbei) {
      if (li.classList.contains("aktiv")) { li.className = "erledigt"; li.removeAttribute("aria-current"); }
      else if (li.classList.contains("offen")) li.className = "uebersprungen";
    }
  }
  if (d.schritt === "fertig") {
    zeige_pin(d.pin);
    $("tv-status").replaceChildren(...(d.status || []).map((z) => element("li", null, z)));
  }
}

async function lauf(titel, pfad, daten) {
  if (lauf_aktiv) return;
  lauf_aktiv = true;
  letzter_lauf = { titel, pfad, daten };
  schritt_liste(titel);
  try {
    await strom("POST", pfad, daten, (name, d) => {
      if (name === "schritt") schritt(d);
      else if (name === "fehler") melde($("tv-lauf-fehler"), d.meldung);
    });
  } catch (e) {
    melde($("tv-lauf-fehler"), e.message);
  } finally {
    stoppe_countdown();
    lauf_aktiv = false;
    zeige_bekannte();
    document.dispatchEvent(new CustomEvent("geraete-geaendert"));  // the start screen counts them anew
  }
}

function installiere(ev) {
  ev.preventDefault();
  melde($("tv-fehler"), "");
  const rang = $("tv-rang").value.trim();
  const daten = { ip: $("tv-ip").value.trim(), name: $("tv-name").value.trim(), rang: /^\d+$/.test(rang) ? Number(rang) : rang };
  if ($("tv-eigene-platz").checked) daten.platzierung = platz.werte();
  lauf(`Einrichtung von ${daten.name || daten.ip}`, "/api/geraet/installieren", daten);
}

async function overlayrecht(ip, name) {
  const box = $("tv-fehler");
  melde(box, "");
  try {
    await api("POST", `/api/geraet/${ip}/overlayrecht`, {});
    $("tv-suche-stand").replaceChildren("Recht zum Einblenden auf ", fremd(name || ip), " gesetzt.");
  } catch (e) {
    melde(box, e.message);
  }
}

// Results kept since the page went away during an installation: handed
// out once, so they are shown as the live end would have been.
async function zeige_ergebnisse() {
  if (lauf_aktiv) return;
  let ergebnisse = [];
  try { ergebnisse = (await api("GET", "/api/geraete/ergebnisse")).ergebnisse || []; } catch { return; }
  const letztes = ergebnisse[ergebnisse.length - 1];
  if (!letztes || lauf_aktiv) return;
  schritt_liste(`Einrichtung von ${letztes.name || letztes.ip}`);
  // It got that far: every step before its end was done.
  const ende = letztes.schritt === "fertig" ? null : "einrichten";
  for (const li of $("tv-schritte").children) {
    if (li.dataset.schritt === ende) { li.className = "aktiv"; break; }
    if (li.dataset.schritt !== "fertig") li.className = "erledigt";
  }
  schritt(letztes);
}

export function tv_besuch() {
  zeige_ergebnisse();
  zeige_bekannte();
}

export async function zeige_bekannte() {
  const ul = $("tv-bekannt");
  let bekannt = {};
  try { bekannt = (await api("GET", "/api/gruppe")).bekannt || {}; } catch { return; }
  ul.replaceChildren();
  for (const [ip, g] of Object.entries(bekannt)) {
    const li = element("li");
    li.append(aus_teilen("span", "fund-text", fremd(g.name || ip), ` (${ip}), Rang ${g.rang}`));
    li.append(knopf("Aktualisieren", () => {
      const daten = $("tv-eigene-platz").checked ? { platzierung: platz.werte() } : {};
      lauf(`Aktualisierung von ${g.name || ip}`, `/api/geraet/${ip}/aktualisieren`, daten);
    }, `${g.name || ip} aktualisieren`));
    // the visible text first in the name, so speech input finds the button by what it shows
    li.append(knopf("Recht reparieren", () => overlayrecht(ip, g.name), `Recht reparieren: Einblenden auf ${g.name || ip}`));
    ul.append(li);
  }
  if (!ul.children.length) ul.append(element("li", "leer", "Noch keines."));
}

async function suche() {
  const b = $("tv-suche");
  const stand = $("tv-suche-stand");
  b.disabled = true;
  b.querySelector(".kreisel").hidden = false;
  $("tv-funde").setAttribute("aria-busy", "true");
  $("tv-funde").replaceChildren();
  $("tv-tarnello").replaceChildren();
  let n = 0;
  stand.textContent = "Suche läuft …";
  try {
    await strom("POST", "/api/geraete/suche", {}, (name, d) => {
      if (name === "fund") {
        n += 1;
        const li = element("li");
        // a name a person knows: the one it was set up with, else the model the
        // device told at its setup, else what it is; always with where it is
        const zusatz = d.bekannt ? ", schon eingerichtet" : "";
        if (d.name) li.append(aus_teilen("span", "fund-text", fremd(d.name), ` (${d.ip})${zusatz}`));
        else if (typeof d.modell === "string" && d.modell)
          li.append(aus_teilen("span", "fund-text", fremd(Array.from(d.modell).slice(0, 40).join("")), ` (${d.ip})${zusatz}`));
        else li.append(element("span", "fund-text", `Fernseher (${d.ip})${zusatz}`));
        li.append(knopf("Auswählen", () => waehle(d.ip, d.name), `${d.ip} zum Einrichten auswählen`));
        $("tv-funde").append(li);
        stand.textContent = `Suche läuft … ${n} Gerät${n === 1 ? "" : "e"} gefunden`;
      } else if (name === "tarnello") {
        $("tv-tarnello").append(aus_teilen("li", null, fremd(d.name),
          ` (${d.plattform || "?"}, Version ${d.version || "?"}, Rang ${d.rang ?? "?"})`));
      } else if (name === "warnung" || name === "fehler") {
        $("tv-funde").append(element("li", "warnung", d.meldung));
      }
    });
    stand.textContent = `Suche beendet: ${n} Gerät${n === 1 ? "" : "e"} mit offenem ADB-Port gefunden.`;
  } catch (e) {
    stand.textContent = e.message;
  } finally {
    b.querySelector(".kreisel").hidden = true;
    $("tv-funde").removeAttribute("aria-busy");
    b.disabled = false;
  }
}

export function tv_zustand(z) {
  const a = $("tv-anleitung");
  if (z.anleitung_fire_tv && /^https?:\/\//.test(z.anleitung_fire_tv)) {
    a.href = z.anleitung_fire_tv;
    a.hidden = false;
  }
  $("tv-app-fehlt").hidden = z.tv_app_vorhanden !== false;
  if (z.konfig && !platz_gefuellt) {
    platz_gefuellt = true;
    platz.setze(z.konfig);
  }
}

export function starte_geraete() {
  platz = platzierung($("tv-platz"));
  $("tv-eigene-platz").addEventListener("change", (e) => { $("tv-platz").hidden = !e.target.checked; });
  $("tv-form").addEventListener("submit", installiere);
  $("tv-suche").addEventListener("click", suche);
  $("tv-nochmal").addEventListener("click", () => {
    if (letzter_lauf) lauf(letzter_lauf.titel, letzter_lauf.pfad, letzter_lauf.daten);
  });
}
