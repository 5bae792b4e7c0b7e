// The real setup program over HTTP: it answers on 127.0.0.1 with its token,
// ends after Ctrl+C with 0, and with --leerlauf 1 ends by itself one minute
// after its last request, with its end line and exit code 0. Its warnings go
// to its own log file, and a port it cannot take is named with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/basis/tests/roh_klient.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/konfig.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Uhr = std::chrono::steady_clock;

const std::string PROGRAMM = TARNELLO_BIN "/pc/einrichtung/browser/tarnello-einrichtung";

fs::path log_datei(const fs::path& ordner) { return ordner / "state" / "tarnello" / "einrichtung.txt"; }

std::map<std::string, std::string> eigene_umgebung(const fs::path& ordner) {
  std::map<std::string, std::string> u;
  for (char** e = environ; *e; ++e) {
    const std::string_view s(*e);
    const auto gleich = s.find('=');
    if (gleich != std::string_view::npos) u[std::string(s.substr(0, gleich))] = std::string(s.substr(gleich + 1));
  }
  u["XDG_STATE_HOME"] = (ordner / "state").string();
  return u;
}

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Lauf {
  fs::path ordner;
  std::unique_ptr<testhilfe::Dienst> d;
  int port = 0;
  std::string token;
  // `mit_browser`: the browser opener is a script on PATH that notes its
  // command line and what the file it was given holds.
  // `weitere`: further options; `heim`: a HOME of its own (the ADB key goes there).
  explicit Lauf(const std::string& leerlauf, bool mit_browser = false, std::vector<std::string> weitere = {},
                const std::string& name = "") {
    ordner = fs::path(::testing::TempDir()) / ("einrichtung-" + std::to_string(::getpid()) + "-" + leerlauf +
                                              (mit_browser ? "-browser" : "") + name);
    fs::remove_all(ordner);
    fs::create_directories(ordner / "bin");
    fs::create_directories(ordner / "run");
    fs::permissions(ordner / "run", fs::perms::owner_all);
    std::vector<std::string> args = {PROGRAMM, "--port", "0", "--konfig", (ordner / "konfig.json").string(),
                                     "--leerlauf", leerlauf};
    args.insert(args.end(), weitere.begin(), weitere.end());
    // This process's environment, with the log in a folder of this run
    // rather than in the test environment's home.
    std::map<std::string, std::string> umgebung = eigene_umgebung(ordner);
    fs::create_directories(ordner / "heim");
    umgebung["HOME"] = (ordner / "heim").string();
    if (mit_browser) {
      const fs::path oeffner = ordner / "bin" / "xdg-open";
      std::ofstream(oeffner) << "#!/bin/sh\n"
                             << "cat /proc/$$/cmdline | tr '\\0' ' ' > '" << (ordner / "oeffner-befehl").string()
                             << "'\ncat \"$1\" > '" << (ordner / "oeffner-datei").string() << "'\n";
      fs::permissions(oeffner, fs::perms::owner_all);
      umgebung["PATH"] = (ordner / "bin").string() + ":/usr/bin:/bin";
      umgebung["XDG_RUNTIME_DIR"] = (ordner / "run").string();
    } else {
      args.insert(args.begin() + 1, "--kein-browser");
    }
    d = std::make_unique<testhilfe::Dienst>(args, umgebung, (ordner / "ausgabe.txt").string());
    std::optional<testhilfe::Einrichtungsadresse> adresse;
    testhilfe::warte_bis(
        [&] {
          adresse = testhilfe::einrichtungsadresse(d->ausgabe());
          return adresse || !d->laeuft();
        },
        30.0, 0.05);
    if (adresse) {
      port = adresse->port;
      token = adresse->token;
    }
  }
  ~Lauf() { fs::remove_all(ordner); }
  // A POST of the API, read up to the end of its event stream.
  std::string strom(const std::string& ziel, const std::string& rumpf) {
    test::Klient k(port);
    k.sende("POST " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Tarnello-Token: " +
            token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(rumpf.size()) +
            "\r\n\r\n" + rumpf);
    std::string text;
    const auto bis = Uhr::now() + std::chrono::seconds(120);
    while (text.find("event: ende") == std::string::npos && Uhr::now() < bis) {
      const std::string teil = k.lies_bis("event: ende");
      if (teil.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text += teil;
    }
    return text;
  }
  std::string zustand() {
    test::Klient k(port);
    k.sende("GET /api/zustand HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Tarnello-Token: " +
            token + "\r\n\r\n");
    return k.lies_alles();
  }
};

TEST(EinrichtungProgramm, AntwortetUndEndetNachStrgC) {
  Lauf l("0");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  EXPECT_THAT(l.zustand(), HasSubstr("\"eingerichtet\":false"));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
}

// It holds the token and the passwords typed into the page: a crash writes
// no core file (both limits 0, so no child raises them again).
TEST(EinrichtungProgramm, OhneKerndatei) {
  Lauf l("0");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  std::ifstream f("/proc/" + std::to_string(l.d->pid()) + "/limits");
  const std::string grenzen((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(grenzen, ::testing::ContainsRegex("\nMax core file size +0 +0 "));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
}

// The browser is opened on a private file that forwards to the address with
// the token: the token never stands on the opener's command line, and the
// file is gone when the program ends.
TEST(EinrichtungProgramm, BrowserOhneTokenInDerBefehlszeile) {
  Lauf l("0", true);
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return fs::exists(l.ordner / "oeffner-datei"); }, 30.0, 0.05));
  std::string befehl, datei;
  testhilfe::warte_bis(
      [&] {
        std::ifstream b(l.ordner / "oeffner-befehl"), f(l.ordner / "oeffner-datei");
        befehl.assign(std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
        datei.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return datei.find("</html>") != std::string::npos;
      },
      10.0, 0.05);
  EXPECT_THAT(befehl, HasSubstr((l.ordner / "run").string()));
  EXPECT_THAT(befehl, Not(HasSubstr(l.token)));
  EXPECT_THAT(datei, HasSubstr("#t=" + l.token));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
  std::size_t uebrig = 0;
  for (const auto& e : fs::directory_iterator(l.ordner / "run")) uebrig += e.path().extension() == ".html";
  EXPECT_EQ(uebrig, 0u);
}

std::size_t umleitungen(const fs::path& ordner) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(ordner)) n += e.path().extension() == ".html";
  return n;
}

// The redirect file holds the token: it lasts only until the page's first
// request with it, so not even an end by SIGKILL leaves it behind.
TEST(EinrichtungProgramm, UmleitungWegNachDemErstenSeitenaufruf) {
  Lauf l("0", true);
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return fs::exists(l.ordner / "oeffner-datei"); }, 30.0, 0.05));
  EXPECT_EQ(umleitungen(l.ordner / "run"), 1u);
  // a request without the token is not the page
  test::Klient k(l.port);
  k.sende("GET /api/zustand HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) + "\r\n\r\n");
  EXPECT_THAT(k.lies_alles(), HasSubstr(" 403 "));
  EXPECT_EQ(umleitungen(l.ordner / "run"), 1u);
  EXPECT_THAT(l.zustand(), HasSubstr("HTTP/1.0 200 OK"));
  EXPECT_EQ(umleitungen(l.ordner / "run"), 0u);
  EXPECT_EQ(l.d->beende(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(umleitungen(l.ordner / "run"), 0u);
}

TEST(EinrichtungProgramm, EndetEineMinuteNachDerLetztenAnfrage) {
  Lauf l("1");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  EXPECT_THAT(l.zustand(), HasSubstr("HTTP/1.0 200 OK"));
  const auto letzte = Uhr::now();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return !l.d->laeuft(); }, 120.0, 0.2)) << l.d->ausgabe();
  const double nach_s = std::chrono::duration<double>(Uhr::now() - letzte).count();
  EXPECT_GE(nach_s, 60.0);
  // The process has already ended by itself here, so 0 is not the result of a signal.
  EXPECT_EQ(l.d->beende(), 0);
  EXPECT_THAT(l.d->ausgabe(), HasSubstr("Einrichtung beendet: 1 min ohne geöffnete Oberfläche.\n"));
}

// A folder of its own for a run outside Lauf, removed at the end.
struct Ordner {
  explicit Ordner(const std::string& name)
      : pfad(fs::path(::testing::TempDir()) / ("einrichtung-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(pfad);
    fs::create_directories(pfad / "bin");
    fs::create_directories(pfad / "run");
    fs::permissions(pfad / "run", fs::perms::owner_all);
  }
  ~Ordner() { fs::remove_all(pfad); }
  fs::path pfad;
};

// Its warnings go to einrichtung.txt beside the desktop client's log, not to
// the terminal: a machine without xdg-open is one such warning.
TEST(EinrichtungProgramm, WarnungStehtInDerLogdatei) {
  Ordner o("log");
  auto umgebung = eigene_umgebung(o.pfad);
  umgebung["PATH"] = (o.pfad / "bin").string();  // no xdg-open anywhere
  umgebung["XDG_RUNTIME_DIR"] = (o.pfad / "run").string();
  testhilfe::Dienst d({PROGRAMM, "--port", "0", "--konfig", (o.pfad / "konfig.json").string(), "--leerlauf", "0"},
                      umgebung, (o.pfad / "ausgabe.txt").string());
  std::optional<testhilfe::Einrichtungsadresse> adresse;
  testhilfe::warte_bis(
      [&] {
        adresse = testhilfe::einrichtungsadresse(d.ausgabe());
        return adresse || !d.laeuft();
      },
      30.0, 0.05);
  ASSERT_TRUE(adresse) << d.ausgabe();
  const bool gefunden = testhilfe::warte_bis(
      [&] { return lies(log_datei(o.pfad)).find("Browser nicht geoeffnet (xdg-open fehlt)") != std::string::npos; },
      30.0, 0.05);
  EXPECT_TRUE(gefunden) << "exists: " << fs::exists(log_datei(o.pfad)) << "\n" << lies(log_datei(o.pfad));
  EXPECT_EQ(d.beende(SIGINT), 0) << d.ausgabe();
  const std::string log = lies(log_datei(o.pfad));
  EXPECT_THAT(log, ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                            "tarnello\\.setup Browser nicht"));
  EXPECT_THAT(log, Not(HasSubstr(adresse->token)));
  // the terminal shows what it showed before the log file existed
  EXPECT_THAT(d.ausgabe(), Not(HasSubstr("Browser nicht geoeffnet")));
}

TEST(EinrichtungProgramm, HilfeNenntDieLogdatei) {
  Ordner o("hilfe");
  const auto h = testhilfe::fuehre_aus(PROGRAMM, {"--help"}, eigene_umgebung(o.pfad));
  EXPECT_EQ(h.code, 0) << h.err;
  EXPECT_THAT(h.aus, HasSubstr("--leerlauf"));
  EXPECT_THAT(h.aus, HasSubstr(log_datei(o.pfad).string()));
  EXPECT_EQ(h.err, "");
  EXPECT_FALSE(fs::exists(log_datei(o.pfad))) << "the help starts nothing";
}

// A port that another program holds: the terminal and the log say so, not
// only the kind of failure.
TEST(EinrichtungProgramm, BelegterPortNenntDenGrund) {
  Ordner o("belegt");
  const int halter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(halter, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(halter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(halter, 4), 0);
  socklen_t laenge = sizeof a;
  ASSERT_EQ(::getsockname(halter, reinterpret_cast<sockaddr*>(&a), &laenge), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const auto r = testhilfe::fuehre_aus(PROGRAMM,
                                       {"--kein-browser", "--port", port, "--konfig",
                                        (o.pfad / "konfig.json").string(), "--leerlauf", "0"},
                                       eigene_umgebung(o.pfad));
  ::close(halter);
  EXPECT_EQ(r.code, 1) << r.aus << r.err;
  const std::string grund = "Port " + port + " ist bereits belegt";
  EXPECT_THAT(r.err, HasSubstr(grund));
  EXPECT_THAT(lies(log_datei(o.pfad)), HasSubstr(grund));
}

// The package the household gives with --apk is checked at the start: a
// missing or empty file is refused before the server starts.
TEST(EinrichtungProgramm, ApkWirdBeimStartGeprueft) {
  Ordner o("apk-pruefung");
  std::ofstream(o.pfad / "leer.apk").close();
  for (const fs::path& apk : {o.pfad / "fehlt.apk", o.pfad / "leer.apk", o.pfad}) {
    const auto r = testhilfe::fuehre_aus(PROGRAMM,
                                         {"--kein-browser", "--port", "0", "--konfig", (o.pfad / "konfig.json").string(),
                                          "--leerlauf", "0", "--apk", apk.string()},
                                         eigene_umgebung(o.pfad));
    EXPECT_EQ(r.code, 2) << apk << r.aus << r.err;
    EXPECT_THAT(r.err, HasSubstr("--apk: Die Datei " + apk.string() + " fehlt, ist leer oder nicht lesbar")) << r.err;
    EXPECT_THAT(r.aus, Not(HasSubstr("Einrichtung: http")));
  }
  const auto h = testhilfe::fuehre_aus(PROGRAMM, {"--help"}, eigene_umgebung(o.pfad));
  EXPECT_THAT(h.aus, HasSubstr("--apk PFAD"));
  EXPECT_THAT(h.aus, HasSubstr("Paketdatei der Fernseh-App"));
}

// The client program to start after a PC setup is checked at the start, not
// after the household has set up the PC; the help names the built one.
TEST(EinrichtungProgramm, KlientWirdBeimStartGeprueft) {
  Ordner o("klient-pruefung");
  for (const fs::path& klient : {o.pfad / "fehlt", o.pfad}) {
    const auto r = testhilfe::fuehre_aus(PROGRAMM,
                                         {"--kein-browser", "--port", "0", "--konfig", (o.pfad / "konfig.json").string(),
                                          "--leerlauf", "0", "--klient", klient.string()},
                                         eigene_umgebung(o.pfad));
    EXPECT_EQ(r.code, 2) << klient << r.aus << r.err;
    EXPECT_THAT(r.err, HasSubstr("--klient: Die Datei " + klient.string() + " fehlt oder ist kein Programm")) << r.err;
    EXPECT_THAT(r.aus, Not(HasSubstr("Einrichtung: http")));
  }
  const auto h = testhilfe::fuehre_aus(PROGRAMM, {"--help"}, eigene_umgebung(o.pfad));
  EXPECT_THAT(h.aus, HasSubstr("--klient PFAD"));
  EXPECT_THAT(h.aus, HasSubstr(TARNELLO_BIN "/pc/desktop/tarnello_desktop"));
}

// Without a package the TV screen hears so before any search; with one it
// does not. (The development tree has no TV app build here.)
TEST(EinrichtungProgramm, OhnePaketSagtDerZustandEsVorDerSuche) {
  // haus_geraete_test puts a stand-in there for a while: both hold the device ports' lock
  if (fs::exists(TARNELLO_QUELLE "/android/app/build/outputs/apk/debug/app-debug.apk"))
    GTEST_SKIP() << "the TV app is built in this tree";
  {
    Lauf l("0", false, {}, "-ohne-apk");
    ASSERT_GT(l.port, 0) << l.d->ausgabe();
    EXPECT_THAT(l.zustand(), HasSubstr("\"tv_app_vorhanden\":false"));
    EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
  }
  Ordner o("mit-apk");
  std::ofstream(o.pfad / "app.apk") << "PK-app";
  Lauf l("0", false, {"--apk", (o.pfad / "app.apk").string()}, "-mit-apk");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  EXPECT_THAT(l.zustand(), HasSubstr("\"tv_app_vorhanden\":true"));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
}

// The package given with --apk is the one that reaches the stick: the stick
// double (on a loopback address of this test's own, with the stick's fixed
// ports) notes the size and hash of every installed package.
TEST(EinrichtungProgramm, GegebenesPaketKommtAufDenStick) {
  testhilfe::SchluesselbundSperre sperre;
  const std::string gruppe = "6a0ffee15badd00d0123456789abcdef5c0ffee15badd00d0123456789abcdef";
  const std::string passwort = "Flur-Kamera!pw-4410";
  std::map<std::string, std::optional<std::string>> gemerkt;
  for (const std::string n : {"gruppe", "kamera:flur-apk", "pin_hash"}) gemerkt[n] = hole_geheimnis(n);
  struct Zurueck {
    std::map<std::string, std::optional<std::string>>& g;
    ~Zurueck() {
      for (const auto& [n, w] : g) try {
          if (w) setze_geheimnis(n, *w); else loesche_geheimnis(n);
        } catch (...) {
        }
    }
  } zurueck{gemerkt};
  setze_geheimnis("gruppe", gruppe);
  setze_geheimnis("kamera:flur-apk", passwort);

  Ordner o("apk-stick");
  std::string inhalt = "PK\x03\x04";
  for (int i = 0; inhalt.size() < 70 * 1024; ++i) inhalt += static_cast<char>(i * 131 % 251);
  std::ofstream(o.pfad / "eigene.apk", std::ios::binary) << inhalt;
  const std::string ip = "127.61." + std::to_string(::getpid() % 200) + ".7";
  testhilfe::TvStickOptionen so;
  so.adresse = ip;
  so.port = 5555;
  so.http_port = 8765;
  so.bestaetigung = "sofort";
  testhilfe::TvStick stick((o.pfad / "stick").string(), so);

  Lauf l("0", false, {"--apk", (o.pfad / "eigene.apk").string()}, "-apk-stick");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  Konfig k;
  k.geraet_id = "pc-apk-test";
  k.name = "Arbeitszimmer";
  k.rang = 1;
  Kamera c;
  c.id = "flur-apk";
  c.name = "Flur";
  c.ip = "10.9.8.7";
  c.port = 2020;
  c.pfad = "/onvif/device_service";
  c.benutzer = "admin";
  c.stream_uri = "rtsp://10.9.8.7:554/stream1";
  k.kameras.push_back(c);
  k.speichere(l.ordner / "konfig.json");

  const std::string text = l.strom("/api/geraet/installieren", R"({"ip":")" + ip + R"(","name":"Flur-TV","rang":3})");
  EXPECT_THAT(text, HasSubstr("\"schritt\":\"fertig\"")) << text;
  const auto installiert = stick.zeilen("install.log");
  ASSERT_EQ(installiert.size(), 1u) << text;
  EXPECT_THAT(installiert[0], HasSubstr(" " + std::to_string(inhalt.size()) + " ")) << "the given file, whole";
  EXPECT_THAT(text, Not(HasSubstr(passwort)));
  EXPECT_THAT(text, Not(HasSubstr(gruppe)));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
}

}  // namespace
}  // namespace tarnello
