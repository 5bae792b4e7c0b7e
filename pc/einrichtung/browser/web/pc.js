// "This PC" screen: name and corner first, rank, partners, the timing and
// (on Windows) the panel behind "Erweitert"; the new PIN is shown once,
// large, and kept nowhere but in this one element, with where it is used.
import { api, $, melde, platzierung, isoliert } from "./basis.js";
import { geprueft } from "./kamera.js";

let platz;
let gefuellt = false;
let konfig_kameras = [];  // cameras of the stored configuration
const EINSTELLUNGEN_PORT = 8765;

// The settings page of this PC at each address the program knows for it.
export function einstellungen_adressen(z) {
  const ips = (z && z.adressen) || [];
  return ips.length ? ips.map((ip) => `http://${ip}:${EINSTELLUNGEN_PORT}/einstellungen`)
    : [`http://<IP dieses PCs>:${EINSTELLUNGEN_PORT}/einstellungen`];
}

function kameras_zeigen() {
  const auswahl = $("pc-kamera");
  const vorher = auswahl.value;
  auswahl.replaceChildren();
  // Set up and nothing checked: the form changes this PC with its stored
  // camera, which is named (not chosen) here and needs no new check.
  const aendern = !geprueft.length && konfig_kameras.length > 0;
  const option = (id, text) => {
    const o = document.createElement("option");
    o.value = id;
    o.textContent = text;
    auswahl.append(o);
  };
  for (const k of geprueft) option(k.id, isoliert(k.name) + (k.ohne_ereignisse ? " (nur Stream)" : "") + " – " + k.id);
  if (aendern) option(konfig_kameras[0].id, isoliert(konfig_kameras[0].name) + " (gespeichert)");
  if (geprueft.length) auswahl.value = geprueft.some((k) => k.id === vorher) ? vorher : geprueft[geprueft.length - 1].id;
  auswahl.disabled = !geprueft.length;
  const hinweis = $("pc-kamera-hinweis");
  hinweis.hidden = geprueft.length > 0;
  // once set up, the stored camera is in use: checking one is only needed for another camera
  hinweis.textContent = konfig_kameras.length
    ? "Dieser PC ist schon eingerichtet. Ecke, Größe und die anderen Angaben lassen sich hier ohne neue " +
      "Kameraprüfung ändern; die gespeicherte Kamera bleibt. Für eine andere Kamera diese im Bereich „Kamera“ prüfen."
    : "Bitte zuerst eine Kamera prüfen.";
  $("pc-einrichten").textContent = aendern ? "Änderungen speichern" : "Diesen PC einrichten";
}

// The form starts from the stored configuration when there is one (once:
// later states leave what the user typed).
export function pc_zustand(z) {
  const k = z && z.konfig;
  $("pc-panel-feld").hidden = !(z && z.plattform === "windows");
  $("pc-einstellungen").textContent = einstellungen_adressen(z).join(" oder ");
  konfig_kameras = (k && k.kameras) || [];
  kameras_zeigen();
  if (!k || gefuellt) return;
  gefuellt = true;
  if (!$("pc-name").value) $("pc-name").value = k.name || "";
  $("pc-rang").value = k.rang || 1;
  if (!$("pc-partner").value) $("pc-partner").value = (k.partner_ips || []).join("\n");
  if (!$("pc-panel").value) $("pc-panel").value = k.panel || "";
  platz.setze(k);
}

// The choice between a new group and the other PC's group.
function beitreten() { return $("pc-gruppe-beitreten").checked; }

// Another group is heard on the network: the "first PC" choice would make a
// second group in the house, so it warns. Asked while this screen is shown.
const FREMDE_WARNUNG = "Im Netz ist schon eine Tarnello-Gruppe zu hören. Wenn es im Haus schon einen PC mit Tarnello gibt, wählen Sie „Es gibt schon einen PC mit Tarnello“.";
const HORCHEN_MS = 3000;
let fremde_gehoert = false;
let horchen = null;

function fremde_zeigen() {
  const text = fremde_gehoert && !beitreten() ? FREMDE_WARNUNG : "";
  if ($("pc-fremde-gruppe").textContent !== text) $("pc-fremde-gruppe").textContent = text;
}

async function fremde_pruefen() {
  if ($("pc").hidden) {
    clearInterval(horchen);
    horchen = null;
    return;
  }
  try {
    fremde_gehoert = (await api("GET", "/api/gruppe")).fremde_gruppe_gehoert === true;
    fremde_zeigen();
  } catch { /* the next round asks again */ }
}

export function pc_besuch() {
  fremde_pruefen();
  if (!horchen) horchen = setInterval(fremde_pruefen, HORCHEN_MS);
}

function gruppe_wahl_zeigen() {
  $("pc-beitritt").hidden = !beitreten();
  fremde_zeigen();
}

// The picked key file as text, read in the page; it goes only into the body
// of the setup request.
function lies_datei(datei) {
  return new Promise((fertig, fehlt) => {
    const r = new FileReader();
    r.onload = () => fertig(String(r.result));
    r.onerror = () => fehlt(new Error("Die Datei ließ sich nicht lesen."));
    r.readAsText(datei);
  });
}

// The new key file's content is offered once, as a download made here in
// the page; then it is dropped.
function biete_schluessel_an(inhalt, pfad) {
  const sd = $("pc-schluessel");
  const knopf = $("pc-schluessel-laden");
  sd.hidden = !inhalt;
  $("pc-schluessel-pfad").textContent = pfad || "";
  knopf.disabled = !inhalt;
  knopf.textContent = "Schlüsseldatei herunterladen";
  knopf.onclick = null;
  if (!inhalt) return;
  let rest = inhalt;
  knopf.onclick = () => {
    if (!rest) return;
    const url = URL.createObjectURL(new Blob([rest], { type: "application/octet-stream" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "gruppe.schluessel";
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    rest = "";
    knopf.disabled = true;
    knopf.textContent = "Schlüsseldatei heruntergeladen";
  };
}

// A change that kept the PIN in use: no PIN to note, only that it is saved.
function zeige_gespeichert() {
  const gespeichert = $("pc-gespeichert");
  gespeichert.textContent = "Gespeichert. Die PIN der Einstellungsseite bleibt dieselbe.";
  gespeichert.hidden = false;
  gespeichert.focus();
}

// Whether Tarnello now runs on this PC, with the Test button while it does.
function klient_zeigen(k) {
  const laeuft = !!(k && k.laeuft);
  $("pc-klient").textContent = !k ? ""
    : laeuft ? "Tarnello läuft jetzt auf diesem PC und zeigt die Kamera, sobald sie eine Bewegung meldet."
    : "Tarnello läuft auf diesem PC noch nicht: " + (k.grund || "Der Grund ist unbekannt.");
  $("pc-test").hidden = !laeuft;
  $("pc-test-ergebnis").hidden = true;
  $("pc-test-ergebnis").textContent = "";
}

// The overlay on this PC's screen, for a look at the corner and the picture.
async function testen() {
  const knopf = $("pc-test");
  const aus = $("pc-test-ergebnis");
  knopf.disabled = true;
  let text;
  try {
    const a = await api("POST", "/api/test", {});
    text = a.gezeigt
      ? `Das Bild erscheint jetzt für ${a.dauer_s} Sekunden in der Ecke dieses Bildschirms, die Sie gewählt haben.`
      : "Der Test hat nicht geklappt: " + a.grund;
  } catch (e) {
    text = "Der Test hat nicht geklappt: " + e.message;
  } finally {
    knopf.disabled = false;
  }
  aus.textContent = text;
  aus.hidden = false;
  aus.focus();
}

function zeige_pin(pin) {
  $("pc-ergebnis-titel").textContent = "Eingerichtet";
  biete_schluessel_an("", "");
  $("pc-pin").textContent = pin;
  $("pc-ergebnis").hidden = false;
  $("pc-pin").scrollIntoView({ block: "center" });
  $("pc-ergebnis").querySelector("button").focus();
}

async function einrichten(ev, nach_erfolg) {
  ev.preventDefault();
  const fehler = $("pc-fehler");
  melde(fehler, "");
  $("pc-ergebnis").hidden = true;  // an earlier PIN leaves the page with a new attempt
  $("pc-pin").textContent = "";
  melde($("pc-gespeichert"), "");
  const rang = $("pc-rang").value.trim();
  const daten = {
    name: $("pc-name").value.trim(),
    rang: /^\d+$/.test(rang) ? Number(rang) : rang,
    partner: $("pc-partner").value.split(/[\s,;]+/).filter(Boolean),
    platzierung: platz.werte(),
  };
  if (!$("pc-panel-feld").hidden && $("pc-panel").value.trim()) daten.panel = $("pc-panel").value.trim();
  if ($("pc-kamera").value) daten.kamera_id = $("pc-kamera").value;
  const knopf = $("pc-einrichten");
  knopf.disabled = true;
  try {
    if (beitreten()) {
      const datei = $("pc-schluesseldatei").files[0];
      if (!datei) {
        melde(fehler, "Bitte die Schlüsseldatei des anderen PCs wählen.");
        $("pc-schluesseldatei").focus();
        return;
      }
      daten.gruppenschluessel = await lies_datei(datei);
    }
    const a = await api("POST", "/api/pc", daten);
    delete daten.gruppenschluessel;
    if (a.pin) zeige_pin(a.pin);
    else zeige_gespeichert();
    klient_zeigen(a.klient);
    biete_schluessel_an(a.schluesseldatei_inhalt || "", a.schluesseldatei || "");
    // the camera's session is used up: it must be checked again for another setup
    const i = geprueft.findIndex((k) => k.id === daten.kamera_id);
    if (i >= 0) geprueft.splice(i, 1);
    document.dispatchEvent(new CustomEvent("kameras-geaendert"));
    nach_erfolg();
  } catch (e) {
    delete daten.gruppenschluessel;
    melde(fehler, e.code === "keine_kamera" ? e.message + " (Bereich „Kamera“)" : e.message);
    if (e.code === "gruppenschluessel") $("pc-schluesseldatei").focus();
    if (e.pin) {
      zeige_pin(e.pin);
      klient_zeigen(null);
      $("pc-ergebnis-titel").textContent = "Nicht vollständig eingerichtet, aber die neue PIN gilt";
    }
  } finally {
    knopf.disabled = false;
  }
}

export function starte_pc(nach_erfolg) {
  platz = platzierung($("pc-platz"));
  // the timing stays in the placement's fieldset (its fields are read there), folded away
  const zeiten = document.createElement("details");
  zeiten.className = "aufklapp";
  const titel = document.createElement("summary");
  titel.textContent = "Erweitert: wie lange die Einblendung bleibt";
  zeiten.append(titel);
  for (const name of ["nachlauf_s", "mindestens_s", "hoechstens_s"])
    zeiten.append($("pc-platz").querySelector(`input[data-feld="${name}"]`).closest(".feld"));
  $("pc-platz").querySelector(".platz-spalten > div").append(zeiten);
  kameras_zeigen();
  document.addEventListener("kameras-geaendert", kameras_zeigen);
  $("pc-form").addEventListener("submit", (ev) => einrichten(ev, nach_erfolg));
  $("pc-test").addEventListener("click", testen);
  for (const r of ["pc-gruppe-erster", "pc-gruppe-beitreten"]) $(r).addEventListener("change", gruppe_wahl_zeigen);
  gruppe_wahl_zeigen();
}
