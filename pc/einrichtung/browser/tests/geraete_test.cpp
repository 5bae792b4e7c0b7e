// TV devices of the setup server: the scan of the ADB port against the TV
// stick double and against silent, hanging and refusing loopback targets
// (the targets come from the injected local addresses, never from the real
// interfaces), the device search's events, and the installation, update and
// overlay right repair over HTTP with real stick doubles on 127.77.x.y.
#include "einrichtung/browser/tv_installation.h"
#include "einrichtung/browser/tv_suche.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/log.h"
#include "core/basis/tests/roh_klient.h"
#include "core/basis/utf8.h"
#include "core/gruppe/gruppe.h"
#include "core/gruppe/transport.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"
#include "tests/fixtures/sse.h"
#include "tests/fixtures/tcp_ziele.h"
#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testhilfe::OffenesZiel;
using testhilfe::StummesZiel;
using testhilfe::TvStick;
using testhilfe::TvStickOptionen;
using testhilfe::warte_bis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string TOKEN = "testtoken-0123456789abcdefghijkl";
// 64 hex digits, that is 32 bytes, the same key length the group tests use.
const std::string GRUPPE = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string PASSWORT = "Kamera-Geheimnis-7f3a";

std::string adresse(int netz, int host) { return "127.77." + std::to_string(netz) + "." + std::to_string(host); }

// Reads the thread names from /proc, so it works on Linux only. The kernel keeps at most 15
// characters of a name; a longer one would never match here. A thread that ends between readdir
// and open leaves comm empty and is not counted.
int faeden_namens(const std::string& name) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(f, comm);
      if (comm == name) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The events of a stream text, in order.
using testhilfe::ereignisse;
using testhilfe::schritte;
using testhilfe::vorkommen;

// ---------------------------------------------------------------- targets and networks

TEST(GeraeteNetze, ZieleUndEigeneNetze) {
  // Per own address the hosts .1 to .254 of its /24 network without the address itself, hence 253
  // each, network after network in the given order.
  const auto zwei = detail::scan_ziele({"192.168.1.10", "10.0.0.5"});
  EXPECT_EQ(zwei.size(), 253u * 2);
  EXPECT_EQ(zwei.front(), "192.168.1.1");
  EXPECT_EQ(zwei.back(), "10.0.0.254");
  EXPECT_EQ(std::count(zwei.begin(), zwei.end(), "192.168.1.10"), 0);
  EXPECT_EQ(std::count(zwei.begin(), zwei.end(), "10.0.0.5"), 0);
  // Two own addresses in one network: each host once, neither own address.
  const auto eins = detail::scan_ziele({"192.168.1.10", "192.168.1.20", "kaputt"});
  // 254 hosts less the two own addresses. The unreadable "kaputt" adds no targets and does not
  // disturb the others.
  EXPECT_EQ(eins.size(), 252u);
  EXPECT_EQ(std::set<std::string>(eins.begin(), eins.end()).size(), 252u);
  EXPECT_EQ(std::count(eins.begin(), eins.end(), "192.168.1.10"), 0);

  const auto netze = eigene_netze([] {
    return std::vector<std::string>{"192.168.1.10", "8.8.8.8",    "100.64.3.4", "10.0.0.5",  "172.16.0.9",
                                    "172.32.0.1",   "127.0.0.1",  "169.254.1.1", "0.1.2.3", "192.0.0.9",
                                    "198.18.0.1",   "192.168.1.10", "01.2.3.4"};
  });
  EXPECT_THAT(netze, ElementsAre("192.168.1.10", "10.0.0.5", "172.16.0.9", "198.18.0.1"));
}

// ---------------------------------------------------------------- the scan

TEST(TcpScan, MeldetOffeneAdbPorteOhneEtwasZuSenden) {
  const fs::path ordner = fs::path(::testing::TempDir()) / ("scan-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  TvStickOptionen o;
  o.adresse = adresse(1, 5);
  o.port = SCAN_PORT;
  // The scan concerns the ADB port only, so the double runs without its HTTP side.
  o.http = false;
  TvStick stick((ordner / "stick").string(), o);
  OffenesZiel haengt(adresse(1, 7), SCAN_PORT);  // accepts, then never answers
  StummesZiel stumm(adresse(1, 8), SCAN_PORT);    // drops the connection attempt
  // every other address answers with a reset

  std::mutex m;
  std::vector<std::string> funde;
  Stoppsignal halt;
  // Both own addresses lie in the same network. Each target must still be tried once only, which
  // the connection counts below confirm.
  tcp_scan({adresse(1, 1), adresse(1, 200)},
           [&](const std::string& ip) {
             // The workers of the scan report from several threads, so the list needs the lock,
             // and the order of the finds is not fixed.
             std::lock_guard<std::mutex> g(m);
             funde.push_back(ip);
           },
           halt);
  // .7 counts although it never says a word: an accepted connection is enough for a find. .8 never
  // accepts and runs into the time limit.
  EXPECT_THAT(funde, UnorderedElementsAre(adresse(1, 5), adresse(1, 7)));

  // The stick saw one connection and its end, no login and no command.
  EXPECT_TRUE(warte_bis([&] { return !stick.zeilen("ereignisse.log").empty(); }, 10));
  EXPECT_THAT(stick.zeilen("ereignisse.log"), ElementsAre("getrennt"));
  EXPECT_EQ(stick.lies("shell.log"), "");
  bool etwas_gekommen = false;
  // The call gives the number of accepted connections and reports through the pointer whether any
  // byte came in.
  EXPECT_EQ(haengt.verbindungen(&etwas_gekommen), 1);
  EXPECT_FALSE(etwas_gekommen) << "nothing is sent, the connection is closed at once";
  fs::remove_all(ordner);
}

TEST(TcpScan, NachDemHaltWirdNichtsMehrVersucht) {
  std::vector<std::unique_ptr<OffenesZiel>> ziele;
  // The own address is .1, so .2 to .6 are the first targets of the scan: an attempt made despite
  // the halt would hit one of them.
  for (int host = 2; host <= 6; ++host) ziele.push_back(std::make_unique<OffenesZiel>(adresse(11, host), SCAN_PORT));
  auto alle = [&] {
    int n = 0;
    for (auto& z : ziele) n += z->verbindungen();
    return n;
  };
  {
    Stoppsignal halt;
    // Set before the start: not even the first attempt may be made.
    halt.setze();
    int funde = 0;
    tcp_scan({adresse(11, 1)}, [&](const std::string&) { ++funde; }, halt);
    EXPECT_EQ(funde, 0);
    EXPECT_EQ(alle(), 0);
  }
  {
    // One attempt at a time: the first fund stops the scan.
    Stoppsignal halt;
    std::vector<std::string> funde;
    tcp_scan({adresse(11, 1)},
             [&](const std::string& ip) {
               funde.push_back(ip);
               // The halt is set from inside the report. With one worker nothing else is under way
               // at that moment, so .3 must not be tried any more; with several workers attempts
               // already begun could still arrive.
               halt.setze();
             },
             halt, SCAN_PORT, 1);
    EXPECT_THAT(funde, ElementsAre(adresse(11, 2)));
    // Counts the connections at the targets, not the reports: an attempt whose find was merely
    // swallowed would show up here.
    EXPECT_EQ(alle(), 1);
  }
}

// ---------------------------------------------------------------- model names

// What a device says about itself is outside text: it reaches the page
// clean, short and in one piece, or not at all.
TEST(GeraeteModell, FeindlicheEingabenWerdenSauberOderNichts) {
  std::string lang;
  // ö takes two bytes in UTF-8, so 50 of them are 100 bytes. The expected text is therefore cut at
  // twice the character limit, and a cut counted in bytes would give only half of it.
  for (int i = 0; i < 50; ++i) lang += "ö";
  struct Fall {
    std::string hersteller, modell;
    std::optional<std::string> erwartet;
  };
  // Maker, model and the text expected for the page. In the long case "Hersteller " already takes
  // 11 characters, which leaves the limit less 11 for the model; nullopt means that nothing
  // readable remained.
  const Fall faelle[] = {
      {"Amazon", "AFTMM", "Amazon AFTMM"},
      {"Amazon\n", "  AFTMM\r\n", "Amazon AFTMM"},  // getprop's line end
      {"Xiaomi", "Xiaomi Mi Box S", "Xiaomi Mi Box S"},  // the maker not twice
      {"google", "Google Chromecast", "Google Chromecast"},
      {"", "AFTMM", "AFTMM"},
      {"Amazon", "", "Amazon"},
      {"", "", std::nullopt},
      {" \t\n", "\x01\x02\x7f", std::nullopt},
      {"", "Fire\x1b[31mTV", "Fire[31mTV"},                      // an escape sequence loses its ESC
      {"", "Fire\nTV\tStick", "Fire TV Stick"},                  // line breaks are blanks
      {"", "Fire\xc2\x85TV", "FireTV"},                          // C1 control U+0085
      {"", "K\u202e\u2066TV\u200b", "KTV"},                      // direction and invisible marks
      {"", "AFT\xffMM", "AFTMM"},                                 // invalid byte
      {"", "AFT\xc0\xafMM", "AFTMM"},                            // overlong '/'
      {"", "AFT\xed\xa0\x80MM", "AFTMM"},                        // surrogate
      {"", "Box\xe2\x82", "Box"},                                // cut sequence at the end
      {"", lang, lang.substr(0, 2 * MODELL_MAX_ZEICHEN)},          // characters, not bytes
      {"Hersteller", std::string(10000, 'x'), "Hersteller " + std::string(MODELL_MAX_ZEICHEN - 11, 'x')},
      {"", std::string(39, 'x') + " yz", std::string(39, 'x')},    // no blank left at the cut
  };
  for (const auto& f : faelle) {
    const auto ist = geraete_modell(f.hersteller, f.modell);
    // Some of the models are invalid UTF-8, and dump would throw on them by default; the replace
    // handler keeps the failure message printable.
    EXPECT_EQ(ist, f.erwartet) << json(f.modell).dump(-1, ' ', true, json::error_handler_t::replace);
    if (ist) {
      EXPECT_TRUE(utf8::gueltig(*ist));
      // Measured after decoding, so the limit holds for characters, not for bytes.
      EXPECT_LE(utf8::dekodiere(*ist)->size(), MODELL_MAX_ZEICHEN);
    }
  }
}

// ---------------------------------------------------------------- fixture for the server

// A set-up PC (configuration, group key and camera password in the
// in-memory key ring), an app package, our ADB key, and the setup server.
struct Aufbau {
  fs::path ordner = fs::path(::testing::TempDir()) /
                    ("geraete-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // One key for the whole fixture. A stick that has accepted it once recognises it on the next
  // connection, which is why an update needs no confirmation.
  std::shared_ptr<AdbSchluessel> schluessel = AdbSchluessel::erzeuge();
  std::unique_ptr<EinrichtungsServer> s;
  std::vector<std::unique_ptr<TvStick>> sticks;

  // anpassen runs after all defaults are set and just before the server is built, so a test can
  // replace any of them. What it captures by reference must be declared before the Aufbau, because
  // the server may use it until the destructor has stopped it.
  explicit Aufbau(const std::function<void(ServerVorgaben&)>& anpassen = {}) {
    fs::remove_all(ordner);
    fs::create_directories(ordner / "web");
    fs::create_directories(ordner / "konfig");
    std::ofstream(ordner / "tarnello.apk") << "PK-app";
    Konfig k;
    k.geraet_id = "pc-1";
    k.name = "Wohnzimmer-PC";
    k.rang = 1;
    k.partner_ips = {"10.20.30.41"};
    Kamera c;
    c.id = "tuer";
    c.name = "Tuer";
    c.ip = "10.20.30.5";
    c.port = 2020;
    c.pfad = "/onvif/device_service";
    c.benutzer = "admin";
    c.profil_id = "generic";
    c.stream_uri = "rtsp://10.20.30.5:554/stream2";
    k.kameras.push_back(c);
    k.speichere(ordner / "konfig" / "konfig.json");
    // This replaces the secret store outside of the server object, and the destructor sets it
    // back. Two fixtures alive at the same time would take each other's secrets away.
    nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", GRUPPE}, {"kamera:tuer", PASSWORT}});

    ServerVorgaben o;
    o.token = TOKEN;
    o.web = ordner / "web";
    o.herzschlag_s = 0.05;
    o.umfeld.konfig_pfad = ordner / "konfig" / "konfig.json";
    o.umfeld.version = "1.2.3";
    o.umfeld.profile = Profile{};
    o.umfeld.apk = ordner / "tarnello.apk";
    o.umfeld.eigene_ip = [](const std::string&) { return std::optional<std::string>(); };
    // The lambda takes its own shared_ptr to the key, so it does not depend on the fixture's
    // address or lifetime.
    auto sch = schluessel;
    // A real ADB client, not a double: it connects to the stick doubles over loopback, at the port
    // a real device uses.
    o.umfeld.adb_fabrik = [sch](const std::string& ip) {
      auto a = std::make_shared<Adb>(ip, ADB_PORT);
      a->signer = sch;
      return a;
    };
    o.lauscher_fabrik = [] { return std::shared_ptr<Lauscher>(); };  // no group traffic here
    if (anpassen) anpassen(o);
    s = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o)));
  }
  // The order matters: first the server stops, so that no request still talks to a stick or reads
  // a secret. Then the sticks end, and only then is the folder removed in which they keep their
  // files.
  ~Aufbau() {
    s->stoppe();
    sticks.clear();
    nutze_geheimnis_speicher(std::nullopt);
    fs::remove_all(ordner);
  }

  // Starts a stick double at ip and keeps it until the fixture ends. The reference stays valid
  // when more sticks are added, since the vector holds pointers. setze runs last and overrides the
  // defaults.
  TvStick& stick(const std::string& ip, const std::function<void(TvStickOptionen&)>& setze = {}) {
    TvStickOptionen o;
    o.adresse = ip;
    o.port = ADB_PORT;
    o.http_port = HTTP_PORT;
    // "sofort" accepts the connection question at once; with "datei" the double waits until the
    // test calls bestaetige().
    o.bestaetigung = "sofort";
    if (setze) setze(o);
    sticks.push_back(std::make_unique<TvStick>((ordner / ("stick-" + ip)).string(), o));
    return *sticks.back();
  }

  // A complete request with head and body. size() counts bytes, as Content-Length demands, so
  // names with umlauts are not cut off.
  std::string kopf(const std::string& ziel, const std::string& rumpf) const {
    return "POST " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) +
           "\r\nX-Tarnello-Token: " + TOKEN + "\r\nContent-Length: " + std::to_string(rumpf.size()) + "\r\n\r\n" +
           rumpf;
  }
  // A whole answer (a JSON answer, or a stream up to its end).
  std::string post(const std::string& ziel, const std::string& rumpf = "") const {
    test::Klient k(s->port());
    k.sende(kopf(ziel, rumpf));
    // The marker is the last event of a stream. A plain JSON answer does not contain it and is
    // read until the connection ends.
    std::string a = k.lies_bis("event: ende\ndata: {}\n\n");
    return a;
  }
  // A GET of the API with token and Host, answered whole.
  std::string get(const std::string& ziel) const {
    test::Klient k(s->port());
    k.sende("GET " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) + "\r\nX-Tarnello-Token: " +
            TOKEN + "\r\n\r\n");
    return k.lies_alles();
  }
  // A missing or empty file gives a null value, since parsing an empty text would throw. Tests use
  // is_null() to show that nothing was stored.
  json bekannte() const {
    std::ifstream f(ordner / "konfig" / "geraete.json");
    std::stringstream t;
    t << f.rdbuf();
    return t.str().empty() ? json() : json::parse(t.str());
  }
};

std::string rumpf(const std::string& antwort) {
  // Head and body are separated by an empty line; the 4 skips its two line ends. Without that
  // separator the result is empty.
  const auto p = antwort.find("\r\n\r\n");
  return p == std::string::npos ? "" : antwort.substr(p + 4);
}
std::string status(const std::string& antwort) { return antwort.substr(0, antwort.find("\r\n")); }

// ---------------------------------------------------------------- the search

TEST(GeraeteSuche, FundeWarnungUndGruppenmitglieder) {
  const fs::path ordner = fs::path(::testing::TempDir()) / ("suche-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner);
  // The stored model holds a direction mark and a control character as JSON escapes. The file
  // counts as outside text too: the find below must show "Amazon AFTMM".
  std::ofstream(ordner / "geraete.json")
      << R"({"127.77.4.5": {"name": "Küche", "rang": 3, "platzierung": {}, "pin_gesetzt": true,)"
      << R"( "modell": "Amazon\u202e AFT\u0007MM"}})";
  std::vector<std::unique_ptr<TvStick>> sticks;
  // .5 is in the file above and .6 is not, so one find is known and the other is new.
  for (int host : {5, 6}) {
    TvStickOptionen o;
    o.adresse = adresse(4, host);
    o.port = SCAN_PORT;
    o.http = false;
    sticks.push_back(std::make_unique<TvStick>((ordner / ("stick" + std::to_string(host))).string(), o));
  }

  // The listener heard two devices; pc-2 has been silent too long.
  double mono = 100;
  auto netz = std::make_shared<SpeicherNetz>();
  auto lauscher = std::make_shared<Lauscher>(std::make_shared<Gruppe>(Bytes(32, 3)), netz->anschluss(),
                                             Lauscher::Uhren{{}, [&mono] { return mono; }});
  // A greeting as the group's devices send it, with id, name and time as the only parts that
  // differ.
  auto hallo = [](const std::string& id, const std::string& name, long long t) {
    return json{{"typ", "hallo"},   {"id", id},          {"t", t},           {"rang", 3},
                {"wach", true},     {"erreicht", json::array()}, {"kameras", json::object()},
                {"name", name},     {"plattform", "android"},    {"version", "1.4.0"}};
  };
  lauscher->verarbeite(hallo("pc-2", "Büro", 1700000000000), 80, "127.77.4.9");
  // A right-to-left override in a heard name must not reach the page.
  lauscher->verarbeite(hallo("tv-1", "K\u202E\u00fcche", 1700000000500), 99, "127.77.4.5");

  struct Fall {
    std::string name;
    AdbScan scan;
    bool mit_lauscher;
    std::vector<std::string> erwartet;  // event names and fund IPs in order, funds sorted
  };
  // An empty scan function means the default scan over the network. The other two replace it, to
  // fail in the middle and to report the same address twice.
  const Fall faelle[] = {
      {"echter Scan", {}, true, {"fund 127.77.4.5", "fund 127.77.4.6", "tarnello"}},
      {"Scan bricht ab",
       [](const std::vector<std::string>&, const MeldeFund& melde, const Stoppsignal&) {
         melde("127.77.4.6");
         throw std::runtime_error("kaputt");
       },
       true,
       {"fund 127.77.4.6", "warnung", "tarnello"}},
      {"doppelt gemeldet",
       [](const std::vector<std::string>&, const MeldeFund& melde, const Stoppsignal&) {
         // Two threads report the same address at about the same time, so looking it up and noting
         // it must happen as one step, or the page would get two finds.
         std::thread a([&] { melde("127.77.4.6"); });
         std::thread b([&] { melde("127.77.4.6"); });
         a.join();
         b.join();
       },
       false,
       {"fund 127.77.4.6"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    double jetzt = 50;
    std::vector<double> schlaefe;
    Vorgaben u;
    u.konfig_pfad = ordner / "konfig.json";
    u.version = "1";
    u.profile = Profile{};
    u.uhr = [&jetzt] { return jetzt; };
    // Nobody really waits: a sleep moves the clock forward and is written down, so its sum can be
    // checked at the end.
    u.schlafe = [&](double s) {
      schlaefe.push_back(s);
      jetzt += s;
    };
    // The scanned network comes from here alone; the PC's real interfaces play no part.
    u.lokale_ips = [] { return std::vector<std::string>{adresse(4, 1)}; };
    if (f.scan) u.adb_scan = f.scan;
    Einrichtung e(einrichtung_teile(std::move(u)));
    std::mutex m;
    std::vector<std::pair<std::string, ojson>> ev;
    Stoppsignal halt;
    geraete_suche(
        e.tv_suche(), e.geraete(), e.halt(), [&]() -> std::shared_ptr<Lauscher> { return f.mit_lauscher ? lauscher : nullptr; },
        [&](const std::string& name, const ojson& d) {
          // Events can arrive from the scan's threads and from the search itself.
          std::lock_guard<std::mutex> g(m);
          ev.emplace_back(name, d);
        },
        halt);
    std::vector<std::string> namen;
    for (const auto& [name, d] : ev) namen.push_back(name == "fund" ? "fund " + d["ip"].get<std::string>() : name);
    // The workers report in parallel: the leading funds in any order.
    const auto funde_ende = std::find_if(namen.begin(), namen.end(), [](const std::string& n) { return n.rfind("fund", 0) != 0; });
    std::sort(namen.begin(), funde_ende);
    EXPECT_EQ(namen, f.erwartet);
    for (const auto& [name, d] : ev) {
      if (name == "fund" && d["ip"] == "127.77.4.5") {
        EXPECT_EQ(d.dump(), R"({"ip":"127.77.4.5","quelle":"adb","name":"Küche","modell":"Amazon AFTMM","bekannt":true})");
      }
      if (name == "fund" && d["ip"] == "127.77.4.6") {
        // Without an entry in the file there is neither a name nor a model: both are null, and the
        // scan does not ask the device for them.
        EXPECT_EQ(d.dump(), R"({"ip":"127.77.4.6","quelle":"adb","name":null,"modell":null,"bekannt":false})");
      }
      if (name == "warnung") {
        EXPECT_EQ(d.dump(), R"x({"meldung":"Netzsuche unvollständig (Fehler)"})x");
      }
      if (name == "tarnello") {
        EXPECT_EQ(d.dump(), R"({"geraet":"tv-1","name":"Küche","rang":3,"plattform":"android","version":"1.4.0"})");
      }
    }
    // The group is heard until 6 s after the start, on the injected clock; without a listener nobody waits.
    double geschlafen = 0;
    for (double s : schlaefe) geschlafen += s;
    // The sum is checked, not the single sleeps, so the search may divide the 6 s as it likes.
    EXPECT_DOUBLE_EQ(geschlafen, f.mit_lauscher ? 6.0 : 0.0);
  }
  sticks.clear();
  fs::remove_all(ordner);
}

TEST(GeraeteSuche, GeschlossenerStromSetztHaltUndDerRestEntfaellt) {
  // Network A: a stick at .2, then 64 silent addresses (8 attempts at a time
  // need 3.2 s for them); network B: counting targets that the scan reaches
  // only after network A.
  std::vector<std::unique_ptr<StummesZiel>> stumm;
  // 64 addresses at 8 attempts a time are 8 rounds, and 3.2 s over 8 rounds is 0.4 s each. That is
  // the time the test has to close the page before network B is reached.
  for (int host = 3; host < 3 + 64; ++host) stumm.push_back(std::make_unique<StummesZiel>(adresse(2, host), SCAN_PORT));
  std::vector<std::unique_ptr<OffenesZiel>> spaeter;
  for (int host = 2; host <= 5; ++host) spaeter.push_back(std::make_unique<OffenesZiel>(adresse(3, host), SCAN_PORT));
  // Written in the server's scan and read in the test, hence atomic. They stand before the Aufbau
  // because its callbacks refer to them until the server has stopped.
  std::atomic<bool> fertig{false}, halt_gesetzt{false};
  Aufbau a([&](ServerVorgaben& o) {
    o.umfeld.lokale_ips = [] { return std::vector<std::string>{adresse(2, 1), adresse(3, 1)}; };
    o.umfeld.adb_scan = [&](const std::vector<std::string>& ips, const MeldeFund& melde, const Stoppsignal& halt) {
      // The real scan with a fixed number of attempts at a time, so that the timing above holds.
      tcp_scan(ips, melde, halt, SCAN_PORT, 8, SCAN_TIMEOUT_S);
      // First the state of halt, then fertig: the test waits for fertig and reads halt_gesetzt
      // right after it, so the reverse order could show the old value.
      halt_gesetzt = halt.gesetzt();
      fertig = true;
    };
  });
  a.stick(adresse(2, 2), [](TvStickOptionen& o) { o.http = false; });
  {
    test::Klient k(a.s->port());
    k.sende(a.kopf("/api/geraete/suche", "{}"));
    // Reads up to the end of the first event only. The client is destroyed at the end of the
    // block, which closes the connection in the middle of the search.
    const std::string fund = k.lies_bis("\n\n");
    EXPECT_THAT(fund, HasSubstr("event: fund\ndata: {\"ip\":\"127.77.2.2\",\"quelle\":\"adb\",\"name\":null,\"modell\":null,\"bekannt\":false}"));
  }  // the page goes away
  ASSERT_TRUE(warte_bis([&] { return fertig.load(); }, 30));
  EXPECT_TRUE(halt_gesetzt) << "the closed stream set halt";
  // Besides the halt, the threads themselves must end: neither the one of the stream nor one of
  // the scan may outlive the closed page.
  EXPECT_TRUE(warte_bis([] { return faeden_namens("setup-sse") == 0 && faeden_namens("geraete-scan") == 0; }, 10));
  int versuche = 0;
  for (auto& z : spaeter) versuche += z->verbindungen();
  EXPECT_EQ(versuche, 0) << "the remaining attempts are skipped";
}

// ---------------------------------------------------------------- installation

TEST(GeraetInstallieren, SchritteFertigMitPinEinmalDannAktualisierenUndOverlayrecht) {
  // Created before the server, so that the log is recorded from its start and the check for the
  // PIN at the end covers the whole run.
  log::Mitschnitt mitschnitt;
  Aufbau a;
  TvStick& stick = a.stick(adresse(5, 5));

  // The blanks around the name and the unknown field "farbe" are deliberate: the name must arrive
  // trimmed, and the field must reach neither the stick nor geraete.json.
  const std::string antwort =
      a.post("/api/geraet/installieren",
             R"({"ip":"127.77.5.5","name":" Wohnzimmer-Stick ","rang":2,"platzierung":{"ecke":"oben-links","farbe":"rot"}})");
  EXPECT_EQ(status(antwort), "HTTP/1.0 200 OK");
  const auto ev = ereignisse(antwort);
  EXPECT_THAT(schritte(ev), ElementsAre("verbinden", "bestaetigen", "installieren", "erlaubnis", "einrichten",
                                         "fertig", "ende"));
  // Guards the access to ev[5]: the check on the steps above does not end the test when it fails.
  ASSERT_GE(ev.size(), 6u);
  const json fertig = ev[5].second;
  ASSERT_TRUE(fertig.contains("pin") && fertig.at("pin").is_string()) << fertig.dump();
  const std::string pin = fertig.at("pin");
  EXPECT_TRUE(pin_gueltig(pin));
  EXPECT_THAT(fertig.at("status"), ::testing::Contains("Gekoppelt: ja"));
  const json gespeichert = json::parse(stick.lies("gespeichert.json"));
  // The stick keeps only a hash. The PIN shown has to match it, or the user would hold a PIN that
  // the device refuses.
  EXPECT_TRUE(pruefe_pin(pin, gespeichert.at("pin_hash").get<std::string>())) << "the PIN shown is the one in force";
  EXPECT_EQ(vorkommen(antwort, pin), 1u) << "the PIN is shown exactly once";
  const json empfangen = json::parse(stick.lies("empfangen.json"));
  EXPECT_EQ(empfangen.at("geraet_name"), "Wohnzimmer-Stick");
  EXPECT_EQ(empfangen.at("ecke"), "oben-links");
  EXPECT_EQ(empfangen.at("partner_ips"), json::array({"10.20.30.41"}));
  // the model as the stick told it over the setup's own connection
  EXPECT_EQ(a.bekannte(), json::parse(R"({"127.77.5.5":{"name":"Wohnzimmer-Stick","rang":2,
                                           "platzierung":{"ecke":"oben-links"},"pin_gesetzt":true,
                                           "modell":"Amazon AFTMM"}})"));

  // Update: the device's own name wins over a stale stored one, the PIN and
  // the placement stay.
  json b = a.bekannte();
  // Makes the stored name differ from the one on the device, so that the result shows which of the
  // two the update uses.
  b["127.77.5.5"]["name"] = "Alter Name";
  std::ofstream(a.ordner / "konfig" / "geraete.json") << b.dump();
  const std::string neu = a.post("/api/geraet/127.77.5.5/aktualisieren");
  const auto ev2 = ereignisse(neu);
  EXPECT_THAT(schritte(ev2), ElementsAre("verbinden", "installieren", "erlaubnis", "einrichten", "fertig", "ende"))
      << "our key is trusted now: no confirmation";
  ASSERT_GE(ev2.size(), 5u);
  EXPECT_TRUE(ev2[4].second["pin"].is_null());
  EXPECT_EQ(json::parse(stick.lies("gespeichert.json"))["pin_hash"], gespeichert.at("pin_hash"));
  // The update does not send a PIN hash at all, so the stick keeps the one it has and the user's
  // PIN goes on working.
  EXPECT_FALSE(json::parse(stick.lies("empfangen.json")).contains("pin_hash"));
  EXPECT_EQ(json::parse(stick.lies("empfangen.json"))["geraet_name"], "Wohnzimmer-Stick");
  EXPECT_EQ(a.bekannte()["127.77.5.5"],
            json::parse(R"({"name":"Wohnzimmer-Stick","rang":2,"platzierung":{"ecke":"oben-links"},"pin_gesetzt":true,)"
                        R"("modell":"Amazon AFTMM"})"));

  // Overlay right repair.
  const auto z0 = stick.zeilen("shell.log");
  // The installation and the update have set this right before, so only the difference shows that
  // the repair ran the command once more.
  const auto vorher = std::count(z0.begin(), z0.end(), "appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow");
  const std::string recht = a.post("/api/geraet/127.77.5.5/overlayrecht", "{}");
  EXPECT_EQ(rumpf(recht), R"({"ok":true})");
  const auto z = stick.zeilen("shell.log");
  EXPECT_EQ(std::count(z.begin(), z.end(), "appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow"), vorher + 1);

  // The log, the update and the repair must not contain the PIN. The installation's own answer is
  // left out here, as it has to show it once.
  EXPECT_THAT(mitschnitt.alles() + neu + recht, Not(HasSubstr(pin)));
}

TEST(GeraetInstallieren, PinEinerGeschlossenenSeiteKommtEinmalUeberDieErgebnisse) {
  struct Fall {
    std::string name;
    std::string bestaetigung;  // of the stick
    bool nie_gekoppelt;
    std::string schliessen_nach;  // the page closes after this step
    std::string schritt;          // the installation's end
  };
  // The three moments at which the page can go away: long before the end, right before the
  // success, and right before a failure that happens after the PIN took effect.
  const Fall faelle[] = {
      {"geschlossen beim Bestätigen", "datei", false, "bestaetigen", "fertig"},
      // fertig is then the next event: written into a connection the page has closed
      {"geschlossen kurz vor fertig", "sofort", false, "einrichten", "fertig"},
      {"geschlossen kurz vor dem Fehler mit PIN", "sofort", true, "einrichten", "fehler"},
  };
  // An address of its own for each case, so nothing left on one stick affects the next.
  int host = 5;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    log::Mitschnitt mitschnitt;
    std::atomic<double> jetzt{1000};
    std::atomic<bool> weiter{false};
    Aufbau a([&](ServerVorgaben& o) {
      o.umfeld.uhr = [&jetzt] { return jetzt.load(); };
      o.umfeld.schlafe = [&jetzt](double s) { jetzt = jetzt.load() + s; };
      // The stick's status is asked only after the PIN took effect: hold it there.
      o.umfeld.http = [&weiter](const std::string& m, const std::string& url, const std::optional<std::string>& r,
                                double t) {
        // Holds the installation at the status query until the test has closed the page. Without
        // it, fertig could be sent while the connection is still open, and nothing would be left
        // to fetch.
        if (m == "GET" && url.ends_with("/status")) warte_bis([&] { return weiter.load(); }, 30);
        return stick_http(m, url, r, t);
      };
    });
    const std::string ip = adresse(12, host++);
    TvStick& stick = a.stick(ip, [&](TvStickOptionen& o) {
      o.bestaetigung = f.bestaetigung;
      o.nie_gekoppelt = f.nie_gekoppelt;
    });
    {
      test::Klient k(a.s->port());
      k.sende(a.kopf("/api/geraet/installieren", R"({"ip":")" + ip + R"(","name":"Flur","rang":4})"));
      ASSERT_THAT(k.lies_bis("\"" + f.schliessen_nach + "\"}\n\n"), HasSubstr(f.schliessen_nach));
    }  // the page goes away
    // The user confirms only after the page is gone, so everything from this step on happens
    // without anyone reading.
    if (f.bestaetigung == "datei") stick.bestaetige();
    weiter = true;
    // Once the stream's thread has ended, the result is stored. Asking earlier could find an empty
    // list.
    ASSERT_TRUE(warte_bis([] { return faeden_namens("setup-sse") == 0; }, 60)) << "the installation ran to its end";
    const json gespeichert = json::parse(stick.lies("gespeichert.json"));

    const std::string erste = a.get("/api/geraete/ergebnisse");
    EXPECT_EQ(status(erste), "HTTP/1.0 200 OK");
    // The answer contains a PIN, so the browser must not keep a copy of it.
    EXPECT_THAT(erste, HasSubstr("Cache-Control: no-store\r\n"));
    const json e = json::parse(rumpf(erste));
    ASSERT_EQ(e.at("ergebnisse").size(), 1u) << e.dump();
    const json& r = e.at("ergebnisse").at(0);
    EXPECT_EQ(r.at("ip"), ip);
    EXPECT_EQ(r.at("name"), "Flur");
    EXPECT_EQ(r.at("schritt"), f.schritt);
    const std::string pin = r.at("pin");
    EXPECT_TRUE(pruefe_pin(pin, gespeichert.at("pin_hash").get<std::string>())) << "the PIN in force";
    EXPECT_EQ(vorkommen(erste, pin), 1u);

    // Fetching takes the result out, so a second page or a reload does not show the PIN again.
    const std::string zweite = a.get("/api/geraete/ergebnisse");
    EXPECT_EQ(rumpf(zweite), R"({"ergebnisse":[]})") << "shown once, then gone";
    // The PIN must not turn up by any other way either: not in the group's or the PC's state, not
    // in the device file and not in the log.
    std::string andere = a.get("/api/gruppe") + a.get("/api/zustand");
    std::ifstream datei(a.ordner / "konfig" / "geraete.json");
    andere += std::string((std::istreambuf_iterator<char>(datei)), std::istreambuf_iterator<char>());
    EXPECT_THAT(andere + mitschnitt.alles(), Not(HasSubstr(pin)));
  }
}

TEST(GeraetInstallieren, ZugestelltesFertigLaesstNichtsZumAbholen) {
  Aufbau a;
  a.stick(adresse(13, 5));
  const std::string antwort = a.post("/api/geraet/installieren", R"({"ip":"127.77.13.5","name":"Flur","rang":4})");
  ASSERT_THAT(antwort, HasSubstr("\"schritt\":\"fertig\""));
  // The page received fertig with the PIN, so nothing is kept for later. A copy here would show
  // the PIN a second time.
  EXPECT_EQ(rumpf(a.get("/api/geraete/ergebnisse")), R"({"ergebnisse":[]})");
}

TEST(GeraetInstallieren, ZweiteFuerDieselbeIpUndZweiSticksZugleich) {
  Aufbau a;
  // With "datei" both sticks stay at the question, so both installations are certainly running
  // while the third request arrives.
  TvStick& eins = a.stick(adresse(6, 5), [](TvStickOptionen& o) { o.bestaetigung = "datei"; });
  TvStick& zwei = a.stick(adresse(6, 6), [](TvStickOptionen& o) { o.bestaetigung = "datei"; });
  test::Klient k1(a.s->port()), k2(a.s->port());
  k1.sende(a.kopf("/api/geraet/installieren", R"({"ip":"127.77.6.5","name":"Eins","rang":2})"));
  k2.sende(a.kopf("/api/geraet/installieren", R"({"ip":"127.77.6.6","name":"Zwei","rang":3})"));
  std::string t1 = k1.lies_bis("\"bestaetigen\"}\n\n");
  std::string t2 = k2.lies_bis("\"bestaetigen\"}\n\n");
  ASSERT_THAT(t1, HasSubstr("bestaetigen"));
  ASSERT_THAT(t2, HasSubstr("bestaetigen"));

  // Both wait for the user; a second installation of the first device is refused.
  const auto doppelt = ereignisse(a.post("/api/geraet/installieren", R"({"ip":"127.77.6.5","name":"Eins","rang":2})"));
  // Two events, the error and the end: the refusal comes before any connection to the device, so
  // there is no "verbinden" step.
  ASSERT_EQ(doppelt.size(), 2u);
  EXPECT_EQ(doppelt[0].second.at("schritt"), "fehler");
  EXPECT_EQ(doppelt[0].second.at("meldung"), "Für dieses Gerät läuft bereits eine Einrichtung.");
  EXPECT_EQ(doppelt[0].second.at("code"), "laeuft_bereits");
  EXPECT_EQ(doppelt[1].first, "ende");

  // The user allows both at once; both finish and both are remembered.
  eins.bestaetige();
  zwei.bestaetige();
  // The text read so far is kept and the rest appended, since the step check needs the stream from
  // its start.
  t1 += k1.lies_bis("event: ende\ndata: {}\n\n");
  t2 += k2.lies_bis("event: ende\ndata: {}\n\n");
  EXPECT_EQ(schritte(ereignisse(t1)).back(), "ende");
  EXPECT_THAT(t1, HasSubstr("\"schritt\":\"fertig\""));
  EXPECT_THAT(t2, HasSubstr("\"schritt\":\"fertig\""));
  const json b = a.bekannte();
  // Both installations write the same file at nearly the same time, and neither may overwrite the
  // other's entry.
  EXPECT_EQ(b.at("127.77.6.5").at("name"), "Eins");
  EXPECT_EQ(b.at("127.77.6.6").at("name"), "Zwei");
  // This PC's partners reach every stick.
  EXPECT_THAT(json::parse(zwei.lies("empfangen.json"))["partner_ips"], ::testing::Contains("10.20.30.41"));
}

TEST(GeraetInstallieren, FehlerNachAngenommenerPinBringtDiePinUndAendertNichts) {
  log::Mitschnitt mitschnitt;
  std::atomic<double> jetzt{1000};
  Aufbau a([&](ServerVorgaben& o) {
    o.umfeld.uhr = [&jetzt] { return jetzt.load(); };
    o.umfeld.schlafe = [&jetzt](double s) { jetzt = jetzt.load() + s; };
  });
  // The double takes the configuration and the PIN but never reports being paired. The 30 s of
  // waiting pass on the injected clock only.
  TvStick& stick = a.stick(adresse(8, 5), [](TvStickOptionen& o) { o.nie_gekoppelt = true; });
  const std::string antwort = a.post("/api/geraet/installieren", R"({"ip":"127.77.8.5","name":"Flur","rang":4})");
  const auto ev = ereignisse(antwort);
  ASSERT_GE(ev.size(), 2u);
  // The last event is the end of the stream; the error stands before it.
  const json fehler = ev[ev.size() - 2].second;
  EXPECT_EQ(fehler.at("schritt"), "fehler");
  EXPECT_EQ(fehler.at("meldung"),
            "Der Stick meldet nach 30 s nicht 'Gekoppelt: ja' (die Konfiguration wurde gesendet, eine neue PIN gilt "
            "bereits)");
  ASSERT_TRUE(fehler.contains("pin") && fehler.at("pin").is_string()) << fehler.dump();
  const std::string pin = fehler.at("pin");
  // The setup failed, yet the stick already uses the new PIN. If the error did not carry it, the
  // user could no longer get into the device.
  EXPECT_TRUE(pruefe_pin(pin, json::parse(stick.lies("gespeichert.json"))["pin_hash"].get<std::string>()));
  EXPECT_EQ(vorkommen(antwort, pin), 1u);
  EXPECT_THAT(mitschnitt.alles(), Not(HasSubstr(pin)));
  EXPECT_TRUE(a.bekannte().is_null()) << "a failed installation does not change geraete.json";
}

TEST(GeraetInstallieren, AndereFehlerartNurMitIhremNamenUndDasGeraetIstWiederFrei) {
  Aufbau a([](ServerVorgaben& o) {
    o.umfeld.adb_fabrik = [](const std::string&) -> std::shared_ptr<AdbZugang> {
      // An exception type that is not one of the tools' own. Only a name for its kind may reach
      // the page, not its text, which the 4711 makes easy to find.
      throw std::out_of_range("interner Text 4711");
    };
  });
  // The second round proves that the device is released after an error: otherwise the code would
  // be "laeuft_bereits" instead of "unbekannt".
  for (int versuch = 0; versuch < 2; ++versuch) {
    const std::string antwort = a.post("/api/geraet/installieren", R"({"ip":"127.77.10.5","name":"Flur","rang":4})");
    const auto ev = ereignisse(antwort);
    ASSERT_EQ(ev.size(), 2u) << antwort;
    EXPECT_EQ(ev[0].second.at("schritt"), "fehler");
    EXPECT_EQ(ev[0].second.at("meldung"), "Einrichtung fehlgeschlagen (Bereichsfehler)");
    EXPECT_EQ(ev[0].second.at("code"), "unbekannt");
    EXPECT_FALSE(ev[0].second.contains("pin"))
        << "no PIN: the device never took one; a second try is no running installation";
    EXPECT_THAT(antwort, Not(HasSubstr("4711")));
  }
  EXPECT_TRUE(a.bekannte().is_null());
}

// A TV that asks and nobody answers: the confirmation step carries its time
// for the page's countdown, the failure its kind (the page offers a retry by
// it) and a sentence for the household, with the tools' text beside it.
class FragtOhneAntwort : public AdbZugang {
 public:
  // Reports the question as a real device would and fails at once, without letting the time pass.
  // The limit in the text is the one the caller handed in, so the message also shows which limit
  // the setup uses.
  void verbinde(const Bestaetigung& auf_bestaetigung, double frist_s) override {
    if (auf_bestaetigung) auf_bestaetigung();
    throw AdbFehler("Keine Bestaetigung am Fernseher innerhalb von " + std::to_string(static_cast<int>(frist_s)) +
                    " s");
  }
  std::string shell(const std::string&, double, double) override { return ""; }
  void installiere(const std::string&) override {}
  void schliesse() override {}
};

TEST(GeraetInstallieren, ZeitUmAmFernseherMitFristArtUndErklaerung) {
  Aufbau a([](ServerVorgaben& o) {
    o.umfeld.adb_fabrik = [](const std::string&) { return std::make_shared<FragtOhneAntwort>(); };
  });
  for (int versuch = 0; versuch < 2; ++versuch) {  // a retry is a new installation like the first
    const auto ev = ereignisse(a.post("/api/geraet/installieren", R"({"ip":"127.77.14.5","name":"Flur","rang":4})"));
    ASSERT_THAT(schritte(ev), ElementsAre("verbinden", "bestaetigen", "fehler", "ende"));
    // The page counts down from this value, so it has to be the limit the connection really uses;
    // the 60 s in the message come from the same limit.
    EXPECT_EQ(ev[1].second.at("frist_s"), BESTAETIGUNG_FRIST_S);
    const json& f = ev[2].second;
    EXPECT_EQ(f.at("meldung"), "Keine Bestaetigung am Fernseher innerhalb von 60 s");
    EXPECT_EQ(f.at("code"), "keine_bestaetigung");
    EXPECT_THAT(f.at("erklaerung").get<std::string>(), HasSubstr("„Immer von diesem Computer zulassen“"));
    EXPECT_THAT(f.at("erklaerung").get<std::string>(), HasSubstr("Noch einmal versuchen"));
  }
}

// Every message of the tools has a kind and a sentence of its own; the
// sentence never repeats the tools' text (which may hold their raw output).
TEST(GeraetInstallieren, FehlerbildJeMeldung) {
  const struct {
    const char* meldung;
    const char* code;
    const char* stueck;
  } faelle[] = {
      {"Keine Bestaetigung am Fernseher innerhalb von 60 s", "keine_bestaetigung", "Zulassen"},
      {"APK nicht gefunden: /opt/x/app-debug.apk", "app_fehlt", "--apk"},
      {"adb connect zu 10.0.0.9:5555 fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)",
       "nicht_erreichbar", "Heimnetz"},
      {"Verbindung zu 10.0.0.9:5555 fehlgeschlagen (AdbSocketFehler)", "nicht_erreichbar", "Heimnetz"},
      {"ADB antwortet nicht", "nicht_erreichbar", "Entwickleroptionen"},
      {"ADB-Schluessel nicht nutzbar", "abgelehnt", "nicht zugelassen"},
      {"ADB-Schluessel konnte nicht angelegt werden (Dateifehler)", "schluessel", "neu starten"},
      {"Installation fehlgeschlagen: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", "installation", "Speicher"},
      {"Overlay-Recht konnte nicht gesetzt werden", "recht", "Recht reparieren"},
      {"Broadcast an die App fehlgeschlagen", "app_still", "aus- und wieder einschalten"},
      {"Stick hat den Code abgelehnt (Recht DUMP fehlt oder Code ungueltig)", "app_still", "noch einmal"},
      {"Der Dienst auf dem Stick antwortet nicht (Port 8765)", "app_still", "noch einmal"},
      {"Der Stick hat die Kopplung abgelehnt (Code abgelaufen, gesperrt oder Daten ungueltig); nach 5 Minuten "
       "erneut versuchen",
       "kopplung_abgelehnt", "5 Minuten"},
      {"Der Stick meldet nach 30 s nicht 'Gekoppelt: ja'", "nicht_gekoppelt", "App am Fernseher einmal öffnen"},
      {"Einrichtung fehlgeschlagen (Bereichsfehler)", "unbekannt", "Details"},
  };
  // The kind is found from the message text alone. Changing the wording of a message in the tools
  // can therefore turn its kind into "unbekannt".
  for (const auto& f : faelle) {
    const TvFehlerbild b = tv_fehlerbild(f.meldung);
    EXPECT_EQ(b.code, f.code) << f.meldung;
    EXPECT_THAT(b.erklaerung, HasSubstr(f.stueck)) << f.meldung;
    // The failure code of the installation and the device address stand for the raw output: both
    // occur in messages above and must not appear in the sentence.
    EXPECT_THAT(b.erklaerung, Not(HasSubstr("INSTALL_FAILED"))) << f.meldung;
    EXPECT_THAT(b.erklaerung, Not(HasSubstr("10.0.0.9"))) << f.meldung;
  }
}

// The TV screen learns before the search whether there is an app to install.
TEST(GeraetInstallieren, ZustandSagtObDieFernsehAppDaIst) {
  for (const bool da : {true, false}) {
    Aufbau a([da](ServerVorgaben& o) {
      // A path that does not exist; the configuration is the same in both rounds, so only the file
      // decides the answer.
      if (!da) o.umfeld.apk = fs::path(::testing::TempDir()) / "gibt-es-nicht" / "tarnello.apk";
    });
    const json z = json::parse(rumpf(a.get("/api/zustand")));
    ASSERT_TRUE(z.contains("tv_app_vorhanden")) << z.dump();
    EXPECT_EQ(z.at("tv_app_vorhanden"), da);
    EXPECT_THAT(z.dump(), Not(HasSubstr("tarnello.apk"))) << "the page sees no path";
  }
}

TEST(GeraetInstallieren, PruefungVorDemStrom) {
  Aufbau a;
  // .5 is known and .6 is not, and no stick runs at either address: every case has to be answered
  // before a connection is tried.
  std::ofstream(a.ordner / "konfig" / "geraete.json")
      << R"({"127.77.9.5":{"name":"Alt","rang":2,"platzierung":{},"pin_gesetzt":true}})";
  struct Fall {
    std::string ziel, rumpf, status, antwort;
  };
  const std::string ip = R"("ip":"127.77.9.5")";
  const std::string name_falsch =
      R"({"fehler":"Bitte einen Namen für das Gerät angeben (höchstens 60 Zeichen, keine Steuerzeichen)."})";
  const std::string rang_falsch = R"({"fehler":"Der Rang muss eine Zahl von 1 bis 99 sein."})";
  // The values sit at the edges: 0 and 100 around the ranks 1 to 99, 2.5 as no whole number, and
  // true, which JSON libraries like to convert to 1. For an update, four of the five placement
  // fields are refused too, since a partial placement would leave the fifth unclear.
  const Fall faelle[] = {
      {"/api/geraet/installieren", "{}", "400", R"({"fehler":"Bitte eine gültige IPv4-Adresse angeben."})"},
      {"/api/geraet/installieren", R"({"ip":"127.077.9.5","name":"A","rang":2})", "400",
       R"({"fehler":"Bitte eine gültige IPv4-Adresse angeben."})"},
      {"/api/geraet/installieren", "{" + ip + "}", "400", name_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"   ","rang":2})", "400", name_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A\u0007B","rang":2})", "400", name_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":true})", "400", rang_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":0})", "400", rang_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":100})", "400", rang_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":2.5})", "400", rang_falsch},
      {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":2,"platzierung":{"groesse_prozent":19}})",
       "400", R"({"fehler":"Platzierung ungültig (groesse_prozent)."})"},
      {"/api/geraet/999.1.1.1/aktualisieren", "", "400", R"({"fehler":"Ungültige IP-Adresse."})"},
      {"/api/geraet/127.77.9.6/aktualisieren", "", "404",
       R"({"fehler":"Dieses Gerät wurde mit diesem Programm noch nicht eingerichtet."})"},
      {"/api/geraet/127.77.9.5/aktualisieren",
       R"({"platzierung":{"ecke":"oben-links","groesse_prozent":30,"mindestens_s":5,"hoechstens_s":60}})", "400",
       R"({"fehler":"Platzierung beim Aktualisieren nur vollständig (alle fünf Felder)."})"},
      {"/api/geraet/127.77.9.5/aktualisieren", R"({"platzierung":{"ecke":"mitte"}})", "400",
       R"({"fehler":"Platzierung ungültig (ecke)."})"},
      {"/api/geraet/999.1.1.1/overlayrecht", "", "400", R"({"fehler":"Ungültige IP-Adresse."})"},
  };
  for (const auto& f : faelle) {
    const std::string antwort = a.post(f.ziel, f.rumpf);
    // "HTTP/1.0 " has 9 characters and the code 3, so 12 characters compare the number and leave
    // the words after it aside.
    EXPECT_EQ(status(antwort).substr(0, 12), "HTTP/1.0 " + f.status) << f.ziel << " " << f.rumpf;
    EXPECT_EQ(rumpf(antwort), f.antwort) << f.ziel << " " << f.rumpf;
  }
  // Nobody answers there: the ADB failure's message.
  const std::string recht = a.post("/api/geraet/127.77.9.99/overlayrecht");
  // 502, because the request was in order and only the device behind this server failed to answer.
  EXPECT_EQ(status(recht), "HTTP/1.0 502 Bad Gateway");
  EXPECT_THAT(rumpf(recht), ::testing::StartsWith(R"({"fehler":"Verbindung zu 127.77.9.99:5555 fehlgeschlagen)"));

  // Without this PC's configuration neither an installation nor an update starts.
  fs::remove(a.ordner / "konfig" / "konfig.json");
  // Both requests are otherwise in order, with a valid rank and a known device, so only the
  // missing configuration can be the reason for the refusal.
  for (const auto& [ziel, r] : std::vector<std::pair<std::string, std::string>>{
           {"/api/geraet/installieren", "{" + ip + R"(,"name":"A","rang":2})"},
           {"/api/geraet/127.77.9.5/aktualisieren", ""}}) {
    const std::string antwort = a.post(ziel, r);
    EXPECT_EQ(status(antwort), "HTTP/1.0 409 Conflict") << ziel;
    EXPECT_EQ(rumpf(antwort), R"({"fehler":"Bitte zuerst diesen PC einrichten.","code":"kein_pc"})") << ziel;
  }
}

}  // namespace
}  // namespace tarnello
