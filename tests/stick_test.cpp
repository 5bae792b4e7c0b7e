// The whole stick setup against the TV stick double (ADB device side and
// HTTP side on one loopback address of the test's own): the real
// tarnello-einrichten with our own ADB client, and the setup driving Debian's
// adb program. The double opens the envelope with Node's crypto and keeps
// what it received, so the test sees the group key, the camera password and
// the PIN hash as the stick got them.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/konfig.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/warten.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

extern char** environ;

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testhilfe::Befehlszeilen;
using testhilfe::SchluesselbundSperre;
using testhilfe::TvStick;
using testhilfe::TvStickOptionen;

const std::string EINRICHTEN = TARNELLO_BIN "/pc/einrichtung/befehlszeile/tarnello-einrichten";
const std::string GRUPPE = "5c0ffee15badd00d0123456789abcdef5c0ffee15badd00d0123456789abcdef";
const std::string PASSWORT = "Hof-Kamera!pw-7731";
const std::string KAMERA = "hof-stick";
const std::string BITTE = "Bitte am Fernseher bestaetigen (Debugging zulassen, ggf. 'Immer zulassen').";
const std::string PIN_ZEILE = "PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): ";

std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> z;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) z.push_back(l);
  return z;
}

std::size_t anzahl(const std::vector<std::string>& z, const std::string& zeile) {
  return static_cast<std::size_t>(std::count(z.begin(), z.end(), zeile));
}

class StickSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::temp_directory_path() / "stick.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    heim = ordner / "home";
    fs::create_directories(heim);
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      const auto gleich = s.find('=');
      if (gleich != std::string::npos) umgebung[s.substr(0, gleich)] = s.substr(gleich + 1);
    }
    umgebung.erase("XDG_CONFIG_HOME");
    umgebung.erase("XDG_STATE_HOME");
    umgebung["HOME"] = heim.string();
    // The adb program's server is per port: one of this test's own.
    std::mt19937 zufall(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
    adb_server_port = 20000 + static_cast<int>(zufall() % 20000);
    umgebung["ANDROID_ADB_SERVER_PORT"] = std::to_string(adb_server_port);
    // A loopback address of this test's own: the setup uses the fixed ports
    // 5555 and 8765, and other tests may run beside it.
    ip = "127." + std::to_string(20 + zufall() % 200) + "." + std::to_string(zufall() % 250) + "." +
         std::to_string(1 + zufall() % 250);

    Konfig k;
    k.geraet_id = "pc-stick-test";
    k.name = "Arbeitszimmer";
    k.rang = 1;
    k.platzierung.nachlauf_s = 25;
    Kamera c;
    c.id = KAMERA;
    c.name = "Hof";
    c.ip = "10.9.8.7";
    c.port = 2020;
    c.pfad = "/onvif/device_service";
    c.benutzer = "admin";
    c.stream_uri = "rtsp://10.9.8.7:554/stream1";
    k.kameras.push_back(c);
    konfig = heim / ".config" / "tarnello" / "konfig.json";
    k.speichere(konfig);

    // A package of a few hundred KiB: several sync chunks.
    apk = ordner / "tarnello.apk";
    std::ofstream a(apk, std::ios::binary);
    std::string inhalt = "PK\x03\x04";
    for (int i = 0; inhalt.size() < 300 * 1024; ++i) inhalt += static_cast<char>(zufall());
    a << inhalt;
    a.close();

    sperre = std::make_unique<SchluesselbundSperre>();
    for (const std::string& n : {std::string("gruppe"), "kamera:" + KAMERA, std::string("pin_hash")})
      gemerkt[n] = hole_geheimnis(n);
    setze_geheimnis("gruppe", GRUPPE);
    setze_geheimnis("kamera:" + KAMERA, PASSWORT);
  }

  void TearDown() override {
    stick.reset();
    if (adb_benutzt) testhilfe::fuehre_aus("/usr/bin/adb", {"kill-server"}, umgebung);
    for (const auto& [name, wert] : gemerkt) {
      try {
        if (wert)
          setze_geheimnis(name, *wert);
        else
          loesche_geheimnis(name);
      } catch (...) {
      }
    }
    sperre.reset();
    fs::remove_all(ordner);
  }

  void starte_stick(TvStickOptionen o = {}) {
    o.adresse = ip;
    o.port = ADB_PORT;
    o.http_port = HTTP_PORT;
    o.bestaetigung = "datei";
    stick = std::make_unique<TvStick>((ordner / "stick").string(), o);
  }

  // Confirms on the "TV" once the stick asks (a new "frage" event).
  void bestaetige_wenn_gefragt(std::atomic<bool>& fertig) {
    const std::size_t vorher = fragen();
    while (!fertig) {
      if (fragen() > vorher) {
        stick->bestaetige();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::size_t fragen() const { return anzahl(stick->zeilen("ereignisse.log"), "frage"); }

  struct Lauf {
    testhilfe::Ergebnis e;
    std::set<std::string> befehlszeilen;
  };
  // The real program; it runs while this thread watches and confirms.
  Lauf einrichten(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"stick", "--ip", ip, "--name", "Wohnzimmer-Stick", "--rang", "2",
                                     "--apk", apk.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Befehlszeilen zeilen;
    std::atomic<bool> fertig{false};
    Lauf l;
    std::thread lauf([&] {
      l.e = testhilfe::fuehre_aus(EINRICHTEN, args, umgebung);
      fertig = true;
    });
    bestaetige_wenn_gefragt(fertig);
    lauf.join();
    zeilen.stoppe();
    l.befehlszeilen = zeilen.alle();
    return l;
  }

  nlohmann::json empfangen() const { return nlohmann::json::parse(stick->lies("empfangen.json")); }

  // The secrets of one run: what must never show outside the sealed payload.
  std::vector<std::string> geheimnisse(const std::string& pin) const {
    std::vector<std::string> g = {GRUPPE, PASSWORT, stick->lies("code")};
    if (!pin.empty()) g.push_back(pin);
    try {
      if (auto e = empfangen(); e.contains("pin_hash")) g.push_back(e["pin_hash"].get<std::string>());
    } catch (const std::exception&) {
      // nothing received
    }
    return g;
  }

  // Checks one successful run of the program and gives its PIN.
  std::string pruefe_lauf(const Lauf& l, bool gefragt) {
    EXPECT_EQ(l.e.code, 0) << l.e.err;
    const auto z = zeilen(l.e.aus);
    std::vector<std::string> erwartet;
    if (gefragt) erwartet.push_back(BITTE);
    for (const char* s : {"Verbunden mit ", "App installiert", "Konfiguration uebertragen", "Tarnello TV",
                          "Gekoppelt: ja", "Name: Wohnzimmer-Stick", "Ecke: unten-rechts", "Modell: AFTMM"})
      erwartet.push_back(s);
    erwartet[gefragt ? 1 : 0] += ip + ":5555";
    EXPECT_EQ(z.size(), erwartet.size() + 1) << l.e.aus;
    for (std::size_t i = 0; i < erwartet.size() && i < z.size(); ++i) EXPECT_EQ(z[i], erwartet[i]);
    EXPECT_EQ(anzahl(z, BITTE), gefragt ? 1u : 0u);
    std::string pin;
    if (!z.empty() && z.back().rfind(PIN_ZEILE, 0) == 0) pin = z.back().substr(PIN_ZEILE.size());
    EXPECT_TRUE(pin_gueltig(pin)) << l.e.aus;

    // what the stick opened with its own crypto
    const auto d = empfangen();
    EXPECT_EQ(d["gruppe"], GRUPPE);
    EXPECT_EQ(d["geraet_name"], "Wohnzimmer-Stick");
    EXPECT_EQ(d["rang"], 2);
    EXPECT_EQ(d["nachlauf_s"], 25);
    EXPECT_EQ(d["kameras"].size(), 1u);
    EXPECT_EQ(d["kameras"][0]["id"], KAMERA);
    EXPECT_EQ(d["kameras"][0]["passwort"], PASSWORT);
    EXPECT_TRUE(pruefe_pin(pin, d.value("pin_hash", "")));
    EXPECT_EQ(stick->zeilen("koppeln.log").back(), "200 ok");

    // no secret in the output (but the one PIN line), nor on any command line
    std::string gezeigt = l.e.err;
    for (std::size_t i = 0; i + 1 < z.size(); ++i) gezeigt += z[i] + "\n";
    EXPECT_EQ(testhilfe::geheimnis_in(gezeigt, geheimnisse(pin)), "");
    EXPECT_EQ(l.e.aus.find(pin), l.e.aus.rfind(pin)) << "PIN mehr als einmal gezeigt";
    for (const auto& b : l.befehlszeilen) EXPECT_EQ(testhilfe::geheimnis_in(b, geheimnisse(pin)), "") << b;
    return pin;
  }

  fs::path ordner, heim, konfig, apk;
  std::string ip;
  int adb_server_port = 0;
  bool adb_benutzt = false;
  std::map<std::string, std::string> umgebung;
  std::unique_ptr<SchluesselbundSperre> sperre;
  std::map<std::string, std::optional<std::string>> gemerkt;
  std::unique_ptr<TvStick> stick;
};

TEST_F(StickSystem, EigenerClientErstGefragtDannVertraut) {
  starte_stick();
  // The adb program at hand records every command line it gets: our own
  // client must do it all, without falling back to it.
  const fs::path protokoll = ordner / "adb-aufrufe.txt";
  const fs::path adb = ordner / "adb";
  std::ofstream(adb) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << protokoll.string() << "'\nexec /usr/bin/adb \"$@\"\n";
  fs::permissions(adb, fs::perms::owner_all);
  const auto erster = einrichten({"--adb", adb.string()});
  const std::string pin1 = pruefe_lauf(erster, true);
  EXPECT_EQ(fragen(), 1u);
  EXPECT_EQ(stick->zeilen("install.log").size(), 1u);
  const auto shell = stick->lies("shell.log");
  EXPECT_THAT(shell, HasSubstr("appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow"));
  EXPECT_THAT(shell, HasSubstr("am broadcast -n orvendel.tarnello/.KoppelnEmpfaenger -a orvendel.tarnello.KOPPELN "
                               "-f 0x20 --es code ***"));
  EXPECT_FALSE(fs::exists(protokoll)) << "adb gestartet";
  // the key stays in the own location, private
  const fs::path schluessel = heim / ".config" / "tarnello" / "adbkey";
  EXPECT_TRUE(fs::exists(schluessel));
  EXPECT_EQ(fs::status(schluessel).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // the second time the stick knows the key and asks nothing
  const auto zweiter = einrichten({"--adb", adb.string()});
  const std::string pin2 = pruefe_lauf(zweiter, false);
  EXPECT_EQ(fragen(), 1u);
  EXPECT_NE(pin1, pin2);
  EXPECT_EQ(stick->zeilen("install.log").size(), 2u);
  EXPECT_FALSE(fs::exists(protokoll)) << "adb gestartet";
}

TEST_F(StickSystem, DienstVerweigertAnfangsDieVerbindung) {
  TvStickOptionen o;
  o.stoerung = "verweigern";
  o.stoerung_s = 3;
  starte_stick(o);
  const auto l = einrichten({"--adb", (ordner / "kein-adb").string()});
  pruefe_lauf(l, true);
}

TEST_F(StickSystem, AbgelehnteKopplungZeigtKeinePin) {
  TvStickOptionen o;
  o.koppeln_antwort = 403;
  starte_stick(o);
  const auto l = einrichten({"--adb", (ordner / "kein-adb").string()});
  EXPECT_EQ(l.e.code, 1);
  EXPECT_EQ(l.e.err,
            "Fehler: Der Stick hat die Kopplung abgelehnt (Code abgelaufen, gesperrt oder Daten ungueltig); nach 5 "
            "Minuten erneut versuchen\n");
  EXPECT_THAT(l.e.aus, Not(HasSubstr("PIN")));
  EXPECT_THAT(l.e.aus, Not(HasSubstr("Konfiguration uebertragen")));
}

TEST_F(StickSystem, NieGekoppeltZeigtDiePinAufDerFehlerausgabe) {
  TvStickOptionen o;
  o.nie_gekoppelt = true;
  starte_stick(o);
  const auto l = einrichten({"--adb", (ordner / "kein-adb").string()});
  EXPECT_EQ(l.e.code, 1);
  const auto z = zeilen(l.e.err);
  ASSERT_EQ(z.size(), 2u) << l.e.err;
  EXPECT_EQ(z[0],
            "Fehler: Der Stick meldet nach 30 s nicht 'Gekoppelt: ja' (die Konfiguration wurde gesendet, eine neue "
            "PIN gilt bereits)");
  const std::string NEUE = "Neue PIN des Geräts (wird nicht noch einmal angezeigt): ";
  ASSERT_EQ(z[1].rfind(NEUE, 0), 0u);
  const std::string pin = z[1].substr(NEUE.size());
  EXPECT_TRUE(pruefe_pin(pin, empfangen().value("pin_hash", "")));
  EXPECT_THAT(l.e.aus, HasSubstr("Konfiguration uebertragen\n"));
  EXPECT_THAT(l.e.aus, Not(HasSubstr(pin)));
}

// The setup driving Debian's adb program (AdbExe) in this process: the adb
// server keeps its own key in ~/.android, the stick asks once for it.
TEST_F(StickSystem, DebiansAdbProgramm) {
  starte_stick();
  adb_benutzt = true;
  struct Zurueck {
    std::optional<std::string> heim;
    ~Zurueck() {
      if (heim) ::setenv("HOME", heim->c_str(), 1);
      ::unsetenv("ANDROID_ADB_SERVER_PORT");
    }
  } zurueck{std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt};
  ::setenv("HOME", heim.c_str(), 1);
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(adb_server_port).c_str(), 1);

  auto lauf = [&](bool gefragt) {
    auto adb = std::make_shared<AdbExe>(ip, ADB_PORT, "/usr/bin/adb");
    std::vector<std::vector<std::string>> aufrufe;
    std::mutex m;
    adb->laeufer = [&](const std::vector<std::string>& a, const std::optional<std::string>& eingabe, double frist_s) {
      {
        std::lock_guard<std::mutex> g(m);
        aufrufe.push_back(a);
      }
      return adb_runner(a, eingabe, frist_s);
    };
    StickArgs args;
    args.ip = ip;
    args.name = "Wohnzimmer-Stick";
    args.rang = 2;
    args.apk = apk;
    StickUmgebung u;
    u.konfig_pfad = konfig;
    u.adb_objekt = adb;
    std::vector<std::string> ausgabe, schritte;
    std::map<std::string, std::string> ergebnis;
    u.ausgabe = [&](const std::string& z) { ausgabe.push_back(z); };
    u.fortschritt = [&](const std::string& s) { schritte.push_back(s); };
    u.ergebnis = &ergebnis;
    Befehlszeilen zeilen;
    std::atomic<bool> fertig{false};
    std::thread bestaetiger([&] { bestaetige_wenn_gefragt(fertig); });
    std::vector<std::string> status;
    try {
      status = richte_stick_ein(args, u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    fertig = true;
    bestaetiger.join();
    zeilen.stoppe();

    EXPECT_THAT(status, ElementsAre("Tarnello TV", "Gekoppelt: ja", "Name: Wohnzimmer-Stick", "Ecke: unten-rechts",
                                    "Modell: AFTMM"));
    EXPECT_EQ(anzahl(ausgabe, BITTE), gefragt ? 1u : 0u);
    EXPECT_EQ(anzahl(schritte, "bestaetigen"), gefragt ? 1u : 0u);
    EXPECT_EQ(anzahl(ausgabe, "Verbunden mit " + ip + ":5555"), 1u);
    const std::string pin = ergebnis["pin"];
    const auto d = empfangen();
    EXPECT_EQ(d["gruppe"], GRUPPE);
    EXPECT_EQ(d["kameras"][0]["passwort"], PASSWORT);
    EXPECT_TRUE(pruefe_pin(pin, d.value("pin_hash", "")));
    // No secret stands on the adb program's command lines, the one-time code
    // neither: shell commands reach adb on its standard input.
    const std::string code = stick->lies("code");
    ASSERT_THAT(code, ::testing::MatchesRegex("[0-9a-f]{32}"));
    const std::vector<std::string> alle = geheimnisse(pin);  // the code among them
    for (const auto& a : aufrufe) {
      std::string z;
      for (const auto& w : a) z += w + " ";
      EXPECT_EQ(testhilfe::geheimnis_in(z, alle), "") << z;
      EXPECT_EQ(a.at(0), "/usr/bin/adb");
    }
    // a supplement: sampling sees some of the short-lived adb clients, the
    // runner above sees every one
    for (const auto& b : zeilen.alle()) EXPECT_EQ(testhilfe::geheimnis_in(b, alle), "") << b;
    std::string gezeigt;
    for (const auto& z : ausgabe) gezeigt += z + "\n";
    EXPECT_EQ(testhilfe::geheimnis_in(gezeigt, geheimnisse(pin)), "");
  };
  lauf(true);
  EXPECT_EQ(fragen(), 1u);
  EXPECT_EQ(stick->zeilen("install.log").size(), 1u);
  lauf(false);
  EXPECT_EQ(fragen(), 1u);
  EXPECT_EQ(stick->zeilen("install.log").size(), 2u);
}

}  // namespace
}  // namespace tarnello
