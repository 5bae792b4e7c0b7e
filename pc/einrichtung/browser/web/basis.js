// The shared base of the screens: the API with the per-run token, and small
// building blocks (messages, copy buttons, the placement fields with their
// drawn preview). One module, so the first screen needs few requests.
//
// The API of the setup program: every request carries the per-run token in
// the header X-Tarnello-Token. The token comes from the address fragment
// "#t=", which is removed from the address bar at once; it is kept in the
// tab's session storage so that a reload of the page still works.
const SCHLUESSEL = "tarnello-token";

function lies_token() {
  const h = location.hash;
  if (h.startsWith("#t=")) {
    const t = new URLSearchParams(h.slice(1)).get("t") || "";
    history.replaceState(null, "", location.pathname);
    try { sessionStorage.setItem(SCHLUESSEL, t); } catch { /* storage off: this load only */ }
    return t;
  }
  try { return sessionStorage.getItem(SCHLUESSEL) || ""; } catch { return ""; }
}

export const token = lies_token();

export class ApiFehler extends Error {
  constructor(status, inhalt) {
    super((inhalt && inhalt.fehler) || "Fehler " + status);
    this.status = status;
    this.code = inhalt && inhalt.code;
    this.wartezeit_s = inhalt && inhalt.wartezeit_s;
    this.pin = inhalt && inhalt.pin;  // a failed setup whose new PIN is in force all the same
  }
}

function anfrage(methode, pfad, daten, signal) {
  const kopf = { "X-Tarnello-Token": token };
  if (daten !== undefined) kopf["Content-Type"] = "application/json";
  return fetch(pfad, {
    method: methode,
    headers: kopf,
    body: daten === undefined ? undefined : JSON.stringify(daten),
    cache: "no-store",
    signal,
  });
}

async function fehler_aus(antwort) {
  let inhalt = null;
  try { inhalt = await antwort.json(); } catch { /* no JSON body */ }
  return new ApiFehler(antwort.status, inhalt);
}

// A JSON request; an error answer becomes an ApiFehler with its message.
export async function api(methode, pfad, daten) {
  const antwort = await anfrage(methode, pfad, daten);
  if (!antwort.ok) throw await fehler_aus(antwort);
  return antwort.json();
}

// A picture as a blob (the token goes in the header, so no <img src>).
export async function bild(pfad) {
  const antwort = await anfrage("GET", pfad);
  if (!antwort.ok) throw await fehler_aus(antwort);
  return antwort.blob();
}

// An event stream read from the response body (EventSource can neither POST
// nor send a header). Calls bei(name, daten) per event and resolves when the
// stream ends; an error answer before the stream starts is an ApiFehler.
export async function strom(methode, pfad, daten, bei, signal) {
  const antwort = await anfrage(methode, pfad, daten, signal);
  if (!antwort.ok) throw await fehler_aus(antwort);
  const leser = antwort.body.pipeThrough(new TextDecoderStream()).getReader();
  let puffer = "";
  for (;;) {
    const { value, done } = await leser.read();
    if (done) break;
    puffer += value;
    let ende;
    while ((ende = puffer.indexOf("\n\n")) >= 0) {
      const block = puffer.slice(0, ende);
      puffer = puffer.slice(ende + 2);
      let name = "message";
      let text = "";
      for (const zeile of block.split("\n")) {
        if (zeile.startsWith("event: ")) name = zeile.slice(7);
        else if (zeile.startsWith("data: ")) text += zeile.slice(6);
      }
      if (!text) continue;  // a keep-alive comment
      let werte;
      try { werte = JSON.parse(text); } catch { continue; }
      if (name === "ende") return;
      bei(name, werte);
    }
  }
}

export const $ = (id) => document.getElementById(id);

export function element(tag, klasse, text) {
  const e = document.createElement(tag);
  if (klasse) e.className = klasse;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// Outside text (names from cameras, TVs and the group's devices) in a <bdi>
// of its own: a direction mark in it cannot turn the text after it around.
export function fremd(text) {
  return element("bdi", null, text);
}

// An element from parts: strings become text nodes, nodes (fremd) stay.
export function aus_teilen(tag, klasse, ...teile) {
  const e = element(tag, klasse);
  e.append(...teile);
  return e;
}

// Where only text can stand (an option): the name between the isolate
// marks U+2068 and U+2069, which do what a <bdi> does.
export const isoliert = (text) => `\u2068${text}\u2069`;

// Shows a message in a box (role=alert) or hides the box for an empty one.
export function melde(box, text) {
  box.textContent = text || "";
  box.hidden = !text;
}

export function fuelle(wurzel, werte) {
  for (const e of wurzel.querySelectorAll("[data-wert]")) {
    const w = werte[e.dataset.wert];
    e.textContent = w === undefined || w === null || w === "" ? "–" : String(w);
  }
}

// Every button with data-kopiere="<id>" copies that element's text.
export function kopierknoepfe() {
  document.addEventListener("click", async (ev) => {
    const knopf = ev.target.closest("[data-kopiere]");
    if (!knopf) return;
    const quelle = $(knopf.dataset.kopiere);
    const text = quelle.value !== undefined && quelle.tagName !== "OUTPUT" ? quelle.value : quelle.textContent;
    const vorher = knopf.dataset.beschriftung || knopf.textContent;
    knopf.dataset.beschriftung = vorher;
    try {
      await navigator.clipboard.writeText(text);
      knopf.textContent = "Kopiert";
    } catch {
      const r = document.createRange();
      r.selectNodeContents(quelle);
      const s = getSelection();
      s.removeAllRanges();
      s.addRange(r);
      knopf.textContent = "Markiert – mit Strg+C kopieren";
    }
    setTimeout(() => { knopf.textContent = vorher; }, 2500);
  });
}

export const PLATZ_STANDARD = {
  ecke: "unten-rechts", groesse_prozent: 40, nachlauf_s: 10, mindestens_s: 15, hoechstens_s: 600,
};
const ECKEN_TEXT = {
  "oben-links": "oben links", "oben-rechts": "oben rechts", "unten-links": "unten links", "unten-rechts": "unten rechts",
};
let platz_zahl = 0;

// The placement fieldset from its template, placed into `ziel`, with ids
// unique per copy. Returns { werte(): the five fields, setze(werte) }.
export function platzierung(ziel, anfang) {
  const teil = $("platz-vorlage").content.firstElementChild.cloneNode(true);
  const n = ++platz_zahl;
  const feld = (name) => teil.querySelector(`input[data-feld="${name}"]`);
  teil.querySelectorAll('input[data-feld="ecke"]').forEach((r, i) => {
    r.id = `platz${n}-ecke-${i}`;
    r.name = `platz${n}-ecke`;
    r.nextElementSibling.htmlFor = r.id;
  });
  for (const l of teil.querySelectorAll("label[data-fuer]")) {
    const f = feld(l.dataset.fuer);
    f.id = `platz${n}-${l.dataset.fuer}`;
    l.htmlFor = f.id;
  }
  const fenster = teil.querySelector('[data-vorschau="fenster"]');
  const text = teil.querySelector('[data-anzeige="vorschau"]');
  const groesse_text = teil.querySelector('[data-anzeige="groesse_prozent"]');
  groesse_text.htmlFor = feld("groesse_prozent").id;

  const werte = () => {
    const ecke = teil.querySelector('input[data-feld="ecke"]:checked');
    const zahl = (name) => {
      const v = feld(name).value.trim();
      return v === "" ? null : Number(v);
    };
    return {
      ecke: ecke ? ecke.value : null,
      groesse_prozent: zahl("groesse_prozent"),
      nachlauf_s: zahl("nachlauf_s"),
      mindestens_s: zahl("mindestens_s"),
      hoechstens_s: zahl("hoechstens_s"),
    };
  };
  const zeichne = () => {
    const w = werte();
    const p = Math.min(50, Math.max(20, w.groesse_prozent || 40));
    const breite = 160 * p / 100;
    const hoehe = breite * 9 / 16;
    const rand = 4;
    const ecke = w.ecke || "unten-rechts";
    fenster.setAttribute("width", breite.toFixed(1));
    fenster.setAttribute("height", hoehe.toFixed(1));
    fenster.setAttribute("x", (ecke.endsWith("links") ? rand : 160 - rand - breite).toFixed(1));
    fenster.setAttribute("y", (ecke.startsWith("oben") ? rand : 90 - rand - hoehe).toFixed(1));
    groesse_text.textContent = p + " %";
    text.textContent = `Einblendung ${ECKEN_TEXT[ecke]}, ${p} % der Bildschirmbreite`;
  };
  const setze = (v) => {
    const w = { ...PLATZ_STANDARD, ...Object.fromEntries(Object.entries(v || {}).filter(([, x]) => x !== null && x !== undefined)) };
    teil.querySelectorAll('input[data-feld="ecke"]').forEach((r) => { r.checked = r.value === w.ecke; });
    for (const name of ["groesse_prozent", "nachlauf_s", "mindestens_s", "hoechstens_s"]) feld(name).value = w[name];
    zeichne();
  };
  teil.addEventListener("input", zeichne);
  teil.addEventListener("change", zeichne);
  ziel.replaceChildren(teil);
  setze(anfang);
  return { werte, setze };
}

// Seconds as "1 min 5 s" / "42 s".
export function dauer_text(s) {
  s = Math.max(0, Math.ceil(s));
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}
