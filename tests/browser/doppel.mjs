// Starts the programs the browser test talks to: the real setup program, the
// ONVIF camera double (tests/fixtures/onvif_kamera.py), the TV stick double
// (tests/fixtures/tv_stick.js with tv_stick_http.js) and group members.
// Each child process ends with the test.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import path from "node:path";

const kinder = [];
process.on("exit", () => { for (const k of kinder) if (k.exitCode === null) k.kill("SIGTERM"); });

// Ends every child started here (the setup program by Ctrl+C) and waits for them.
export async function beende_alle() {
  await Promise.all(kinder.map((k) => new Promise((fertig) => {
    if (k.exitCode !== null || k.signalCode !== null) return fertig();
    k.once("exit", fertig);
    k.kill(k.spawnargs.includes("--kein-browser") ? "SIGINT" : "SIGTERM");
  })));
}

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
export async function starte_kamera(ordner, { benutzer, passwort, adresse, port, quelle, stream_uri }) {
  fs.mkdirSync(ordner, { recursive: true });
  const konfig = path.join(ordner, "kamera.json");
  const portdatei = path.join(ordner, "port");
  fs.writeFileSync(konfig, JSON.stringify({ benutzer, passwort }));
  const kind = spawn("/usr/bin/python3", [path.join(quelle, "tests/fixtures/onvif_kamera.py"),
    "--konfig", konfig, "--portdatei", portdatei, "--adresse", adresse, "--port", String(port),
    ...(stream_uri ? ["--stream-uri", stream_uri] : [])],
  { stdio: ["ignore", "ignore", fs.openSync(path.join(ordner, "kamera.log"), "w")] });
  kinder.push(kind);
  await warte_auf(() => fs.existsSync(portdatei) || kind.exitCode !== null, 10000, "Kamera-Double");
  if (kind.exitCode !== null) throw new Error("Kamera-Double beendet sich beim Start");
  return { kind, basis: `http://${adresse}:${port}` };
}

// The RTSP camera double (a moving ball behind a Digest login) on
// 127.0.0.1; its address for GetStreamUri. The password goes by a file.
export async function starte_rtsp_kamera(ordner, { benutzer, passwort, quelle }) {
  fs.mkdirSync(ordner, { recursive: true });
  const datei = path.join(ordner, "passwort");
  fs.writeFileSync(datei, passwort, { mode: 0o600 });
  const kind = spawn("/usr/bin/python3", [path.join(quelle, "tests/fixtures/rtsp_kamera.py"), "--benutzer", benutzer,
    "--passwort-datei", datei, "--live", "--uhr", "--breite", "640", "--hoehe", "360"],
  // it ends when its standard input closes: open until the test ends
  { stdio: ["pipe", "pipe", fs.openSync(path.join(ordner, "rtsp.log"), "w")] });
  kinder.push(kind);
  let text = "";
  kind.stdout.on("data", (d) => { text += d; });
  await warte_auf(() => /PORT \d+/.test(text) || kind.exitCode !== null, 15000, "RTSP-Double");
  if (kind.exitCode !== null) throw new Error("RTSP-Double beendet sich beim Start");
  return { kind, url: `rtsp://127.0.0.1:${/PORT (\d+)/.exec(text)[1]}/stream` };
}

// Ends the desktop client through its single-instance lock: the holder of
// the lock file (from /proc/locks), and only when that is tarnello_desktop.
// True when it has ended within `frist_ms`.
export async function beende_klient(sperrdatei, frist_ms = 20000) {
  let inode;
  try { inode = fs.statSync(sperrdatei).ino; } catch { return true; }
  const halter = fs.readFileSync("/proc/locks", "utf8").split("\n")
    .map((z) => z.trim().split(/\s+/)).filter((f) => f[1] === "FLOCK" && f[5] && Number(f[5].split(":")[2]) === inode)
    .map((f) => Number(f[4]));
  for (const pid of halter) {
    if (fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "tarnello_deskto") continue;
    process.kill(pid, "SIGTERM");
    await warte_auf(() => {
      try { return /\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8")); } catch { return true; }
    }, frist_ms, "Ende des Tarnello-Clients");
  }
  return true;
}

// The TV stick double with the ports of a real stick (ADB 5555, HTTP 8765)
// on `adresse`; `bestaetigung` as tv_stick.js takes it. Its state folder
// holds the files both sides write (see the top of each script). Both end
// when their standard input closes: it stays open until the test ends.
export async function starte_tv_stick(ordner, { adresse, bestaetigung, quelle }) {
  fs.mkdirSync(ordner, { recursive: true });
  const seiten = [
    ["tv_stick.js", ["--port", "5555", "--bestaetigung", bestaetigung], "adb_port", "stick.log"],
    ["tv_stick_http.js", ["--port", "8765"], "http_port", "http.log"],
  ];
  for (const [skript, weitere, portdatei, log] of seiten) {
    const kind = spawn(process.execPath, [path.join(quelle, "tests/fixtures", skript), "--zustand", ordner,
      "--adresse", adresse, ...weitere], { stdio: ["pipe", "ignore", fs.openSync(path.join(ordner, log), "w")] });
    kinder.push(kind);
    await warte_auf(() => fs.existsSync(path.join(ordner, portdatei)) || kind.exitCode !== null, 10000, "TV-Stick-Double");
    if (kind.exitCode !== null)
      throw new Error(`TV-Stick-Double (${skript}) beendet sich beim Start: ` + fs.readFileSync(path.join(ordner, log), "utf8"));
  }
  return {
    lies: (name) => { try { return fs.readFileSync(path.join(ordner, name), "utf8"); } catch { return ""; } },
    // the user allows the PC's key on the TV (mode "datei")
    bestaetige: () => fs.writeFileSync(path.join(ordner, "bestaetigen"), "ja\n"),
  };
}

// tarnello-einrichtung on a random port with its own configuration path
// (and `weitere` options); gives the printed address with the token.
export async function starte_einrichtung(programm, konfig, weitere = []) {
  const kind = spawn(programm, ["--kein-browser", "--port", "0", "--konfig", konfig, "--leerlauf", "0", ...weitere],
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

// Group members as the listener hears them: messages sealed with the group
// key by the independent packet reading (tests/fixtures/gruppe_gegenprobe.js)
// and sent to the group's multicast address over loopback.
export function gruppen_sender(schluessel_hex, quelle) {
  const sock = dgram.createSocket({ type: "udp4", reuseAddr: true });
  let bereit = new Promise((fertig) => sock.bind(0, "127.0.0.1", () => { sock.setMulticastInterface("127.0.0.1"); fertig(); }));
  return {
    async sende(nachricht) {
      await bereit;
      const zeile = `seal ${schluessel_hex} ${crypto.randomBytes(12).toString("hex")} ${Date.now() / 1000} ${JSON.stringify(nachricht)}\n`;
      const hex = execFileSync(process.execPath, [path.join(quelle, "tests/fixtures/gruppe_gegenprobe.js")], { input: zeile }).toString().trim();
      await new Promise((fertig, fehler) => sock.send(Buffer.from(hex, "hex"), 8766, "239.255.42.42", (e) => (e ? fehler(e) : fertig())));
    },
    schliesse() { sock.close(); },
  };
}
