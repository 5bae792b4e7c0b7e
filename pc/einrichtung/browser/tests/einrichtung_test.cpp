/*
 * Exercises the setup core directly, without HTTP requests. Fix builds an Einrichtung on a
 * temporary folder, a settable clock, a map as key ring and a list of local addresses; the tests
 * change these inputs and read the effect through the parts of e. The parts share state: a
 * password stored with a session is redacted from then on, and a saved configuration with its key
 * ring entries shows up in the page's state and in the camera access. The idle watchdog is tested
 * apart from that, on a simulated clock of its own.
 */
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/browser/zusammenbau.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/krypto.h"
#include "core/system/plattform.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/leerlauf.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::IsEmpty;
using ::testing::HasSubstr;
using ::testing::Not;

// The callbacks given to Einrichtung capture this, so a Fix must stay where it was built. Members
// are destroyed in reverse order: e goes first, while the clock, the ring and the addresses it
// reads still exist.
struct Fix {
  // Process id and test name together keep parallel runs and neighbouring tests out of each
  // other's files.
  fs::path ordner = fs::path(::testing::TempDir()) / ("einrichtung-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::atomic<double> jetzt{1000.0};
  std::map<std::string, std::string> ring;
  std::vector<std::string> adressen;  // what the system lists for this PC
  std::unique_ptr<Einrichtung> e;
  Fix() {
    fs::remove_all(ordner);
    fs::create_directories(ordner);
    Vorgaben u;
    u.konfig_pfad = ordner / "konfig.json";
    u.uhr = [this] { return jetzt.load(); };
    // Only the reading function is filled in; the tests put secrets straight into ring, under
    // names such as "kamera:tuer" or "gruppe". A missing name gives nullopt, not an empty text.
    u.schluesselbund = Schluesselbund{[this](const std::string& n) -> std::optional<std::string> {
                                        auto it = ring.find(n);
                                        return it == ring.end() ? std::nullopt : std::optional<std::string>(it->second);
                                      },
                                      {}, {}};
    u.version = "9.9.9";
    u.eigene_adressen = [this] { return adressen; };
    e = std::make_unique<Einrichtung>(einrichtung_teile(u));
  }
  ~Fix() { fs::remove_all(ordner); }
  static Kamera kamera(const std::string& id) {
    Kamera k;
    k.id = id;
    k.name = "Haustür";
    k.ip = "192.0.2.10";
    k.port = 80;
    k.pfad = "/onvif/device_service";
    k.benutzer = "admin";
    // Upper case on purpose: the state test expects "rtsps":true for this address, so the scheme
    // has to be recognised whatever its case.
    k.stream_uri = "RTSPS://192.0.2.10/stream?x=1";
    return k;
  }
};

TEST(Einrichtung, IstIpv4) {
  for (const char* gut : {"0.0.0.0", "192.168.1.20", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(ist_ipv4(json(gut))) << gut;
  // Near misses: leading zeros, too few or too many parts, 256, blanks and a line end around the
  // text, a full-width digit, a hex part, and JSON values that are no text at all.
  for (const json& schlecht : {json("01.2.3.4"), json("1.2.3"), json("1.2.3.4.5"), json("256.1.1.1"),
                               json("1.2.3.4 "), json(" 1.2.3.4"), json("1..3.4"), json("a.b.c.d"),
                               json("1.2.3.-4"), json("１.2.3.4"), json(""), json(1234), json(nullptr),
                               json("1.2.3.4\n"), json("0x1.2.3.4"), json("1.2.3.0004")})
    EXPECT_FALSE(ist_ipv4(schlecht)) << schlecht.dump();
}

TEST(Einrichtung, SauberErsetztPasswoerterUndPinsAuchJsonMaskiert) {
  Fix f;
  const std::string passwort = "pä\"ss/wo\\rt";
  f.e->sitzungen().ablegen(Fix::kamera("k1"), passwort);
  f.e->sitzungen().ablegen(Fix::kamera("k2"), "abc");  // too short to redact
  f.e->schwaerzung().pin_merken("482913");
  const std::string roh = "Fehler mit " + passwort + " und 482913, abc";
  EXPECT_EQ(f.e->schwaerzung().sauber(roh), "Fehler mit *** und ***, abc");
  const std::string als_json = json{{"t", passwort}}.dump();             // non-ASCII kept
  const std::string als_ascii = json{{"t", passwort}}.dump(-1, ' ', true);  // \u00e4
  EXPECT_EQ(f.e->schwaerzung().sauber(als_json), "{\"t\":\"***\"}");
  EXPECT_EQ(f.e->schwaerzung().sauber(als_ascii), "{\"t\":\"***\"}");
  // A forgotten PIN is ordinary text again, so the same digits pass unchanged.
  f.e->schwaerzung().pin_vergessen("482913");
  EXPECT_EQ(f.e->schwaerzung().sauber("482913"), "482913");

  // An event with a fresh PIN: the PIN leaves once, as the last field; the
  // rest is redacted value by value, keys too.
  f.e->schwaerzung().pin_merken("482913");
  // The PIN stands second here and comes out last; the copy inside "zeilen" becomes ***, and so
  // does the key that equals the password.
  ojson ereignis{{"typ", "fertig"}, {"pin", "482913"}, {"zeilen", {"PIN 482913", passwort}},
                 {passwort, 1}};
  EXPECT_EQ(f.e->schwaerzung().sauber_ereignis(ereignis),
            R"({"typ":"fertig","zeilen":["PIN ***","***"],"***":1,"pin":"482913"})");
  // An empty "pin" is no PIN: it keeps its place in the order, while the noted PIN in the message
  // is still replaced.
  EXPECT_EQ(f.e->schwaerzung().sauber_ereignis(ojson{{"typ", "fehler"}, {"pin", ""}, {"meldung", "482913"}}),
            R"({"typ":"fehler","pin":"","meldung":"***"})");
}

// Passwords that look like parts of the JSON text around them: replaced in
// the serialized text they would break numbers, literals, quoting or keys.
TEST(Einrichtung, SchwaerzungEinesEreignissesLaesstDasJsonGanz) {
  const ojson ereignis{{"schritt", "fertig"},
                       {"port", 12345},
                       {"bekannt", true},
                       {"name", nullptr},
                       {"liste", {12345, false, "x"}},
                       {"meldung", "nicht erreichbar: 12345 true null \" \\ : \"\"\"\" \\\\\\\\ ::::"},
                       {"tiefer", {{"meldung", "a"}, {"wert", 1.5}}}};
  // Each of these also occurs in the serialized event as a number, a literal, quoting, escapes,
  // separators or a key, so a plain search and replace over the text would damage it.
  for (const std::string passwort : {"12345", "true", "null", "false", "\"\"\"\"", "\\\\\\\\", "::::", "\":\"}",
                                     "meldung", "schritt", "\"port\""}) {
    SCOPED_TRACE(passwort);
    Fix f;
    f.e->sitzungen().ablegen(Fix::kamera("k1"), passwort);
    for (bool mit_pin : {false, true}) {
      ojson daten = ereignis;
      if (mit_pin) daten["pin"] = "482913";
      const std::string text = f.e->schwaerzung().sauber_ereignis(daten);
      // Parsing without exceptions: broken JSON comes back as discarded and is reported with its
      // text, and the loop goes on to the next case.
      const ojson zurueck = ojson::parse(text, nullptr, false);
      if (zurueck.is_discarded()) {
        ADD_FAILURE() << "kein JSON: " << text;
        continue;
      }
      // Same structure: every key and every non-text value as it was.
      std::function<void(const ojson&, const ojson&)> vergleiche = [&](const ojson& vor, const ojson& nach) {
        // Numbers are compared before the types: the signed 12345 comes back from the parser as
        // unsigned, equal in value but different in type.
        if (vor.is_number()) {
          EXPECT_EQ(vor, nach) << text;  // parsing reads 12345 as unsigned
          return;
        }
        ASSERT_EQ(vor.type(), nach.type()) << text;
        if (vor.is_object()) {
          ASSERT_EQ(vor.size(), nach.size()) << text;
          // ordered_json keeps the insertion order, so both objects can be walked side by side and
          // a moved or renamed key shows up at its position.
          for (auto a = vor.begin(), b = nach.begin(); a != vor.end(); ++a, ++b) {
            EXPECT_EQ(a.key(), b.key()) << text;
            vergleiche(a.value(), b.value());
          }
        } else if (vor.is_array()) {
          ASSERT_EQ(vor.size(), nach.size()) << text;
          for (std::size_t i = 0; i < vor.size(); ++i) vergleiche(vor[i], nach[i]);
        } else if (vor.is_string()) {
          EXPECT_EQ(nach.get<std::string>().find(passwort), std::string::npos) << text;
        } else {
          EXPECT_EQ(vor, nach) << text;
        }
      };
      vergleiche(daten, zurueck);
      // *** must appear in the message exactly when the password was in it: "12345" is there and
      // gets replaced, "schritt" is not and leaves the message without a mark.
      EXPECT_EQ(zurueck.at("meldung").get<std::string>().find("***") == std::string::npos,
                ereignis["meldung"].get<std::string>().find(passwort) == std::string::npos)
          << text;
    }
  }
}

TEST(Einrichtung, SitzungenAltern) {
  Fix f;
  // The clock stands still, so all 17 sessions have the same age and only the order of storing can
  // decide which one goes.
  for (int i = 0; i < 17; ++i) f.e->sitzungen().ablegen(Fix::kamera("k" + std::to_string(i)), "pw-" + std::to_string(i));
  EXPECT_FALSE(f.e->sitzungen().sitzung(json("k0"))) << "the 17th evicts the oldest (equal times: first stored)";
  EXPECT_TRUE(f.e->sitzungen().sitzung(json("k1")));
  EXPECT_TRUE(f.e->sitzungen().sitzung(json("k16")));
  EXPECT_FALSE(f.e->sitzungen().sitzung(json(16))) << "only text ids";
  // A tenth of a second past the maximum age, counted from the stored time 1000.
  f.jetzt = 1000.0 + SITZUNG_MAX_S + 0.1;
  EXPECT_FALSE(f.e->sitzungen().sitzung(json("k16")));
  // Without a session the stored camera with its key ring password.
  Konfig k;
  k.geraet_id = "pc-1";
  k.name = "Wohnzimmer";
  k.kameras = {Fix::kamera("tuer")};
  // zugang falls back to the saved camera when no session exists. It needs both halves: the camera
  // from the file and its password from the ring, so the first call still fails.
  k.speichere(f.e->konfiguration().pfad());
  EXPECT_FALSE(f.e->zugang("tuer")) << "no password";
  f.ring["kamera:tuer"] = "geheim-123";
  auto z = f.e->zugang("tuer");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->second, "geheim-123");
  EXPECT_FALSE(f.e->zugang("hof"));
}

TEST(Einrichtung, BelegungEinmalProKameraUndBenutzer) {
  Fix f;
  // belege returns the signal of the claim and whether the caller is the one who got it. The
  // second caller receives the same signal to wait on; another user on the same camera has a claim
  // of its own.
  auto [s1, erster] = f.e->sitzungen().belege("192.0.2.10", "admin");
  auto [s2, zweiter] = f.e->sitzungen().belege("192.0.2.10", "admin");
  auto [s3, andere] = f.e->sitzungen().belege("192.0.2.10", "gast");
  EXPECT_TRUE(erster);
  EXPECT_FALSE(zweiter);
  EXPECT_EQ(s1, s2);
  EXPECT_TRUE(andere);
  // The signal works as proof of ownership: s3 belongs to "gast" and must not end the claim of
  // "admin".
  f.e->sitzungen().gib_frei("192.0.2.10", "admin", s3);  // not its signal: nothing happens
  EXPECT_FALSE(s1->gesetzt());
  f.e->sitzungen().gib_frei("192.0.2.10", "admin", s1);
  EXPECT_TRUE(s1->gesetzt()) << "waiters wake";
  // After the release the pair is free, so the next caller is a first one again.
  EXPECT_TRUE(f.e->sitzungen().belege("192.0.2.10", "admin").second);
}

TEST(Einrichtung, BekannteGeraete) {
  Fix f;
  const fs::path datei = f.ordner / "geraete.json";
  // An array, cut JSON, invalid UTF-8 and a bare string: whatever is not a JSON object reads as an
  // empty one instead of failing.
  for (const char* kaputt : {"[1,2]", "{kaputt", "\xff\xfe", "\"text\""}) {
    std::ofstream(datei) << kaputt;
    EXPECT_EQ(f.e->geraete().bekannte(), ojson::object()) << kaputt;
  }
  fs::remove(datei);
  f.e->geraete().merke_geraet("192.0.2.30", "Küche", 2, ojson{{"ecke", "oben-links"}});
  // Name and rank are replaced, but an empty placement does not erase the stored corner.
  f.e->geraete().merke_geraet("192.0.2.30", "Küche TV", 3, ojson::object());  // keeps the placement stored before
  std::string text;
  {
    // Closed before the next writes: on Windows a reader that does not share
    // deletion makes the rename onto the file fail.
    std::ifstream ein(datei);
    text.assign(std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text,
            "{\n  \"192.0.2.30\": {\n    \"name\": \"Küche TV\",\n    \"rang\": 3,\n    \"platzierung\": {\n"
            "      \"ecke\": \"oben-links\"\n    },\n    \"pin_gesetzt\": true\n  }\n}\n");

  // Installations finishing together keep every entry.
  // A failed write is counted: escaping the thread it would end the program.
  std::vector<std::thread> faeden;
  std::mutex fehler_lock;
  std::vector<std::string> fehler;
  for (int i = 0; i < 8; ++i)
    faeden.emplace_back([&, i] {
      try {
        f.e->geraete().merke_geraet("192.0.2." + std::to_string(40 + i), "TV", i, ojson::object());
      } catch (const std::exception& x) {
        std::lock_guard<std::mutex> g(fehler_lock);
        fehler.emplace_back(x.what());
      }
    });
  for (auto& t : faeden) t.join();
  EXPECT_THAT(fehler, IsEmpty());
  // The entry for .30 plus the eight from the threads, .40 to .47. Reading and writing the file
  // without a common lock would lose some of them.
  EXPECT_EQ(f.e->geraete().bekannte().size(), 9u);
}

TEST(Einrichtung, ZustandOhneUndMitKonfiguration) {
  Fix f;
  EXPECT_EQ(f.e->konfiguration().zustand().dump(),
            R"({"eingerichtet":false,"version":"9.9.9","anleitung_fire_tv":"https://tarnello.invalid/hilfe/fire-tv",)"
            R"("konfig":null,"gruppe_vorhanden":false,"webhook_token":null,"plattform":")" +
                std::string(sys::PLATTFORM) + R"(","adressen":[]})");
  Konfig k;
  k.geraet_id = "pc-1";
  k.name = "Wohnzimmer";
  k.rang = 2;
  k.kameras = {Fix::kamera("tuer")};
  k.speichere(f.e->konfiguration().pfad());
  const Bytes schluessel(32, 0x42);
  f.ring["gruppe"] = hex(schluessel);
  f.ring["kamera:tuer"] = "Kamera-Passwort-1";
  f.ring["pin_hash"] = "pbkdf2_sha256$1$00$00";
  const ojson z = f.e->konfiguration().zustand();
  EXPECT_TRUE(z.at("eingerichtet"));
  EXPECT_TRUE(z.at("gruppe_vorhanden"));
  // The token is derived from the group key, so it can be shown without showing the key.
  EXPECT_EQ(z.at("webhook_token"), webhook_token(schluessel));
  // The page gets neither the path nor the stream address, only the flag that the stream is
  // encrypted.
  EXPECT_EQ(z.at("konfig").at("kameras").at(0).dump(),
            R"({"id":"tuer","name":"Haustür","ip":"192.0.2.10","port":80,"benutzer":"admin",)"
            R"("profil_id":"generic","ohne_ereignisse":false,"rtsps":true})");
  EXPECT_EQ(z.at("konfig").at("breite_anteil"), 0.4);
  const std::string text = z.dump();
  for (const std::string& geheim : {std::string("Kamera-Passwort-1"), hex(schluessel), std::string("pbkdf2"),
                                    std::string("rtsps://"), std::string("RTSPS"), std::string("/onvif")})
    EXPECT_THAT(text, Not(HasSubstr(geheim)));
  // A broken group key reads as none.
  f.ring["gruppe"] = "zz";
  // "zz" is not hex, so no token can be derived and the field is null; the call itself does not
  // fail.
  EXPECT_EQ(f.e->konfiguration().zustand()["webhook_token"], nullptr);
}

// The page names this PC's settings page by the addresses another device of
// the household can reach: loopback and link-local ones are no use there.
TEST(Einrichtung, ZustandNenntDieAdressenDiesesPcs) {
  Fix f;
  f.adressen = {"127.0.0.1", "192.168.178.23", "169.254.7.1", "192.168.178.23", "10.1.2.3", "0.0.0.0"};
  const ojson z = f.e->konfiguration().zustand();
  EXPECT_EQ(z.at("adressen").dump(), R"(["192.168.178.23","10.1.2.3"])");
  EXPECT_EQ(z.at("plattform"), std::string(sys::PLATTFORM));
  f.adressen.clear();
  EXPECT_EQ(f.e->konfiguration().zustand().at("adressen").dump(), "[]");
}

TEST(LeerlaufWaechter, FristArbeitUndSchlaf) {
  double jetzt = 0;
  LeerlaufWaechter w(60.0, [&] { return jetzt; });
  // The program checks every 5 s; the first check that finds it due.
  auto faellig_ab = [&](double bis) -> std::optional<double> {
    for (; jetzt <= bis; jetzt += 5)
      if (w.faellig()) return jetzt;
    return std::nullopt;
  };
  EXPECT_EQ(faellig_ab(100), 60.0);
  w.lebenszeichen();  // at 60
  {
    auto a = w.arbeit();
    EXPECT_EQ(w.aktiv(), 1);
    // The last check is at 300 and the loop leaves the clock at 305, where the guard ends. From
    // there 60 s of idling lead to 365.
    EXPECT_EQ(faellig_ab(300), std::nullopt) << "a running work keeps the program";
  }
  EXPECT_EQ(w.aktiv(), 0);
  EXPECT_EQ(faellig_ab(1000), 365.0) << "the end of a work (at 305) is a sign of life";

  // Checks more than 60 s apart: the machine slept; the idle time starts anew.
  jetzt = 2000;
  // The jump from 365 to 2000 counts as sleep, so this check only restarts the idle time. Due is
  // then 2000 + 60 = 2060.
  EXPECT_FALSE(w.faellig());
  jetzt += 5;
  EXPECT_EQ(faellig_ab(3000), 2060.0);

  // With nullopt as third argument no gap counts as sleep, so 1000 s without a check are plain
  // idle time.
  LeerlaufWaechter ohne_schlaf(60.0, [&] { return jetzt; }, std::nullopt);
  jetzt += 1000;
  EXPECT_TRUE(ohne_schlaf.faellig());
  // Without an idle limit the watchdog is not due even after a million seconds.
  LeerlaufWaechter nie(std::nullopt, [&] { return jetzt; });
  jetzt += 1e6;
  EXPECT_FALSE(nie.faellig());
}

}  // namespace
}  // namespace tarnello
