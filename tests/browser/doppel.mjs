// Starts the programs the browser test talks to: the real setup program and
// the ONVIF camera double (tests/fixtures/onvif_kamera.py). Each is a child
// process that ends with the test.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const kinder = [];
process.on("exit", () => { for (const k of kinder) if (k.exitCode === null) k.kill("SIGTERM"); });

function warte_auf(pruefe, frist_ms, was) {
  return new Promise((fertig, fehler) => {
    const bis = Date.now() + frist_ms;
    const schritt = () => {
      const w = pruefe();
      if (w) return fertig(w);
      if (Date.now() > bis) return fehler(new Error(was + " meldet sich nicht"));
      setTimeout(schritt, 50);
    };
    schritt();
  });
}

// The camera double with a login; `adresse` and `port` fixed, since the
// camera check tries the usual ONVIF ports only.
export async function starte_kamera(ordner, { benutzer, passwort, adresse, port, quelle }) {
  fs.mkdirSync(ordner, { recursive: true });
  const konfig = path.join(ordner, "kamera.json");
  const portdatei = path.join(ordner, "port");
  fs.writeFileSync(konfig, JSON.stringify({ benutzer, passwort }));
  const kind = spawn("/usr/bin/python3", [path.join(quelle, "tests/fixtures/onvif_kamera.py"),
    "--konfig", konfig, "--portdatei", portdatei, "--adresse", adresse, "--port", String(port)],
  { stdio: ["ignore", "ignore", fs.openSync(path.join(ordner, "kamera.log"), "w")] });
  kinder.push(kind);
  await warte_auf(() => fs.existsSync(portdatei) || kind.exitCode !== null, 10000, "Kamera-Double");
  if (kind.exitCode !== null) throw new Error("Kamera-Double beendet sich beim Start");
  return { kind, basis: `http://${adresse}:${port}` };
}

// tarnello-einrichtung on a random port with its own configuration path;
// gives the printed address with the token.
export async function starte_einrichtung(programm, konfig) {
  const kind = spawn(programm, ["--kein-browser", "--port", "0", "--konfig", konfig, "--leerlauf", "0"],
    { stdio: ["ignore", "pipe", "pipe"] });
  kinder.push(kind);
  let ausgabe = "";
  kind.stdout.on("data", (d) => { ausgabe += d; });
  kind.stderr.on("data", (d) => { ausgabe += d; });
  const m = await warte_auf(() => ausgabe.match(/Einrichtung: (http:\/\/127\.0\.0\.1:(\d+)\/#t=([A-Za-z0-9_-]{32}))/) ||
    (kind.exitCode !== null && ["", "", "", ""]), 30000, "tarnello-einrichtung");
  if (!m[1]) throw new Error("tarnello-einrichtung endet: " + ausgabe);
  return { kind, url: m[1], port: Number(m[2]), token: m[3], ausgabe: () => ausgabe };
}
