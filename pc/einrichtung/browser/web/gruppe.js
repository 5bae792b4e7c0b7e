// Group screen: the live picture of the group as this program's listener
// hears it. Every device with its name, platform, version, its role per
// camera and the motion state; devices that went away are greyed.
import { strom, $, element, fremd, aus_teilen } from "./basis.js";

const ROLLE = { fragt: "fragt die Kamera ab", liest: "liest mit", aus: "aus" };
const ANLASS = { person: "Person", klingel: "Klingel", bewegung: "Bewegung", fahrzeug: "Fahrzeug", ausgeloest: "ausgelöst" };
const PROTOKOLL_MAX = 30;
let laeuft = false;
let namen = {};  // device id -> name, from the last picture
let halt = null;
// Motion that is still going on counts on with the page's clock between
// two pictures: {knoten, vor, seit_s, ab (page time of the picture)}.
let laufend = [];

function seit_text(z) {
  return `${z.vor} seit ${Math.max(0, Math.floor(z.seit_s + (Date.now() - z.ab) / 1000))} s`;
}

function zaehle_weiter() {
  for (const z of laufend) z.knoten.textContent = seit_text(z);
}

function zeichne(bild) {
  const liste = $("gruppe-geraete");
  const geraete = Object.entries(bild.geraete || {});
  const abrufer = bild.abrufer || {};
  liste.replaceChildren();
  laufend = [];
  const ab = Date.now();
  namen = Object.fromEntries(geraete.map(([id, g]) => [id, g.name || id]));
  for (const [id, g] of geraete) {
    const li = element("li", "geraet" + (g.weg ? " weg" : ""));
    const kopf = aus_teilen("h3", null, fremd(g.name || id));
    if (g.weg) kopf.append(element("span", "marke", " (nicht mehr erreichbar)"));
    li.append(kopf);
    const dl = element("dl", "angaben");
    const zeile = (t, w) => { dl.append(element("dt", null, t), element("dd", null, w === null || w === undefined || w === "" ? "–" : w)); };
    zeile("Plattform", g.plattform);
    zeile("Version", g.version);
    zeile("Rang", g.rang);
    zeile("Adresse", g.ip);
    li.append(dl);
    const kameras = new Set([...Object.keys(g.rollen || {}), ...Object.keys(g.lagen || {})]);
    if (kameras.size) {
      const ul = element("ul", "kamera-rollen");
      for (const k of kameras) {
        const rolle = (g.rollen || {})[k];
        const lage = (g.lagen || {})[k];
        const teile = [`${k}: ${ROLLE[rolle] || rolle || "keine Rolle"}`];
        if (abrufer[k] === id) teile.push("gewählter Abrufer");
        const kameraLi = element("li", lage && lage.bewegung ? "bewegt" : "", teile.join(", "));
        const anzeige = element("span", "lage", " – ruhig");
        if (lage && lage.bewegung) {
          const vor = ` – ${ANLASS[lage.anlass] || "Bewegung"}`;
          const seit_s = Number(lage.seit_s);
          if (lage.seit_s !== null && lage.seit_s !== undefined && Number.isFinite(seit_s)) {
            const z = { knoten: anzeige, vor, seit_s, ab };
            anzeige.textContent = seit_text(z);
            laufend.push(z);
          } else anzeige.textContent = vor;
        }
        kameraLi.append(anzeige);
        ul.append(kameraLi);
      }
      li.append(ul);
    }
    liste.append(li);
  }
  const n = geraete.filter(([, g]) => !g.weg).length;
  $("gruppe-stand").textContent = bild.aktiv
    ? (geraete.length ? `${n} Gerät${n === 1 ? "" : "e"} in der Gruppe zu hören.` : "Noch kein Gerät der Gruppe zu hören.")
    : "Noch keine Gruppe: bitte zuerst diesen PC einrichten.";
}

function protokoll(e) {
  const name = e.name || namen[e.geraet] || e.geraet;
  const rest = {
    geraet_neu: " ist dazugekommen",
    geraet_weg: " ist nicht mehr zu hören",
    rolle: `: Rolle für ${e.kamera} ist jetzt ${e.rolle ? ROLLE[e.rolle] || e.rolle : "keine"}`,
    lage: `: ${e.kamera} ${e.bewegung ? ANLASS[e.anlass] || "Bewegung" : "ruhig"}`,
  }[e.typ];
  if (!rest) return;
  const log = $("gruppe-log");
  const zeit = new Date().toLocaleTimeString("de-DE");
  log.prepend(aus_teilen("li", null, `${zeit} `, fremd(name), rest));
  while (log.children.length > PROTOKOLL_MAX) log.lastElementChild.remove();
}

// Opens the group stream unless it is open; it stays open while the page is.
export async function verbinde_gruppe() {
  if (laeuft) return;
  laeuft = true;
  $("gruppe-neu").hidden = true;
  halt = new AbortController();
  let aktiv = false;
  try {
    await strom("GET", "/api/gruppe/ereignisse", undefined, (name, d) => {
      if (name === "gruppe") { aktiv = d.aktiv; zeichne(d); }
      else if (name === "ereignis") protokoll(d);
    }, halt.signal);
    if (aktiv) $("gruppe-stand").textContent = "Verbindung zur Gruppe beendet.";
  } catch (e) {
    $("gruppe-stand").textContent = e.name === "AbortError" ? "" : "Gruppe nicht erreichbar: " + e.message;
  } finally {
    laeuft = false;
    $("gruppe-neu").hidden = false;
  }
}

export function starte_gruppe() {
  setInterval(zaehle_weiter, 1000);
  $("gruppe-neu").addEventListener("click", verbinde_gruppe);
}
