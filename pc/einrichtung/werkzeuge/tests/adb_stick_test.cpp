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
#include <thread>

#include <arpa/inet.h>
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
    AdbExe e("127.0.0.1", s->port(), standard_adb_programm());
    std::mutex m;
    std::vector<std::vector<std::string>> aufrufe;
    std::vector<std::optional<std::string>> eingaben;
    e.laeufer = [&](const std::vector<std::string>& a, const std::optional<std::string>& eingabe, double frist_s) {
      {
        std::lock_guard<std::mutex> g(m);
        aufrufe.push_back(a);
        eingaben.push_back(eingabe);
      }
      return fuehre_programm_aus(a, frist_s, eingabe);
    };
    e.verbinde({}, 30);
    EXPECT_EQ(fuehre_programm_aus({"adb", "-s", ziel, "features"}, 30).ausgabe, v2 ? "shell_v2\n" : "");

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
      if (aufrufe[i].size() > 3 && aufrufe[i][3] == "shell") {
        ++shells;
        EXPECT_EQ(aufrufe[i], (std::vector<std::string>{standard_adb_programm(), "-s", ziel, "shell", ADB_SHELL_LESER}));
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
    fuehre_programm_aus({"adb", "disconnect", ziel}, 30);
  }
}

}  // namespace
}  // namespace tarnello
