// ADB against the TV stick double: Debian's adb client proves the double
// speaks real ADB (and that key files cross between it and us); then our own
// client and AdbExe (driving Debian's adb) connect, wait for the user, push,
// install and run shell commands against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/basis/krypto.h"
#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/warten.h"
#include "einrichtung/werkzeuge/adb.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::TvStick;
using testhilfe::TvStickOptionen;
using testhilfe::warte_bis;
using ::testing::HasSubstr;
using ::testing::Not;

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TvStickOptionen optionen(const std::function<void(TvStickOptionen&)>& setze) {
  TvStickOptionen o;
  setze(o);
  return o;
}

std::size_t zaehle(const std::vector<std::string>& z, const std::string& was) {
  return static_cast<std::size_t>(std::count(z.begin(), z.end(), was));
}

// A test home (our key, adb's ~/.android) and an adb server of its own on a
// port of its own, ended with the test.
class StickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/adb_stick_XXXXXX";
    heim_ = ::mkdtemp(muster);
    alt_heim_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", heim_.c_str(), 1);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(testhilfe::freier_port(SOCK_STREAM)).c_str(), 1);
    paket_ = (heim_ / "app.apk").string();
    std::mt19937 zufall(7);
    std::string inhalt(300 * 1024 + 17, '\0');
    for (auto& c : inhalt) c = static_cast<char>(zufall());
    std::ofstream(paket_, std::ios::binary) << inhalt;
    paket_sha_ = hex(sha256(inhalt));
  }
  void TearDown() override {
    fuehre_programm_aus({"adb", "kill-server"}, 30);
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    ::setenv("HOME", alt_heim_.c_str(), 1);
    fs::remove_all(heim_);
  }
  std::unique_ptr<TvStick> stick(TvStickOptionen o = {}) {
    return std::make_unique<TvStick>((heim_ / ("stick" + std::to_string(++sticks_))).string(), o);
  }
  AdbLauf adb(const std::string& ziel, std::vector<std::string> args) {
    args.insert(args.begin(), {"adb", "-s", ziel});
    return fuehre_programm_aus(args, 60);
  }
  // Debian's adb until the stick lets it in (the user confirms once asked).
  void adb_verbinde(TvStick& s) {
    const std::string ziel = "127.0.0.1:" + std::to_string(s.port());
    ASSERT_TRUE(warte_bis(
        [&] {
          fuehre_programm_aus({"adb", "connect", ziel}, 30);
          if (zaehle(s.zeilen("ereignisse.log"), "frage") > 0) s.bestaetige();
          return adb(ziel, {"get-state"}).ausgabe == "device\n";
        },
        60, 0.2));
  }

  fs::path heim_;
  std::string alt_heim_, paket_, paket_sha_;
  int sticks_ = 0;
};

TEST_F(StickTest, DebiansAdbSprichtMitDemDouble) {
  auto s = stick();
  const std::string ziel = "127.0.0.1:" + std::to_string(s->port());
  adb_verbinde(*s);
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "frage"), 1u);
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "bestaetigt"), 1u);

  AdbLauf l = adb(ziel, {"shell", "echo", "hallo", "welt"});
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.ausgabe, "hallo welt\n");

  l = adb(ziel, {"push", paket_, "/data/local/tmp/probe.bin"});
  EXPECT_EQ(l.code, 0) << l.ausgabe;
  EXPECT_THAT(s->zeilen("push.log"),
              ::testing::Contains("/data/local/tmp/probe.bin 100644 " + std::to_string(fs::file_size(paket_)) + " " +
                                  paket_sha_));

  l = adb(ziel, {"install", "-r", paket_});
  EXPECT_EQ(l.code, 0) << l.ausgabe;
  EXPECT_THAT(l.ausgabe, HasSubstr("Success"));
  EXPECT_THAT(s->zeilen("install.log"),
              ::testing::Contains("/data/local/tmp/app.apk " + std::to_string(fs::file_size(paket_)) + " " + paket_sha_));

  // A new server with the same key: the stick now checks its signature and trusts it.
  fuehre_programm_aus({"adb", "kill-server"}, 30);
  adb_verbinde(*s);
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "frage"), 1u);
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "verbunden"), 2u);

  // adb's own public file holds the same Android key text that we derive from its private key.
  const std::string adb_pub = lies(heim_ / ".android/adbkey.pub");
  const std::string unser_pub = AdbSchluessel::lade((heim_ / ".android/adbkey").string())->oeffentlich();
  ASSERT_NE(adb_pub.find(' '), std::string::npos);
  EXPECT_EQ(adb_pub.substr(0, adb_pub.find(' ')), unser_pub.substr(0, unser_pub.find(' ')));

  // Our client takes the standard tool's key (the stick trusts it already): no question.
  Adb unser("127.0.0.1", s->port());
  int gefragt = 0;
  unser.verbinde([&] { ++gefragt; }, 5);
  EXPECT_EQ(gefragt, 0);
  EXPECT_EQ(unser.shell("echo eigen"), "eigen\n");
  EXPECT_FALSE(fs::exists(eigener_schluessel_pfad()));
}

TEST_F(StickTest, DebiansAdbNimmtUnserenSchluessel) {
  // Our key at the standard tool's place: adb reads it, the stick (which
  // trusts only our .pub) accepts adb's signatures made with it.
  const std::string pfad = (heim_ / ".android" / "adbkey").string();
  stelle_schluessel_bereit(pfad);
  auto s = stick(optionen([&](auto& o) {
    o.vertraut = {lies(pfad + ".pub")};
    o.bestaetigung = "nie";
  }));
  const std::string ziel = "127.0.0.1:" + std::to_string(s->port());
  fuehre_programm_aus({"adb", "connect", ziel}, 30);
  EXPECT_TRUE(warte_bis([&] { return adb(ziel, {"get-state"}).ausgabe == "device\n"; }, 30, 0.2));
  EXPECT_EQ(adb(ziel, {"shell", "echo", "ok"}).ausgabe, "ok\n");
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "frage"), 0u);
}

TEST_F(StickTest, UnserClientVerbindetBestaetigtInstalliert) {
  auto s = stick();
  Adb a("127.0.0.1", s->port());
  int gefragt = 0;
  a.verbinde(
      [&] {
        ++gefragt;
        s->bestaetige();
      },
      30);
  EXPECT_EQ(gefragt, 1);
  EXPECT_EQ(a.aktiv(), Adb::Aktiv::selbst);
  EXPECT_TRUE(fs::exists(eigener_schluessel_pfad()));
  EXPECT_EQ(a.shell("echo hallo"), "hallo\n");
  EXPECT_EQ(a.modell(), "AFTMM");
  EXPECT_EQ(a.getprop("ro.gibt.es.nicht"), "");

  a.installiere(paket_);
  const std::string groesse = std::to_string(fs::file_size(paket_));
  EXPECT_EQ(s->zeilen("push.log"),
            (std::vector<std::string>{std::string(GERAET_APK) + " 100644 " + groesse + " " + paket_sha_}));
  EXPECT_EQ(s->zeilen("install.log"),
            (std::vector<std::string>{std::string(GERAET_APK) + " " + groesse + " " + paket_sha_}));

  const std::string code = hex(zufall_bytes(16));
  const std::string aus = a.shell("am broadcast -n orvendel.tarnello/.KoppelnEmpfaenger -a orvendel.tarnello.KOPPELN "
                                  "-f 0x20 --es code " + code);
  EXPECT_THAT(aus, HasSubstr("Broadcast completed: result=1"));
  EXPECT_EQ(s->lies("code"), code);
  a.schliesse();

  const auto befehle = s->zeilen("shell.log");
  EXPECT_THAT(befehle, ::testing::IsSupersetOf({std::string("pm install -r ") + GERAET_APK,
                                                std::string("rm -f ") + GERAET_APK}));
  // The code reaches the stick only inside the ADB command; no log holds it.
  for (const char* datei : {"shell.log", "ereignisse.log", "stick.out", "push.log"})
    EXPECT_THAT(s->lies(datei), Not(HasSubstr(code))) << datei;

  // Second time: the key is trusted, nothing is asked.
  Adb b("127.0.0.1", s->port());
  gefragt = 0;
  b.verbinde([&] { ++gefragt; }, 30);
  EXPECT_EQ(gefragt, 0);
  EXPECT_EQ(b.shell("echo wieder"), "wieder\n");
  EXPECT_EQ(zaehle(s->zeilen("ereignisse.log"), "frage"), 1u);
}

TEST_F(StickTest, WiederholteFrageRuftDenRueckrufEinmal) {
  auto s = stick(optionen([](auto& o) { o.frage_wiederholen_s = 0.2; }));
  std::atomic<bool> fertig{false};
  std::thread nutzer([&] {
    // The user confirms only after the stick has asked three times.
    warte_bis([&] { return fertig || zaehle(s->zeilen("ereignisse.log"), "frage") >= 3; }, 60, 0.02);
    s->bestaetige();
  });
  Adb a("127.0.0.1", s->port());
  int gefragt = 0;
  EXPECT_NO_THROW(a.verbinde([&] { ++gefragt; }, 60));
  fertig = true;
  nutzer.join();
  EXPECT_EQ(gefragt, 1);
  EXPECT_GE(zaehle(s->zeilen("ereignisse.log"), "frage"), 3u);
}

class ZaehlZugang : public AdbZugang {
 public:
  void verbinde(const Bestaetigung&, double) override { ++verbunden; }
  std::string shell(const std::string&, double, double) override { return ""; }
  void installiere(const std::string&) override {}
  void schliesse() override {}
  int verbunden = 0;
};

TEST_F(StickTest, AblehnungZeitUndUnerreichbarkeit) {
  {
    // Never confirmed: the time is up, and no fallback is tried.
    auto s = stick(optionen([](auto& o) { o.bestaetigung = "nie"; }));
    auto z = std::make_shared<ZaehlZugang>();
    Adb a("127.0.0.1", s->port(), std::nullopt, z);
    int gefragt = 0;
    try {
      a.verbinde([&] { ++gefragt; }, 1);
      FAIL();
    } catch (const VerbindungsFehler&) {
      FAIL() << "kein Verbindungsfehler erwartet";
    } catch (const AdbFehler& e) {
      EXPECT_STREQ(e.what(), "Keine Bestaetigung am Fernseher innerhalb von 1 s");
    }
    EXPECT_EQ(gefragt, 1);
    EXPECT_EQ(z->verbunden, 0);
  }
  {
    // A stick that trusts another key checks our signature, refuses it and asks.
    auto anderer = AdbSchluessel::erzeuge();
    auto s = stick(optionen([&](auto& o) {
      o.vertraut = {anderer->oeffentlich()};
      o.bestaetigung = "nie";
    }));
    Adb a("127.0.0.1", s->port());
    int gefragt = 0;
    EXPECT_THROW(a.verbinde([&] { ++gefragt; }, 1), AdbFehler);
    EXPECT_EQ(gefragt, 1);
    const auto ereignisse = s->zeilen("ereignisse.log");
    ASSERT_GE(ereignisse.size(), 2u);
    EXPECT_EQ(ereignisse[0], "signatur-falsch");
    EXPECT_EQ(ereignisse[1], "frage");
  }
  {
    auto s = stick(optionen([](auto& o) { o.bestaetigung = "ablehnen"; }));
    Adb a("127.0.0.1", s->port());
    try {
      a.verbinde({}, 10);
      FAIL();
    } catch (const VerbindungsFehler& e) {
      EXPECT_STREQ(e.what(), "ADB-Schluessel nicht nutzbar");
    }
  }
  {
    // Nobody listens: the fallback takes over.
    const int port = testhilfe::freier_port(SOCK_STREAM);
    auto z = std::make_shared<ZaehlZugang>();
    Adb a("127.0.0.1", port, std::nullopt, z);
    a.verbinde({}, 10);
    EXPECT_EQ(z->verbunden, 1);
    EXPECT_EQ(a.aktiv(), Adb::Aktiv::fallback);
    Adb ohne("127.0.0.1", port);
    try {
      ohne.verbinde({}, 10);
      FAIL();
    } catch (const VerbindungsFehler& e) {
      EXPECT_EQ(e.what(), "Verbindung zu 127.0.0.1:" + std::to_string(port) + " fehlgeschlagen (AdbSocketFehler)");
    }
  }
}

TEST_F(StickTest, KleineNutzlastUndAbgelehnteInstallation) {
  // An old stick with 4 KiB messages and a package it refuses.
  auto s = stick(optionen([](auto& o) {
    o.bestaetigung = "sofort";
    o.install_antwort = "Failure [INSTALL_FAILED_OLDER_SDK]";
    o.max_daten = 4096;
  }));
  Adb a("127.0.0.1", s->port());
  a.verbinde({}, 10);
  try {
    a.installiere(paket_);
    FAIL();
  } catch (const AdbFehler& e) {
    EXPECT_STREQ(e.what(), "Installation fehlgeschlagen: Failure [INSTALL_FAILED_OLDER_SDK]");
  }
  EXPECT_EQ(s->zeilen("push.log"), (std::vector<std::string>{std::string(GERAET_APK) + " 100644 " +
                                                             std::to_string(fs::file_size(paket_)) + " " + paket_sha_}));
  EXPECT_THAT(s->zeilen("shell.log"), ::testing::Contains(std::string("rm -f ") + GERAET_APK));
  EXPECT_TRUE(s->zeilen("install.log").empty());
}

TEST_F(StickTest, BroadcastAntwortenDesDoubles) {
  const std::string gut = "0123456789abcdef0123456789ABCDEF";
  const struct {
    const char* name;
    std::string ergebnis, antwort, code, erwartet;
  } faelle[] = {
      {"gueltiger Code", "", "", gut, "Broadcast completed: result=1"},
      {"kurzer Code", "", "", gut.substr(1), "Broadcast completed: result=0"},
      {"anderes Ergebnis", "-1", "", gut, "Broadcast completed: result=-1"},
      {"eigene Antwort", "", "Error: Bad component name", gut, "Error: Bad component name\n"},
  };
  for (const auto& f : faelle) {
    auto s = stick(optionen([&](auto& o) {
      o.bestaetigung = "sofort";
      o.broadcast_ergebnis = f.ergebnis;
      o.broadcast_antwort = f.antwort;
    }));
    Adb a("127.0.0.1", s->port());
    a.verbinde({}, 10);
    const std::string aus = a.shell("am broadcast -n orvendel.tarnello/.KoppelnEmpfaenger -f 0x20 --es code " + f.code);
    if (f.antwort.empty())
      EXPECT_THAT(aus, HasSubstr(f.erwartet)) << f.name;
    else
      EXPECT_EQ(aus, f.erwartet) << f.name;
    EXPECT_EQ(s->lies("code"), f.code) << f.name;
    EXPECT_THAT(s->lies("shell.log"), HasSubstr("--es code ***")) << f.name;
  }
}

TEST_F(StickTest, AdbExeMitDebiansAdb) {
  auto s = stick();
  AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
  int gefragt = 0;
  e.verbinde(
      [&] {
        ++gefragt;
        s->bestaetige();
      },
      60);
  EXPECT_EQ(gefragt, 1);
  // The command reaches the stick's shell as it was written, quotes and all.
  EXPECT_EQ(e.shell("echo 'hallo  welt'"), "hallo  welt\n");
  EXPECT_EQ(e.modell(), "AFTMM");
  e.installiere(paket_);
  EXPECT_THAT(s->zeilen("install.log"),
              ::testing::Contains("/data/local/tmp/app.apk " + std::to_string(fs::file_size(paket_)) + " " + paket_sha_));
  // Connected already: no question the second time.
  AdbExe wieder("127.0.0.1", s->port());
  gefragt = 0;
  wieder.verbinde([&] { ++gefragt; }, 10);
  EXPECT_EQ(gefragt, 0);

  // Adb falls back to it when its own connection cannot be set up (here: a
  // key file that cannot be made), and the stick install still works.
  std::ofstream(heim_ / "keinordner") << "x";
  Adb mit_fallback("127.0.0.1", s->port(), (heim_ / "keinordner" / "adbkey").string(),
                   std::make_shared<AdbExe>("127.0.0.1", s->port()));
  mit_fallback.verbinde({}, 10);
  EXPECT_EQ(mit_fallback.aktiv(), Adb::Aktiv::fallback);
  EXPECT_EQ(mit_fallback.shell("echo ueber exe"), "ueber exe\n");
}

// ---------------------------------------------- adb servers seen in /proc

// Processes (not yet ended) whose environment holds `eintrag` ("NAME=wert").
std::vector<pid_t> prozesse_mit(const std::string& eintrag) {
  std::vector<pid_t> pids;
  std::error_code f;
  for (const auto& e : fs::directory_iterator("/proc", f)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = lies(e.path() / "stat");
    const auto zu = stat.rfind(')');
    if (zu == std::string::npos || zu + 2 >= stat.size() || stat[zu + 2] == 'Z') continue;
    const std::string umgebung = lies(e.path() / "environ");
    std::size_t anfang = 0;
    while (anfang < umgebung.size()) {
      const std::size_t ende = std::min(umgebung.find('\0', anfang), umgebung.size());
      if (umgebung.compare(anfang, ende - anfang, eintrag) == 0) {
        pids.push_back(static_cast<pid_t>(std::stol(n)));
        break;
      }
      anfang = ende + 1;
    }
  }
  return pids;
}

// A listening TCP socket of this network namespace: the address as the kernel
// writes it ("0100007F" is 127.0.0.1), the port, the socket's inode.
struct Lauscher {
  std::string adresse;
  int port = 0;
  std::string inode;
};

std::vector<Lauscher> lauschende() {
  std::vector<Lauscher> l;
  for (const char* datei : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream s(lies(datei));
    std::string zeile;
    std::getline(s, zeile);  // the head
    while (std::getline(s, zeile)) {
      std::istringstream w(zeile);
      std::string nr, lokal, fern, zustand, warteschlangen, zeitgeber, neu, uid, frist, inode;
      w >> nr >> lokal >> fern >> zustand >> warteschlangen >> zeitgeber >> neu >> uid >> frist >> inode;
      const auto dp = lokal.find(':');
      if (zustand != "0A" || dp == std::string::npos) continue;
      l.push_back({lokal.substr(0, dp), std::stoi(lokal.substr(dp + 1), nullptr, 16), inode});
    }
  }
  return l;
}

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code f;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", f)) {
    const std::string ziel = fs::read_symlink(e.path(), f).string();
    if (ziel.rfind("socket:[", 0) == 0) inodes.insert(ziel.substr(8, ziel.size() - 9));
  }
  return inodes;
}

// Ports and addresses that a process listens on, as "adresse:port".
std::set<std::string> lauscht(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  std::set<std::string> r;
  for (const auto& l : lauschende())
    if (inodes.count(l.inode)) r.insert(l.adresse + ":" + std::to_string(l.port));
  return r;
}

std::optional<pid_t> lauscher_auf(int port, const std::vector<pid_t>& kandidaten) {
  for (const auto& l : lauschende()) {
    if (l.port != port) continue;
    for (pid_t p : kandidaten)
      if (socket_inodes(p).count(l.inode)) return p;
  }
  return std::nullopt;
}

std::vector<pid_t> alle_prozesse() {
  std::vector<pid_t> pids;
  std::error_code f;
  for (const auto& e : fs::directory_iterator("/proc", f)) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(n));
  }
  return pids;
}

// Debian's adb server outlives the adb command that started it and keeps
// reconnecting to the stick (a stick that drops the key is asked again about
// four times a second). AdbExe runs a server of its own on a loopback port of
// its own and ends it with the operation: after a failed connect, after
// schliesse, in its destructor; a server the user runs on 5037 stays alone.
// The test's runner marks every adb process started through it by an
// environment variable (the server inherits it from the adb command).
TEST_F(StickTest, AdbExeBeendetSeinenEigenenServer) {
  ::unsetenv("ANDROID_ADB_SERVER_PORT");  // as for a user: the standard port 5037
  const std::string marke = "TARNELLO_ADB_TEST=" + hex(zufall_bytes(8));
  std::vector<std::vector<std::string>> aufrufe;
  const auto markiert = [&](AdbExe& e) {
    e.laeufer = [&aufrufe, marke](const std::vector<std::string>& a, const std::optional<std::string>& eingabe,
                                  double frist_s) {
      aufrufe.push_back(a);
      std::vector<std::string> mit = {"/usr/bin/env", marke};
      mit.insert(mit.end(), a.begin(), a.end());
      return fuehre_programm_aus(mit, frist_s, eingabe);
    };
  };
  const auto keiner_mehr = [&] { return warte_bis([&] { return prozesse_mit(marke).empty(); }, 20, 0.05); };
  // Events of the stick that come with a new connection of adb's server.
  const auto verbindungen = [](const TvStick& s) {
    return zaehle(s.zeilen("ereignisse.log"), "frage") + zaehle(s.zeilen("ereignisse.log"), "verbunden");
  };

  {
    SCOPED_TRACE("abgelehnt: verbinde scheitert");
    auto s = stick(optionen([](auto& o) { o.bestaetigung = "ablehnen"; }));
    AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
    markiert(e);
    EXPECT_THROW(e.verbinde({}, 4), AdbFehler);
    EXPECT_TRUE(keiner_mehr()) << "adb-Server laeuft weiter: " << prozesse_mit(marke).size();
    const std::size_t vorher = verbindungen(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(verbindungen(*s), vorher) << "Verbindungen nach dem Ende";
    EXPECT_FALSE(lauscher_auf(5037, alle_prozesse()).has_value());
  }
  // The user's own server on the standard port, started before.
  ASSERT_EQ(fuehre_programm_aus({"adb", "-P", "5037", "start-server"}, 30).code, 0);
  const std::optional<pid_t> nutzer = lauscher_auf(5037, alle_prozesse());
  ASSERT_TRUE(nutzer.has_value());
  {
    SCOPED_TRACE("verbunden, dann schliesse");
    aufrufe.clear();
    auto s = stick(optionen([](auto& o) { o.bestaetigung = "sofort"; }));
    AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
    markiert(e);
    e.verbinde({}, 30);
    EXPECT_EQ(e.shell("echo da"), "da\n");
    // our server listens on loopback only, on a port of its own
    const auto unsere = prozesse_mit(marke);
    ASSERT_EQ(unsere.size(), 1u);
    const auto adressen = lauscht(unsere[0]);
    ASSERT_EQ(adressen.size(), 1u);
    EXPECT_EQ(adressen.begin()->substr(0, 9), "0100007F:");
    EXPECT_NE(*adressen.begin(), "0100007F:5037");
    EXPECT_EQ(lauscher_auf(5037, alle_prozesse()), nutzer);
    ASSERT_FALSE(aufrufe.empty());
    for (const auto& a : aufrufe) {
      ASSERT_GE(a.size(), 3u);
      EXPECT_EQ(a[1], "-P");
      EXPECT_EQ("0100007F:" + a[2], *adressen.begin());
    }
    e.schliesse();
    EXPECT_TRUE(keiner_mehr()) << "adb-Server laeuft weiter";
    EXPECT_TRUE(warte_bis([&] { return s->zeilen("ereignisse.log").back() == "getrennt"; }, 20, 0.05));
    const std::size_t vorher = verbindungen(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(verbindungen(*s), vorher);
    // the user's server is still there and never heard of the stick
    EXPECT_EQ(::kill(*nutzer, 0), 0);
    EXPECT_EQ(lauscher_auf(5037, alle_prozesse()), nutzer);
    EXPECT_THAT(fuehre_programm_aus({"adb", "-P", "5037", "devices"}, 30).ausgabe,
                Not(HasSubstr(std::to_string(s->port()))));
  }
  {
    SCOPED_TRACE("verbunden, dann zerstoert");
    auto s = stick(optionen([](auto& o) { o.bestaetigung = "sofort"; }));
    {
      AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
      markiert(e);
      e.verbinde({}, 30);
      EXPECT_EQ(prozesse_mit(marke).size(), 1u);
    }
    EXPECT_TRUE(keiner_mehr()) << "adb-Server laeuft weiter";
    EXPECT_EQ(lauscher_auf(5037, alle_prozesse()), nutzer);
  }
  fuehre_programm_aus({"adb", "-P", "5037", "kill-server"}, 30);
}

// AdbExe's shell commands reach Debian's adb on its standard input, so the
// one-time code stands in no local command line, with either shell protocol:
// the old one (whose exit code is always 0 and which cannot pass on the end of
// standard input) and shell_v2 (which passes on the command's exit status).
TEST_F(StickTest, AdbExeCodeNurAufDerStandardeingabe) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "shell_v2" : "altes Protokoll");
    auto s = stick(optionen([&](auto& o) {
      o.bestaetigung = "sofort";
      o.shell_v2 = v2;
    }));
    const std::string ziel = "127.0.0.1:" + std::to_string(s->port());
    // the runner's records outlive the AdbExe, whose destructor still runs it
    std::mutex m;
    std::vector<std::vector<std::string>> aufrufe;
    std::vector<std::optional<std::string>> eingaben;
    AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
    e.laeufer = [&](const std::vector<std::string>& a, const std::optional<std::string>& eingabe, double frist_s) {
      {
        std::lock_guard<std::mutex> g(m);
        aufrufe.push_back(a);
        eingaben.push_back(eingabe);
      }
      return fuehre_programm_aus(a, frist_s, eingabe);
    };
    e.verbinde({}, 30);
    // AdbExe's own server, the one connected to the stick
    ASSERT_GE(aufrufe.at(0).size(), 3u);
    const std::string server_port = aufrufe[0][2];
    EXPECT_EQ(fuehre_programm_aus({"adb", "-P", server_port, "-s", ziel, "features"}, 30).ausgabe,
              v2 ? "shell_v2\n" : "");

    testhilfe::Befehlszeilen zeilen;
    const std::string code = hex(zufall_bytes(16));
    const std::string aus =
        e.shell("am broadcast -n orvendel.tarnello/.KoppelnEmpfaenger -a orvendel.tarnello.KOPPELN -f 0x20 --es code " +
                code);
    zeilen.stoppe();
    EXPECT_THAT(aus, HasSubstr("Broadcast completed: result=1"));
    EXPECT_EQ(s->lies("code"), code);

    // output and status come back as before
    EXPECT_EQ(e.shell("echo 'hallo  welt'"), "hallo  welt\n");
    EXPECT_EQ(e.getprop("ro.product.model"), "AFTMM");
    if (v2) {
      try {
        e.shell("gibtsnicht x");
        ADD_FAILURE() << "Exit-Status 127 nicht gemeldet";
      } catch (const AdbFehler& f) {
        EXPECT_STREQ(f.what(), "adb shell fehlgeschlagen");
      }
    } else {
      EXPECT_EQ(e.shell("gibtsnicht x"), "/system/bin/sh: gibtsnicht: not found\n");
    }
    // adb itself failing (no such device) is still a failure
    AdbExe weg("127.0.0.1", testhilfe::freier_port(SOCK_STREAM), standard_adb_programm());
    EXPECT_THROW(weg.shell("echo x"), AdbFehler);

    std::lock_guard<std::mutex> g(m);
    std::size_t shells = 0;
    for (std::size_t i = 0; i < aufrufe.size(); ++i) {
      std::string z;
      for (const auto& w : aufrufe[i]) z += w + " ";
      EXPECT_THAT(z, Not(HasSubstr(code))) << z;
      if (aufrufe[i].size() > 5 && aufrufe[i][5] == "shell") {
        ++shells;
        EXPECT_EQ(aufrufe[i], (std::vector<std::string>{standard_adb_programm(), "-P", server_port, "-s", ziel, "shell",
                                                        ADB_SHELL_LESER}));
        EXPECT_TRUE(eingaben[i].has_value());
      } else {
        EXPECT_EQ(eingaben[i], std::nullopt) << z;  // connect, get-state: nothing on standard input
      }
    }
    EXPECT_EQ(shells, 4u);
    // best effort: whatever the sampling caught of the adb client and server
    EXPECT_FALSE(zeilen.alle().empty());
    for (const auto& b : zeilen.alle()) EXPECT_THAT(b, Not(HasSubstr(code))) << b;
    for (const char* datei : {"shell.log", "ereignisse.log", "stick.out"})
      EXPECT_THAT(s->lies(datei), Not(HasSubstr(code))) << datei;
    fuehre_programm_aus({"adb", "-P", server_port, "disconnect", ziel}, 30);
  }
}

}  // namespace
}  // namespace tarnello
