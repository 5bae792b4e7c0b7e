// Home automation screen: the webhook token and a ready request that shows
// a stream-only camera on every device of the group.
import { $ } from "./ui.js";
import { geprueft } from "./kamera.js";

const WEBHOOK_PORT = 8765;
let token = null;
let gespeichert = [];  // stream-only cameras of the stored configuration

function kameras_zeigen() {
  const auswahl = $("haus-kamera");
  const vorher = auswahl.value;
  const liste = [...gespeichert];
  for (const k of geprueft) if (k.ohne_ereignisse && !liste.some((x) => x.id === k.id)) liste.push(k);
  auswahl.replaceChildren(...liste.map((k) => {
    const o = document.createElement("option");
    o.value = k.id;
    o.textContent = `${k.name} (${k.id})`;
    return o;
  }));
  if (!liste.length) {
    const o = document.createElement("option");
    o.value = "KAMERA-ID";
    o.textContent = "noch keine Kamera „nur Stream“";
    auswahl.append(o);
  }
  if (liste.some((k) => k.id === vorher)) auswahl.value = vorher;
  schreibe();
}

function schreibe() {
  const host = $("haus-host").value.trim() || "IP-DES-PCS";
  const dauer = $("haus-dauer").value.trim() || "30";
  const kamera = encodeURIComponent($("haus-kamera").value || "KAMERA-ID");
  $("haus-curl").textContent =
    `curl -X POST -H "X-Tarnello-Token: ${token || "TOKEN"}" ` +
    `"http://${host}:${WEBHOOK_PORT}/zeige?kamera=${kamera}&dauer=${encodeURIComponent(dauer)}"`;
}

export function haus_zustand(z) {
  token = z.webhook_token || null;
  $("haus-token").textContent = token || "– (entsteht mit der Einrichtung dieses PCs)";
  $("haus-token-kopieren").hidden = !token;
  gespeichert = ((z.konfig && z.konfig.kameras) || []).filter((k) => k.ohne_ereignisse);
  kameras_zeigen();
}

export function starte_haus() {
  for (const id of ["haus-host", "haus-dauer", "haus-kamera"]) $(id).addEventListener("input", schreibe);
  $("haus-kamera").addEventListener("change", schreibe);
  document.addEventListener("kameras-geaendert", kameras_zeigen);
  kameras_zeigen();
}
