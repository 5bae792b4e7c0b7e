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
