// Reads the per-run token from the address fragment, removes it from the
// address bar, and shows the state of this PC. Every API request carries the
// token; while the page is open it says so every 30 s.
const token = new URLSearchParams(location.hash.slice(1)).get("t") || "";
history.replaceState(null, "", location.pathname);

async function api(methode, pfad, daten) {
  const antwort = await fetch(pfad, {
    method: methode,
    headers: { "X-Tarnello-Token": token, "Content-Type": "application/json" },
    body: daten === undefined ? undefined : JSON.stringify(daten),
    cache: "no-store",
  });
  const inhalt = await antwort.json();
  if (!antwort.ok) throw new Error(inhalt.fehler || "Fehler " + antwort.status);
  return inhalt;
}

function zeige(z) {
  document.getElementById("eingerichtet").textContent = z.eingerichtet ? "eingerichtet" : "noch nicht eingerichtet";
  document.getElementById("version").textContent = z.version;
  document.getElementById("gruppe").textContent = z.gruppe_vorhanden ? "vorhanden" : "fehlt";
  const kameras = (z.konfig && z.konfig.kameras) || [];
  document.getElementById("kameras").textContent =
    kameras.length ? kameras.map((k) => k.name + " (" + k.ip + ")").join(", ") : "keine";
  document.getElementById("webhook").textContent = z.webhook_token || "–";
  document.getElementById("zustand").hidden = false;
  document.getElementById("meldung").textContent = "";
}

async function start() {
  const meldung = document.getElementById("meldung");
  if (!token) {
    meldung.textContent = "Diese Seite bitte über die Adresse öffnen, die tarnello-einrichtung ausgibt.";
    return;
  }
  try {
    zeige(await api("GET", "/api/zustand"));
  } catch (e) {
    meldung.textContent = e.message;
  }
  setInterval(() => api("POST", "/api/lebenszeichen", {}).catch(() => {}), 30000);
}

start();
