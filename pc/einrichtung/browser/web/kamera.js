// Camera screen: search in the network, check with credentials, details and
// still picture, and the stream-only alternative. A refused login is never
// retried from here until the camera's lock has run out.
import { api, bild, strom, $, element, melde, fuelle, fremd, aus_teilen } from "./basis.js";

// The server locks (IP, user) for this long after a refused login; the 401
// answer carries no wait, the 429 answer does (wartezeit_s).
const SPERRE_S = 60;
const sperren = new Map();  // "ip|benutzer" -> end (performance.now() ms)
let bild_url = null;
let aktuelle = null;        // the camera last checked
export const geprueft = []; // cameras checked in this page: {id, name, ohne_ereignisse}

const schluessel = () => $("k-ip").value.trim() + "|" + $("k-benutzer").value.trim();

function merke_kamera(k) {
  const i = geprueft.findIndex((x) => x.id === k.id);
  if (i >= 0) geprueft.splice(i, 1);
  geprueft.push({ id: k.id, name: k.name, ohne_ereignisse: !!k.ohne_ereignisse });
  document.dispatchEvent(new CustomEvent("kameras-geaendert"));
}

// While the entered (IP, user) is locked the check button stays in place,
// disabled, with the reason and a large countdown beside it; the fields stay
// editable. When the lock runs out the button is enabled and, unless the
// household has typed meanwhile, focused.
let getippt = false;
let gesperrt_gezeigt = false;
let pruefung_laeuft = false;

function sperre_zeigen() {
  const ende = sperren.get(schluessel());
  const rest = ende ? (ende - performance.now()) / 1000 : 0;
  const knopf = $("kamera-pruefen");
  const warte = $("kamera-warte");
  if (rest > 0) {
    knopf.disabled = true;
    warte.hidden = false;
    const text = `Neuer Versuch in ${Math.ceil(rest)} s — so schützt sich die Kamera vor Sperren.`;
    if (warte.textContent !== text) warte.textContent = text;
    gesperrt_gezeigt = true;
  } else {
    if (ende) sperren.delete(schluessel());
    knopf.disabled = pruefung_laeuft;
    warte.hidden = true;
    warte.textContent = "";
    if (gesperrt_gezeigt && !ende) {
      // another (IP, user) was typed: the reason belongs to the old one
      gesperrt_gezeigt = false;
    } else if (gesperrt_gezeigt) {
      gesperrt_gezeigt = false;
      if (!getippt) knopf.focus();
    }
  }
}

function sperre(s) {
  sperren.set(schluessel(), performance.now() + s * 1000);
  getippt = false;
  sperre_zeigen();
}

// The page's own words for each kind of failure the check reports; the
// program's text stays available behind "Details".
const TEXTE = {
  anmeldung: "Das Passwort wurde von der Kamera abgelehnt. Bitte Benutzer und Passwort in der App der Kamera nachsehen.",
  gesperrt: "Die Kamera hat diese Anmeldung eben abgelehnt.",
  laeuft: "Diese Kamera wird gerade schon geprüft. Bitte einen Moment warten und dann erneut prüfen.",
  nicht_erreichbar: "Unter dieser Adresse antwortet kein Gerät. Ist die Kamera eingeschaltet und im selben Netz? " +
    "Die Adresse steht in der App der Kamera.",
  nicht_auswertbar: "Die Kamera antwortet, gibt ihr Bild aber nicht heraus. Bitte in der App der Kamera den " +
    "Zugang für andere Programme einschalten und erneut prüfen.",
};

export function pruef_meldung(e) {
  if (e.code && TEXTE[e.code]) return { text: TEXTE[e.code], roh: e.message };
  if (e.status === 400) return { text: e.message, roh: "" };  // the program's own request for a field
  if (e.status === undefined) return { text: "Das Einrichtungsprogramm antwortet nicht. Läuft es noch?", roh: e.message };
  return { text: "Die Prüfung hat nicht geklappt. Bitte erneut versuchen.", roh: e.message };
}

function zeige_fehler(m) {
  const box = $("kamera-fehler");
  $("kamera-fehler-text").textContent = m ? m.text : "";
  $("kamera-fehler-roh").textContent = m ? m.roh : "";
  $("kamera-fehler-details").hidden = !(m && m.roh && m.roh !== m.text);
  $("kamera-fehler-details").open = false;
  box.hidden = !m;
}

async function lade_bild() {
  const text = $("kamera-bild-text");
  const img = $("kamera-bild");
  if (!aktuelle || aktuelle.ohne_ereignisse) return;
  text.textContent = "Standbild wird geladen …";
  try {
    const b = await bild(`/api/kamera/${encodeURIComponent(aktuelle.id)}/standbild`);
    if (bild_url) URL.revokeObjectURL(bild_url);
    bild_url = URL.createObjectURL(b);
    img.src = bild_url;
    img.hidden = false;
    text.replaceChildren("Standbild von ", fremd(aktuelle.name));
  } catch (e) {
    img.hidden = true;
    text.textContent = e.message || "Standbild nicht verfügbar";
  }
}

function zeige_ergebnis(k) {
  aktuelle = k;
  const f = k.faehigkeiten || {};
  const meldet = ["Stream"];
  if (f.bewegung) meldet.push("Bewegung");
  if (f.person) meldet.push("Personen");
  fuelle($("kamera-ergebnis"), {
    name: k.name,
    id: k.id,
    adresse: k.ip + (k.port ? ":" + k.port : ""),
    hersteller: k.hersteller,
    modell: k.modell,
    firmware: k.firmware,
    profil: k.profil ? k.profil.name + (k.profil.getestet ? " (erprobt)" : " (noch nicht erprobt)") : "",
    faehigkeiten: meldet.join(", "),
    stream: k.stream && k.stream.uri,
  });
  $("kamera-ergebnis").hidden = false;
  merke_kamera(k);
  lade_bild();
}

async function pruefe(ev) {
  ev.preventDefault();
  const knopf = $("kamera-pruefen");
  if (knopf.disabled) return;  // Enter in a field while locked or busy
  zeige_fehler(null);
  const daten = {
    ip: $("k-ip").value.trim(),
    benutzer: $("k-benutzer").value,
    passwort: $("k-passwort").value,
  };
  if ($("k-name").value.trim()) daten.name = $("k-name").value.trim();
  const form = $("kamera-form");
  const kreisel = knopf.querySelector(".kreisel");
  knopf.disabled = true;
  pruefung_laeuft = true;
  form.setAttribute("aria-busy", "true");
  kreisel.hidden = false;
  $("kamera-pruefen-text").textContent = "Prüfe …";
  try {
    zeige_ergebnis(await api("POST", "/api/kamera/pruefe", daten));
    $("k-passwort").value = "";  // the server holds it in the camera's session now
    $("kamera-ergebnis").querySelector("h3").focus?.();
  } catch (e) {
    if (e.code === "anmeldung") sperre(SPERRE_S);
    else if (e.code === "gesperrt") sperre(Number(e.wartezeit_s) || SPERRE_S);
    zeige_fehler(pruef_meldung(e));
  } finally {
    form.removeAttribute("aria-busy");
    kreisel.hidden = true;
    $("kamera-pruefen-text").textContent = "Prüfen";
    pruefung_laeuft = false;
    knopf.disabled = false;
    sperre_zeigen();
  }
}

async function suche() {
  const knopf = $("kamera-suche");
  const stand = $("kamera-suche-stand");
  const liste = $("kamera-funde");
  knopf.disabled = true;
  knopf.querySelector(".kreisel").hidden = false;
  liste.setAttribute("aria-busy", "true");
  liste.replaceChildren();
  let n = 0;
  stand.textContent = "Suche läuft …";
  try {
    await strom("POST", "/api/kameras/suche", {}, (name, d) => {
      if (name === "fund") {
        n += 1;
        const li = element("li");
        const titel = [d.name, d.hardware].filter(Boolean).join(" – ") || "Kamera";
        li.append(aus_teilen("span", "fund-text", fremd(titel), ` (${d.ip})`));
        const b = element("button", "klein", "Übernehmen");
        b.type = "button";
        b.setAttribute("aria-label", `${titel} mit ${d.ip} übernehmen`);
        b.addEventListener("click", () => {
          $("k-ip").value = d.ip;
          if (d.name && !$("k-name").value) $("k-name").value = d.name.slice(0, 60);
          sperre_zeigen();
          $("k-benutzer").focus();
        });
        li.append(b);
        liste.append(li);
        stand.textContent = `Suche läuft … ${n} gefunden`;
      } else if (name === "fehler") {
        stand.textContent = d.meldung;
      }
    });
    stand.textContent = n ? `Suche beendet: ${n} Kamera${n === 1 ? "" : "s"} gefunden.`
      : "Suche beendet: keine Kamera gefunden. Die IP-Adresse kann auch unten eingegeben werden.";
  } catch (e) {
    stand.textContent = e.message;
  } finally {
    knopf.querySelector(".kreisel").hidden = true;
    liste.removeAttribute("aria-busy");
    knopf.disabled = false;
  }
}

async function stream_kamera(ev) {
  ev.preventDefault();
  const fehler = $("stream-fehler");
  const erg = $("stream-ergebnis");
  melde(fehler, "");
  const daten = { stream_uri: $("s-uri").value.trim() };
  for (const [feld, id] of [["name", "s-name"], ["benutzer", "s-benutzer"], ["passwort", "s-passwort"]])
    if ($(id).value) daten[feld] = $(id).value;
  try {
    const k = await api("POST", "/api/kamera/stream", daten);
    fuelle(erg, { name: k.name, id: k.id, host: k.host, stream: k.stream && k.stream.uri });
    erg.hidden = false;
    merke_kamera({ ...k, ohne_ereignisse: true });
  } catch (e) {
    let text = e.message;
    if (e.code === "zugang_in_adresse")
      text += " Zugangsdaten in der Adresse würden in Protokollen und Befehlszeilen sichtbar; " +
        "in den eigenen Feldern bleiben sie geheim.";
    melde(fehler, text);
    erg.hidden = true;
  }
}

export function starte_kamera() {
  $("kamera-form").addEventListener("submit", pruefe);
  $("stream-form").addEventListener("submit", stream_kamera);
  $("kamera-suche").addEventListener("click", suche);
  $("kamera-bild-neu").addEventListener("click", lade_bild);
  $("k-ip").addEventListener("input", sperre_zeigen);
  $("k-benutzer").addEventListener("input", sperre_zeigen);
  $("kamera-form").addEventListener("input", () => { getippt = true; });
  setInterval(() => { if (sperren.size) sperre_zeigen(); }, 1000);
}
