#!/usr/bin/python3
"""The Windows tarnello-einrichten.exe sets up a PC under Wine against the ONVIF camera double.

    pc_unter_wine.py --einrichten EXE --anmeldeinformationen EXE --quelle SRC --vorlage PREFIX

Each PC is a Wine prefix of its own, linked from the build's prefix (--vorlage): its
own registry, so its own Credential Manager, and its own user folder with %APPDATA%.
The password is typed on standard input, as at the console prompt or from a pipe;
the Credential Manager is read back by anmeldeinformationen.exe with the system's
own calls. The camera double listens on 127.0.0.2:8080 (a fixed port the program
tries), away from the Linux tests' camera on 127.0.0.1.
"""
import argparse
import ctypes
import hashlib
import hmac
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None

KAMERA_IP = "127.0.0.2"
KAMERA_PORT = 8080
BENUTZER = "admin"
# Outside ASCII: it travels as UTF-8 from the pipe and is stored as UTF-16.
PASSWORT = "Kam3ra-Pw!Wine-\u00fc"
KAMERA_ZIEL = "kamera:onvif-sn123@tarnello"
PANEL = "\\\\.\\DISPLAY2"
PIN_ZEILE = "PIN f\u00fcr die Weboberfl\u00e4che (bitte notieren, wird nicht noch einmal angezeigt): "
KEINE_ANTWORT = ("Fehler: Kamera %s antwortet auf keinem bekannten ONVIF-Port/-Pfad (IP, Benutzer und "
                 "Passwort pruefen; ONVIF in der Kamera-App aktivieren)\n" % KAMERA_IP)


def konfig_text(geraet_id, name, rang):
    return """{
  "geraet_id": "%s",
  "name": "%s",
  "rang": %d,
  "kameras": [
    {
      "id": "onvif-sn123",
      "name": "Kamera",
      "ip": "127.0.0.2",
      "port": 8080,
      "pfad": "/onvif/device_service",
      "benutzer": "admin",
      "profil_id": "generic",
      "stream_uri": "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1",
      "ohne_ereignisse": false
    }
  ],
  "partner_ips": [],
  "nachlauf_s": 10,
  "panel": "\\\\\\\\.\\\\DISPLAY2",
  "ecke": "unten-rechts",
  "groesse_prozent": 40,
  "mindestens_s": 15,
  "hoechstens_s": 600
}
""" % (geraet_id, name, rang)


def pin_passt(pin, hash_text):
    kennung, runden, salz, wert = hash_text.split("$")
    abgeleitet = hashlib.pbkdf2_hmac("sha256", pin.encode("ascii"), bytes.fromhex(salz), int(runden))
    return kennung == "pbkdf2-sha256" and hmac.compare_digest(abgeleitet.hex(), wert)


def mit_uns_enden():
    """In the child: it ends with this test, also when the test is killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Kamera:
    """The ONVIF camera double as a child process."""

    def __init__(self, ordner):
        konfig = ordner / "kamera.json"
        konfig.write_text(json.dumps({"benutzer": BENUTZER, "passwort": PASSWORT}), encoding="utf-8")
        portdatei = ordner / "kamera.port"
        self.log = open(ordner / "kamera.log", "wb")
        self.prozess = subprocess.Popen(
            ["/usr/bin/python3", str(pathlib.Path(ARGS.quelle) / "tests/fixtures/onvif_kamera.py"),
             "--konfig", str(konfig), "--portdatei", str(portdatei), "--adresse", KAMERA_IP,
             "--port", str(KAMERA_PORT)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, preexec_fn=mit_uns_enden)
        frist = time.monotonic() + 30
        while not portdatei.exists():
            if self.prozess.poll() is not None or time.monotonic() > frist:
                raise RuntimeError("Kamera-Double startet nicht")
            time.sleep(0.02)
        # no proxy from the environment: the double is on loopback
        self.oeffner = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def protokoll(self):
        url = "http://%s:%d/steuerung/protokoll" % (KAMERA_IP, KAMERA_PORT)
        with self.oeffner.open(url, timeout=10) as a:
            return json.load(a)

    def leere_protokoll(self):
        anfrage = urllib.request.Request("http://%s:%d/steuerung" % (KAMERA_IP, KAMERA_PORT),
                                         data=json.dumps({"protokoll_leeren": True}).encode(), method="POST")
        self.oeffner.open(anfrage, timeout=10).close()

    def halte_an(self):
        self.prozess.terminate()
        self.prozess.wait(timeout=30)
        self.log.close()


class Pc:
    """One Windows PC: a Wine prefix with its own wineserver for the test."""

    def __init__(self, ordner, name):
        self.prefix = ordner / name
        vorlage = pathlib.Path(ARGS.vorlage)
        if not (vorlage / "system.reg").exists():
            raise RuntimeError("keine Wine-Vorlage in %s (scripts/build windows macht sie)" % vorlage)
        # Linked, not copied (the prefix is several hundred MB): Wine changes
        # none of its system files. The registry is copied, since it is this
        # PC's own, Credential Manager included.
        subprocess.run(["cp", "-a", "--link", str(vorlage), str(self.prefix)], check=True)
        for reg in vorlage.glob("*.reg"):
            (self.prefix / reg.name).unlink()
            shutil.copy2(reg, self.prefix / reg.name)
        self.umgebung = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "LOCALAPPDATA")}
        self.umgebung["TARNELLO_WINEPREFIX"] = str(self.prefix)
        self.wine_lauf = str(pathlib.Path(ARGS.quelle) / "scripts/wine-lauf")

    def starte(self):
        """The prefix's server for the test and its helper processes, away from any program's output."""
        # It stays two minutes after its last program, not for ever as the
        # one of wine-lauf --dienst: a server left behind by a killed test
        # ends by itself.
        wineserver = shutil.which("wineserver", path="/usr/lib/wine:" + os.environ.get("PATH", ""))
        if not wineserver:
            raise RuntimeError("wineserver fehlt")
        stumm = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wineserver, "-p120"], env=dict(self.umgebung, WINEPREFIX=str(self.prefix)), check=True,
                       timeout=60, **stumm)
        subprocess.run([self.wine_lauf, "cmd", "/c", "exit", "0"], env=self.umgebung, timeout=180, **stumm)

    def beende(self):
        subprocess.run([self.wine_lauf, "--beenden"], env=self.umgebung, timeout=60, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def fuehre_aus(self, programm, args, eingabe=""):
        e = subprocess.run([self.wine_lauf, programm] + args, env=self.umgebung, input=eingabe.encode("utf-8"),
                           capture_output=True, timeout=120)
        # the console's line end on Windows
        return (e.returncode, e.stdout.decode("utf-8").replace("\r\n", "\n"),
                e.stderr.decode("utf-8").replace("\r\n", "\n"))

    def einrichten(self, args, eingabe):
        return self.fuehre_aus(ARGS.einrichten, args, eingabe)

    def anmeldeinformationen(self):
        code, aus, err = self.fuehre_aus(ARGS.anmeldeinformationen, [])
        if code != 0:
            raise RuntimeError("anmeldeinformationen.exe: " + err)
        eintraege = [json.loads(z) for z in aus.splitlines() if z]
        return {e["ziel"]: e for e in eintraege}

    def roaming(self):
        nutzer = [d for d in (self.prefix / "drive_c/users").iterdir() if d.name != "Public" and not d.is_symlink()]
        if len(nutzer) != 1:
            raise RuntimeError("kein eindeutiger Benutzerordner: %s" % nutzer)
        return nutzer[0] / "AppData/Roaming"

    def windows_pfad(self, pfad):
        return "C:\\" + str(pfad.relative_to(self.prefix / "drive_c")).replace("/", "\\")

    def dateien(self):
        """Every file of the prefix but the registry, without following the user folder's links."""
        for wurzel, _, namen in os.walk(self.prefix):
            for n in namen:
                p = pathlib.Path(wurzel) / n
                if p.is_file() and not p.is_symlink() and p.suffix != ".reg":
                    yield p


class PcEinrichtungUnterWine(unittest.TestCase):
    def setUp(self):
        self.ordner = pathlib.Path(tempfile.mkdtemp(prefix="pc-unter-wine."))
        self.pcs = []
        self.kamera = None
        try:
            self.kamera = Kamera(self.ordner)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        for pc in self.pcs:
            pc.beende()
        if self.kamera:
            self.kamera.halte_an()
        shutil.rmtree(self.ordner, ignore_errors=True)

    def neuer_pc(self, name):
        pc = Pc(self.ordner, name)
        self.pcs.append(pc)
        pc.starte()
        return pc

    @staticmethod
    def pc_args(name, rang):
        return ["pc", "--name", name, "--rang", str(rang), "--kamera-ip", KAMERA_IP, "--panel", PANEL]

    def keine_geheimnisse_in(self, pc, geheim, ausser=()):
        """No file of the prefix holds a secret, in UTF-8 or UTF-16 (the Windows text form)."""
        formen = [g.encode("utf-8") for g in geheim] + [g.encode("utf-16-le") for g in geheim]
        for datei in pc.dateien():
            if datei in ausser:
                continue
            inhalt = datei.read_bytes()
            for f in formen:
                self.assertNotIn(f, inhalt, "Geheimnis in %s" % datei)

    def test_zwei_pcs_einer_gruppe_mit_passwort_von_der_eingabe(self):
        eins = self.neuer_pc("pc1")
        # a Windows pipe (echo, type) ends its lines with CR LF
        code, aus, err = eins.einrichten(self.pc_args("Buero", 2), BENUTZER + "\r\n" + PASSWORT + "\r\n")
        self.assertEqual(code, 0, err + aus)
        self.assertEqual(err, "")
        tarnello = eins.roaming() / "Tarnello"
        konfig = tarnello / "konfig.json"
        schluesseldatei = tarnello / "gruppe.schluessel"
        zeilen = aus.split("\n")
        self.assertEqual(zeilen[-1], "")
        self.assertTrue(zeilen[0].startswith("Kamera-Benutzer: Kamera-Passwort: Probiere Port "), zeilen[0])
        self.assertEqual(zeilen[-6], "Probiere Port 8080 Pfad /onvif/device_service ...")
        self.assertEqual(zeilen[-5], "Kamera erkannt: onvif-sn123 (Profil generic, Port 8080)")
        self.assertEqual(zeilen[-4], "Konfiguration gespeichert: " + eins.windows_pfad(konfig))
        self.assertEqual(zeilen[-3], "Neuer Gruppenschluessel liegt in " + eins.windows_pfad(schluesseldatei) +
                         ". Fuer jedes weitere Geraet wird er gebraucht (--gruppe-aus DATEI); "
                         "danach koennen Sie die Datei loeschen.")
        self.assertTrue(zeilen[-2].startswith(PIN_ZEILE), zeilen[-2])
        pin = zeilen[-2][len(PIN_ZEILE):]
        self.assertRegex(pin, r"^[0-9]{6}$")

        # the file in %APPDATA%\Tarnello, byte for byte: LF line ends, the panel as given
        text = konfig.read_bytes().decode("utf-8")
        geraet_id = json.loads(text)["geraet_id"]
        self.assertRegex(geraet_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(text, konfig_text(geraet_id, "Buero", 2))
        self.assertEqual(json.loads(text)["panel"], PANEL)

        # exactly the three entries, each under <entry>@tarnello with the entry as user, as UTF-16 text
        bund = eins.anmeldeinformationen()
        self.assertEqual(sorted(bund), sorted([KAMERA_ZIEL, "gruppe@tarnello", "pin_hash@tarnello"]))
        for ziel, e in bund.items():
            self.assertEqual(e["nutzer"], ziel.split("@")[0])
            self.assertIn("wert", e, ziel)
            self.assertEqual(e["bytes"], len(e["wert"].encode("utf-16-le")), ziel)
        self.assertEqual(bund[KAMERA_ZIEL]["wert"], PASSWORT)
        gruppe = bund["gruppe@tarnello"]["wert"]
        self.assertRegex(gruppe, r"^[0-9a-f]{64}$")
        self.assertEqual(schluesseldatei.read_bytes(), (gruppe + "\n").encode())
        pin_hash = bund["pin_hash@tarnello"]["wert"]
        self.assertTrue(pin_passt(pin, pin_hash))

        # no secret in the output, the PIN once; none in any file but the key file's group key
        for s in (aus, err):
            for g in (PASSWORT, gruppe, pin_hash):
                self.assertNotIn(g, s)
        self.assertEqual((aus + err).count(pin), 1)
        self.keine_geheimnisse_in(eins, [PASSWORT, pin_hash, pin])
        self.keine_geheimnisse_in(eins, [gruppe], ausser=[schluesseldatei])

        # the second PC adopts the group from the key file the user carried over
        mitgebracht = self.ordner / "gruppe.schluessel"
        shutil.copy(schluesseldatei, mitgebracht)
        zwei = self.neuer_pc("pc2")
        code, aus2, err2 = zwei.einrichten(self.pc_args("Wohnzimmer", 1) + ["--gruppe-aus", str(mitgebracht)],
                                           BENUTZER + "\n" + PASSWORT + "\n")
        self.assertEqual(code, 0, err2 + aus2)
        self.assertEqual(err2, "")
        self.assertNotIn("WARNUNG", aus2)
        self.assertNotIn("Neuer Gruppenschluessel", aus2)
        self.assertFalse((zwei.roaming() / "Tarnello/gruppe.schluessel").exists())
        bund2 = zwei.anmeldeinformationen()
        self.assertEqual(sorted(bund2), sorted([KAMERA_ZIEL, "gruppe@tarnello", "pin_hash@tarnello"]))
        self.assertEqual(bund2["gruppe@tarnello"]["wert"], gruppe)
        self.assertEqual(bund2[KAMERA_ZIEL]["wert"], PASSWORT)
        text2 = (zwei.roaming() / "Tarnello/konfig.json").read_text(encoding="utf-8")
        geraet_id2 = json.loads(text2)["geraet_id"]
        self.assertNotEqual(geraet_id2, geraet_id)
        self.assertEqual(text2, konfig_text(geraet_id2, "Wohnzimmer", 1))
        for s in (aus2, err2):
            for g in (PASSWORT, gruppe, bund2["pin_hash@tarnello"]["wert"]):
                self.assertNotIn(g, s)
        self.keine_geheimnisse_in(zwei, [PASSWORT, gruppe, bund2["pin_hash@tarnello"]["wert"]])

    def test_falsches_passwort_abgelehnt_ohne_halben_stand(self):
        pc = self.neuer_pc("pc")
        falsch = "Falsch-Pw-77!\u00e4"
        tarnello = pc.roaming() / "Tarnello"

        def abgelehnt():
            code, aus, err = pc.einrichten(self.pc_args("Buero", 2), BENUTZER + "\r\n" + falsch + "\r\n")
            self.assertEqual(code, 1, aus)
            self.assertEqual(err, KEINE_ANTWORT)
            self.assertTrue(aus.startswith("Kamera-Benutzer: Kamera-Passwort: "), aus)
            self.assertNotIn(falsch, aus + err)
            # the camera saw our user with a digest that did not match, and no further step
            protokoll = self.kamera.protokoll()
            self.assertTrue(protokoll)
            for e in protokoll:
                self.assertEqual(e.get("status"), 401, e)
                self.assertEqual(e.get("anfrage"), "GetDeviceInformation", e)
            self.kamera.leere_protokoll()
            self.keine_geheimnisse_in(pc, [falsch])

        # a fresh PC: nothing at all is written
        abgelehnt()
        self.assertFalse(tarnello.exists())
        self.assertEqual(pc.anmeldeinformationen(), {})

        # a PC that is set up: everything stays as it was
        code, aus, err = pc.einrichten(self.pc_args("Buero", 2), BENUTZER + "\n" + PASSWORT + "\n")
        self.assertEqual(code, 0, err + aus)
        self.kamera.leere_protokoll()
        vorher = {p.name: p.read_bytes() for p in tarnello.iterdir()}
        self.assertEqual(sorted(vorher), ["gruppe.schluessel", "konfig.json"])
        bund_vorher = pc.anmeldeinformationen()
        abgelehnt()
        self.assertEqual({p.name: p.read_bytes() for p in tarnello.iterdir()}, vorher)
        self.assertEqual(pc.anmeldeinformationen(), bund_vorher)
        self.assertEqual(bund_vorher[KAMERA_ZIEL]["wert"], PASSWORT)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--einrichten", required=True)
    ap.add_argument("--anmeldeinformationen", required=True)
    ap.add_argument("--quelle", required=True)
    ap.add_argument("--vorlage", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
