#include "einrichtung/browser/pc_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/log.h"
#include "core/basis/tests/roh_klient.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/klientstart.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"
#include "tests/fixtures/eigener_ring.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string PASSWORT = "Gehe1m-Kamera!pw";
const std::string TOKEN = "testtoken-0123456789abcdefghijkl";
const std::string ZUSAMMEN_UNGUELTIG = "Platzierung ungültig (Mindest- und Höchstdauer oder Bereich passen nicht).";

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

fs::path testordner(const std::string& art) {
  return fs::path(::testing::TempDir()) / (art + "-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

Kamera kamera(const std::string& id, const std::string& ip = "192.0.2.10") {
  Kamera k;
  k.id = id;
  k.name = "Haustür";
  k.ip = ip;
  k.port = 80;
  k.pfad = "/onvif/device_service";
  k.benutzer = "admin";
  k.profil_id = "generic";
  k.stream_uri = "rtsp://" + ip + ":554/stream1";
  return k;
}

// The failure an operation throws; the test fails when there is none.
FehlerAntwort fehler_von(const std::function<void()>& tu) {
  try {
    tu();
  } catch (const FehlerAntwort& f) {
    return f;
  }
  ADD_FAILURE() << "kein Fehler";
  return {};
}

// An application object on a folder of its own, with a key ring in memory
// (the real one is in PcApiRing below) and a clock that moves only by hand.
struct Fix {
  explicit Fix(const std::string& art = "pc-api");
  fs::path ordner;
  fs::path konfig;
  fs::path schluesseldatei;
  std::atomic<double> jetzt{1000.0};
  std::map<std::string, std::string> ring;
  bool ring_gesperrt = false;
  std::unique_ptr<Einrichtung> e;
  // The desktop client: what was asked of it, and its answers.
  std::vector<std::vector<std::string>> gestartet;
  std::vector<HttpAnfrage> anfragen;
  sys::Sperrhalter halter = sys::Sperrhalter::keiner;
  int klient_status = 200;
  ~Fix() { fs::remove_all(ordner); }
  FehlerAntwort fehler(const json& koerper) {
    return fehler_von([&] { pc_einrichten(*e, koerper); });
  }
};

Fix::Fix(const std::string& art)
    : ordner(testordner(art)), konfig(ordner / "konfig" / "konfig.json"),
      schluesseldatei(ordner / "konfig" / "gruppe.schluessel") {
  {
    fs::remove_all(ordner);
    fs::create_directories(ordner);
    Vorgaben u;
    u.konfig_pfad = konfig;
    u.uhr = [this] { return jetzt.load(); };
    u.schluesselbund = Schluesselbund{
        [this](const std::string& n) -> std::optional<std::string> {
          auto it = ring.find(n);
          return it == ring.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [this](const std::string& n, const std::string& w) {
          if (ring_gesperrt) throw GeheimnisFehler("Schluesselbund gesperrt");
          ring[n] = w;
        },
        [this](const std::string& n) { ring.erase(n); }};
    u.profile = Profile{};
    u.version = "9.9.9";
    KlientTeile k;
    k.programm = "/bin/true";  // a program file that is there
    k.sperrdatei = ordner / "tarnello.lock";
    k.beende = [this](const fs::path&, std::string_view, double) { return halter; };
    k.starte = [this](const std::vector<std::string>& a) -> std::optional<sys::Kindfehler> {
      gestartet.push_back(a);
      return std::nullopt;
    };
    k.http = [this](const HttpAnfrage& a) {
      anfragen.push_back(a);
      if (klient_status == 0) throw std::runtime_error("keine Verbindung");
      HttpAntwort r;
      r.status = klient_status;
      return r;
    };
    k.schlafe = [this](double s) { jetzt = jetzt + s; };
    k.uhr = [this] { return jetzt.load(); };
    u.klient = k;
    e = std::make_unique<Einrichtung>(einrichtung_teile(u));
  }
}

// ---------------------------------------------------------------- placement

TEST(PcApiPlatzierung, PrueftJedesFeldInSeinerReihenfolge) {
  struct Fall {
    json roh;
    std::string erwartet;  // the map's JSON text, or the message
  };
  const Fall faelle[] = {
      {json(), "{}"},
      {json::object(), "{}"},
      {json::parse(R"({"ecke":null,"groesse_prozent":null})"), "{}"},
      // unknown fields are dropped, known ones come in a fixed order
      {json::parse(R"({"farbe":"rot","hoechstens_s":3600,"ecke":"oben-links","nachlauf_s":0,"groesse_prozent":50,)"
                   R"("mindestens_s":600})"),
       R"({"ecke":"oben-links","groesse_prozent":50,"nachlauf_s":0,"mindestens_s":600,"hoechstens_s":3600})"},
      {json::parse(R"({"mindestens_s":20,"hoechstens_s":20})"), R"({"mindestens_s":20,"hoechstens_s":20})"},
      {json::array(), "Platzierung ungültig."},
      {json("unten-rechts"), "Platzierung ungültig."},
      {json(5), "Platzierung ungültig."},
      {json::parse(R"({"ecke":"mitte"})"), "Platzierung ungültig (ecke)."},
      {json::parse(R"({"ecke":"OBEN-LINKS"})"), "Platzierung ungültig (ecke)."},
      {json::parse(R"({"ecke":3})"), "Platzierung ungültig (ecke)."},
      {json::parse(R"({"groesse_prozent":19})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"groesse_prozent":51})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"groesse_prozent":true})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"groesse_prozent":30.0})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"groesse_prozent":"30"})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"groesse_prozent":18446744073709551646})"), "Platzierung ungültig (groesse_prozent)."},
      {json::parse(R"({"nachlauf_s":-1})"), "Platzierung ungültig (nachlauf_s)."},
      {json::parse(R"({"nachlauf_s":601})"), "Platzierung ungültig (nachlauf_s)."},
      {json::parse(R"({"mindestens_s":601})"), "Platzierung ungültig (mindestens_s)."},
      {json::parse(R"({"hoechstens_s":0})"), "Platzierung ungültig (hoechstens_s)."},
      {json::parse(R"({"hoechstens_s":3601})"), "Platzierung ungültig (hoechstens_s)."},
      {json::parse(R"({"mindestens_s":11,"hoechstens_s":10})"), "Platzierung ungültig (mindestens_s > hoechstens_s)."},
      // the first broken rule in the order of the fields wins
      {json::parse(R"({"hoechstens_s":0,"groesse_prozent":5,"ecke":"x"})"), "Platzierung ungültig (ecke)."},
      {json::parse(R"({"hoechstens_s":0,"nachlauf_s":-5})"), "Platzierung ungültig (nachlauf_s)."},
      {json::parse(R"({"mindestens_s":700,"hoechstens_s":10})"), "Platzierung ungültig (mindestens_s)."},
  };
  for (const auto& f : faelle) {
    std::string ist;
    try {
      ist = pruefe_api_platzierung(f.roh).dump();
    } catch (const FehlerAntwort& a) {
      EXPECT_EQ(a.status, 400) << f.roh.dump();
      EXPECT_TRUE(a.extra.empty()) << f.roh.dump();
      ist = a.meldung;
    }
    EXPECT_EQ(ist, f.erwartet) << f.roh.dump();
  }
}

TEST(PcApiPlatzierung, GepruefteWerteAlsAngabe) {
  const auto p = als_platzierungsangabe(
      pruefe_api_platzierung(json::parse(R"({"ecke":"unten-links","nachlauf_s":0,"hoechstens_s":90})")));
  EXPECT_EQ(p, (Platzierungsangabe{"unten-links", std::nullopt, 0, std::nullopt, 90}));
  EXPECT_EQ(als_platzierungsangabe(pruefe_api_platzierung(json())), Platzierungsangabe{});
}

// ---------------------------------------------------------------- body

// Without any camera session every body that passes the checks ends at the
// 409: so the table shows both what is refused and what is let through.
TEST(PcApi, KoerperWirdFeldFuerFeldGeprueft) {
  const std::string NAME = "Bitte einen Namen für diesen PC angeben (höchstens 60 Zeichen, keine Steuerzeichen).";
  const std::string RANG = "Der Rang muss eine Zahl von 1 bis 99 sein.";
  const std::string PARTNER = "Partner muss eine Liste von IPv4-Adressen sein.";
  const std::string PANEL = "Panel muss ein Text sein.";
  const std::string KEINE = "Bitte zuerst die Kamera prüfen.";
  auto mit = [](json aenderung) {
    json k = {{"name", "Büro"}, {"rang", 5}};
    for (auto& [feld, wert] : aenderung.items()) k[feld] = wert;
    return k;
  };
  json viele = json::array();
  for (int i = 0; i < 65; ++i) viele.push_back("10.0.0." + std::to_string(i));
  json genug = viele;
  genug.erase(genug.size() - 1);
  std::string panel64;
  for (int i = 0; i < 64; ++i) panel64 += "ä";
  struct Fall {
    json koerper;
    int status;
    std::string meldung;
  };
  const Fall faelle[] = {
      {json::object(), 400, NAME},
      {mit({{"name", nullptr}}), 400, NAME},
      {mit({{"name", 7}}), 400, NAME},
      {mit({{"name", "   "}}), 400, NAME},
      {mit({{"name", std::string(61, 'x')}}), 400, NAME},
      {mit({{"name", "Bü\nro"}}), 400, NAME},
      {mit({{"name", "  " + std::string(60, 'x') + "  "}}), 409, KEINE},  // trimmed first
      {mit({{"name", 7}, {"rang", true}}), 400, NAME},                   // name before rank
      {json{{"name", "Büro"}}, 400, RANG},
      {mit({{"rang", true}}), 400, RANG},
      {mit({{"rang", 0}}), 400, RANG},
      {mit({{"rang", 100}}), 400, RANG},
      {mit({{"rang", 5.0}}), 400, RANG},
      {mit({{"rang", "5"}}), 400, RANG},
      {mit({{"rang", nullptr}}), 400, RANG},
      {mit({{"rang", 99}}), 409, KEINE},
      {mit({{"rang", 1}, {"partner", nullptr}}), 409, KEINE},
      {mit({{"rang", 0}, {"partner", "x"}}), 400, RANG},  // rank before partner
      {mit({{"partner", "192.168.1.2"}}), 400, PARTNER},
      {mit({{"partner", json::array({"192.168.1.2", "192.168.1.256"})}}), 400, PARTNER},
      {mit({{"partner", json::array({1})}}), 400, PARTNER},
      {mit({{"partner", viele}}), 400, PARTNER},
      {mit({{"partner", genug}}), 409, KEINE},
      {mit({{"panel", 3}}), 400, PANEL},
      {mit({{"panel", panel64 + "x"}}), 400, PANEL},
      {mit({{"panel", panel64}}), 409, KEINE},  // characters, not bytes
      {mit({{"panel", nullptr}}), 409, KEINE},
      {mit({{"panel", 3}, {"platzierung", 3}}), 400, PANEL},
      {mit({{"platzierung", {{"groesse_prozent", 19}}}}), 400, "Platzierung ungültig (groesse_prozent)."},
      {mit({{"platzierung", {{"farbe", "rot"}, {"ecke", "oben-links"}}}}), 409, KEINE},
      {mit({{"platzierung", nullptr}}), 409, KEINE},
      {mit({{"platzierung", 1}, {"kamera_id", 1}}), 400, "Platzierung ungültig."},
      {mit({{"kamera_id", 1}}), 400, "Kamera-ID ungültig."},
      {mit({{"kamera_id", json::array()}}), 400, "Kamera-ID ungültig."},
      {mit({{"kamera_id", "onvif-sn1"}}), 409, KEINE},
      {mit({{"kamera_id", nullptr}}), 409, KEINE},
  };
  Fix f;
  for (const auto& fall : faelle) {
    const FehlerAntwort a = f.fehler(fall.koerper);
    EXPECT_EQ(a.status, fall.status) << fall.koerper.dump();
    EXPECT_EQ(a.meldung, fall.meldung) << fall.koerper.dump();
    const ojson extra = fall.status == 409 ? ojson{{"code", "keine_kamera"}} : ojson::object();
    EXPECT_EQ(a.extra, extra) << fall.koerper.dump();
  }
  EXPECT_FALSE(fs::exists(f.konfig));
  EXPECT_TRUE(f.ring.empty());
}

// ---------------------------------------------------------------- which camera

TEST(PcApi, OhneKameraIdNurDieEinzigeGepruefteKamera) {
  Fix f;
  const json koerper = {{"name", "Büro"}, {"rang", 5}};
  f.e->sitzungen().ablegen(kamera("onvif-sn1", "192.0.2.11"), PASSWORT);
  f.e->sitzungen().ablegen(kamera("onvif-sn2", "192.0.2.12"), "anderes-pw");
  // two checked cameras: none is meant
  EXPECT_EQ(f.fehler(koerper).status, 409);

  json mit_id = koerper;
  mit_id["kamera_id"] = "onvif-sn2";
  const ojson a = pc_einrichten(*f.e, mit_id);
  EXPECT_EQ(a.at("konfig").at("kameras").at(0).at("id"), "onvif-sn2");
  EXPECT_EQ(f.ring.at("kamera:onvif-sn2"), "anderes-pw");
  // the session is used up: a second POST right after changes the PC with
  // the stored camera, whose password stays
  EXPECT_FALSE(f.e->sitzungen().sitzung(json("onvif-sn2")));
  EXPECT_FALSE(pc_einrichten(*f.e, mit_id).contains("pin"));
  EXPECT_EQ(f.ring.at("kamera:onvif-sn2"), "anderes-pw");

  // one left: without an id that one is meant
  const ojson b = pc_einrichten(*f.e, koerper);
  EXPECT_EQ(b.at("konfig").at("kameras").size(), 2u);
  EXPECT_EQ(b.at("konfig").at("kameras").at(1).at("id"), "onvif-sn1");
  EXPECT_EQ(f.ring.at("kamera:onvif-sn1"), PASSWORT);

  // a session older than 30 minutes is gone, by id and without (without
  // an id the PC, set up by now, is changed with its stored camera)
  f.e->sitzungen().ablegen(kamera("onvif-sn3"), PASSWORT);
  f.jetzt = f.jetzt + SITZUNG_MAX_S + 1;
  json sn3_alt = koerper;
  sn3_alt["kamera_id"] = "onvif-sn3";
  EXPECT_EQ(f.fehler(sn3_alt).status, 409);
  EXPECT_FALSE(pc_einrichten(*f.e, koerper).contains("pin"));
  f.e->sitzungen().ablegen(kamera("onvif-sn3"), PASSWORT);
  f.e->sitzungen().ablegen(kamera("onvif-sn4"), PASSWORT);
  f.jetzt = f.jetzt + SITZUNG_MAX_S - 1;
  f.e->sitzungen().ablegen(kamera("onvif-sn5"), PASSWORT);
  f.jetzt = f.jetzt + 2;
  // sn3 and sn4 are too old now: sn5 is the only one
  EXPECT_EQ(pc_einrichten(*f.e, koerper).at("konfig").at("kameras").back().at("id"), "onvif-sn5");
  json sn3 = koerper;
  sn3["kamera_id"] = "onvif-sn3";
  EXPECT_EQ(f.fehler(sn3).status, 409);
}

// ---------------------------------------------------------------- a change without a camera check

// Once set up, the corner (or name, rank, partners) changes without the
// camera's password: the stored camera, its password and the PIN in use
// stay; only what the body gives changes.
TEST(PcApiAenderung, OhneKamerapruefungBleibenKameraPasswortUndPin) {
  Fix f;
  // not set up: nothing to keep
  EXPECT_EQ(f.fehler(json{{"name", "Büro"}, {"rang", 5}}).extra, (ojson{{"code", "keine_kamera"}}));
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  const ojson erste = pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}, {"partner", {"10.0.0.7"}},
                                               {"platzierung", {{"ecke", "oben-links"}, {"groesse_prozent", 30}}}});
  const std::string pin = erste.at("pin").get<std::string>();
  const auto ring_vorher = f.ring;

  const json aenderung = {{"name", "Arbeitszimmer"}, {"rang", 5}, {"partner", {"10.0.0.7"}},
                          {"platzierung", {{"ecke", "unten-rechts"}}}};
  const ojson a = pc_einrichten(*f.e, aenderung);
  EXPECT_EQ(a.at("ok"), true);
  EXPECT_FALSE(a.contains("pin"));
  EXPECT_FALSE(a.contains("schluesseldatei"));
  EXPECT_THAT(a.dump(), Not(HasSubstr(PASSWORT)));
  const Konfig k = Konfig::lade(f.konfig);
  EXPECT_EQ(k.name, "Arbeitszimmer");
  EXPECT_EQ(k.platzierung.ecke, "unten-rechts");
  EXPECT_EQ(k.platzierung.groesse_prozent, 30);  // not in the body: kept
  EXPECT_EQ(k.partner_ips, std::vector<std::string>{"10.0.0.7"});
  ASSERT_EQ(k.kameras.size(), 1u);
  EXPECT_EQ(k.kameras[0], kamera("onvif-sn1"));
  EXPECT_EQ(f.ring, ring_vorher);  // password, group key and PIN hash as they were
  EXPECT_TRUE(pruefe_pin(pin, f.ring.at("pin_hash")));

  // the stored camera by its id too; an id that is neither checked nor stored is none
  json mit_id = aenderung;
  mit_id["kamera_id"] = "onvif-sn1";
  mit_id["rang"] = 7;
  EXPECT_EQ(pc_einrichten(*f.e, mit_id).at("konfig").at("rang"), 7);
  mit_id["kamera_id"] = "onvif-sn9";
  EXPECT_EQ(f.fehler(mit_id).status, 409);
  // two checked cameras and no choice still mean none
  f.e->sitzungen().ablegen(kamera("onvif-sn2", "192.0.2.12"), PASSWORT);
  f.e->sitzungen().ablegen(kamera("onvif-sn3", "192.0.2.13"), PASSWORT);
  EXPECT_EQ(f.fehler(aenderung).status, 409);
  EXPECT_EQ(f.ring, ring_vorher);
}

// A stored configuration without a PIN hash (a key ring that was emptied)
// gets a new PIN with the change, shown once.
TEST(PcApiAenderung, OhneGespeichertePinKommtEineNeue) {
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}});
  f.ring.erase("pin_hash");
  const ojson a = pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 6}});
  ASSERT_TRUE(a.contains("pin"));
  EXPECT_TRUE(pruefe_pin(a.at("pin").get<std::string>(), f.ring.at("pin_hash")));
  EXPECT_EQ(f.ring.at("kamera:onvif-sn1"), PASSWORT);
}

// A change that fails halfway leaves the earlier state: the old konfig.json
// and key ring, nothing half-changed.
TEST(PcApiAenderung, GescheiterteAenderungLaesstDenAltenStand) {
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}, {"platzierung", {{"ecke", "oben-links"}}}});
  const std::string konfig_vorher = lies(f.konfig);
  const auto ring_vorher = f.ring;
  const FehlerAntwort a = fehler_von([&] {
    detail::pc_einrichten(*f.e, json{{"name", "Küche"}, {"rang", 6}, {"platzierung", {{"ecke", "unten-links"}}}},
                          [&](const PcArgs& args, PcUmgebung u) {
                            EXPECT_TRUE(args.pin_behalten);
                            EXPECT_FALSE(u.kamera_passwort);
                            u.speichere_konfig = [&](const Konfig& k, const fs::path& p) {
                              k.speichere(p);  // written, then the run breaks off
                              throw fs::filesystem_error("abgebrochen", p,
                                                         std::make_error_code(std::errc::io_error));
                            };
                            return richte_pc_ein(args, std::move(u));
                          });
  });
  EXPECT_EQ(a.status, 502);
  EXPECT_FALSE(a.extra.contains("pin"));
  EXPECT_EQ(lies(f.konfig), konfig_vorher);
  EXPECT_EQ(f.ring, ring_vorher);
}

// ---------------------------------------------------------------- the desktop client

// After the setup the client starts on the written file, once a running one
// has ended; a holder that does not end keeps the new one from starting.
TEST(PcApiKlient, StartetDenKlientenAufDerGeschriebenenDatei) {
  struct Fall {
    sys::Sperrhalter halter;
    bool startet;
  };
  for (const Fall fall : {Fall{sys::Sperrhalter::keiner, true}, Fall{sys::Sperrhalter::beendet, true},
                          Fall{sys::Sperrhalter::laeuft_noch, false}, Fall{sys::Sperrhalter::fremd, false},
                          Fall{sys::Sperrhalter::unbekannt, false}}) {
    SCOPED_TRACE(static_cast<int>(fall.halter));
    Fix f;
    f.halter = fall.halter;
    f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    const ojson a = pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 2}});
    EXPECT_TRUE(a.at("ok").get<bool>());  // the setup stands either way
    ASSERT_EQ(a.at("klient").at("laeuft").get<bool>(), fall.startet) << a.dump();
    if (fall.startet) {
      ASSERT_EQ(f.gestartet.size(), 1u);
      EXPECT_EQ(f.gestartet[0], (std::vector<std::string>{"/bin/true", "--konfig", f.konfig.string()}));
      EXPECT_FALSE(a.at("klient").contains("grund"));
      ASSERT_FALSE(f.anfragen.empty());
      EXPECT_EQ(f.anfragen.back().url, "http://127.0.0.1:8765/status");
    } else {
      EXPECT_TRUE(f.gestartet.empty());
      EXPECT_THAT(a.at("klient").at("grund").get<std::string>(), HasSubstr("Tarnello läuft schon"));
    }
  }
}

TEST(PcApiKlient, EinKlientDerSichNichtMeldetOderFehlt) {
  {
    Fix f;
    f.klient_status = 0;  // a refused connection counts the same: no answer
    f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    const double vorher = f.jetzt;
    const ojson a = pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 2}});
    EXPECT_FALSE(a.at("klient").at("laeuft").get<bool>());
    EXPECT_THAT(a.at("klient").at("grund").get<std::string>(), HasSubstr("meldet sich aber nicht"));
    EXPECT_GE(f.jetzt - vorher, KLIENT_START_FRIST_S);
    EXPECT_GT(f.anfragen.size(), 10u);  // it kept asking until the deadline
  }
  {
    Fix f;
    f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    Vorgaben u;
    u.konfig_pfad = f.konfig;
    u.schluesselbund = f.e->konfiguration().schluesselbund();
    u.profile = Profile{};
    KlientTeile k;
    k.programm = f.ordner / "fehlt" / "tarnello_desktop";
    bool gestartet = false;
    k.starte = [&](const std::vector<std::string>&) -> std::optional<sys::Kindfehler> {
      gestartet = true;
      return std::nullopt;
    };
    u.klient = k;
    Einrichtung e(einrichtung_teile(u));
    e.sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    const ojson a = pc_einrichten(e, json{{"name", "Büro"}, {"rang", 2}});
    EXPECT_FALSE(gestartet);
    EXPECT_THAT(a.at("klient").at("grund").get<std::string>(), HasSubstr("nicht vollständig installiert"));
  }
}

// The test asks the running client's device server with the group's webhook
// token, which no answer carries.
// The program's end (Ctrl+C) stops the wait for a client that does not
// answer: the HTTP thread waiting under it would hold up the end.
TEST(PcApiKlient, ProgrammendeBeendetDasWartenAufDenKlienten) {
  Fix f;
  f.klient_status = 0;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  auto schlafe = [&f](double s) {
    f.e->stoppe();
    f.jetzt = f.jetzt + s;
  };
  KlientTeile k;
  k.programm = "/bin/true";
  k.sperrdatei = f.ordner / "tarnello.lock";
  k.beende = [](const fs::path&, std::string_view, double) { return sys::Sperrhalter::keiner; };
  k.starte = [](const std::vector<std::string>&) -> std::optional<sys::Kindfehler> { return std::nullopt; };
  k.http = [&f](const HttpAnfrage& a) -> HttpAntwort {
    f.anfragen.push_back(a);
    throw std::runtime_error("keine Verbindung");
  };
  k.schlafe = schlafe;
  k.uhr = [&f] { return f.jetzt.load(); };
  Klientstart start(k);
  const double vorher = f.jetzt;
  const Klientstand s = start.starte(f.konfig, f.e->halt());
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.grund.empty());
  EXPECT_LE(f.anfragen.size(), 2u);
  EXPECT_LT(f.jetzt - vorher, KLIENT_START_FRIST_S / 4);
}

TEST(PcApiKlient, TestFragtDenLaufendenKlienten) {
  Fix f;
  EXPECT_EQ(fehler_von([&] { pc_testen(*f.e, json::object()); }).extra.value("code", ""), "nicht_eingerichtet");
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 2}});
  const std::string token = webhook_token(*f.e->konfiguration().gruppenschluessel());
  struct Fall {
    int status;
    bool gezeigt;
    std::string grund;
  };
  const Fall faelle[] = {
      {200, true, ""},
      {503, false, "startet gerade neu"},
      {404, false, "älter als diese Einrichtung"},
      {403, false, "anderen Einrichtung"},
      {429, false, "anderen Einrichtung"},
      {0, false, "läuft auf diesem PC gerade nicht"},
      {500, false, "nicht geklappt"},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.status);
    f.anfragen.clear();
    f.klient_status = fall.status;
    const ojson a = pc_testen(*f.e, json::object());
    ASSERT_EQ(f.anfragen.size(), 1u);
    const HttpAnfrage& q = f.anfragen[0];
    EXPECT_EQ(q.methode, "POST");
    // the local test show, never the group's show request
    EXPECT_EQ(q.url, "http://127.0.0.1:8765/probe?dauer=15");
    EXPECT_EQ(q.kopf, (std::vector<std::pair<std::string, std::string>>{{"X-Tarnello-Token", token}}));
    EXPECT_EQ(a.at("gezeigt").get<bool>(), fall.gezeigt);
    if (fall.gezeigt) {
      EXPECT_EQ(a.at("dauer_s"), 15);
    }
    if (!fall.grund.empty()) {
      EXPECT_THAT(a.at("grund").get<std::string>(), HasSubstr(fall.grund));
    }
    EXPECT_THAT(a.dump(), Not(HasSubstr(token)));
  }
}

// Whether the client runs, for the pages: one short request, never more.
TEST(PcApiKlient, LaeuftFragtKurzNachDemStatus) {
  Fix f;
  for (const int status : {200, 0, 503}) {
    SCOPED_TRACE(status);
    f.anfragen.clear();
    f.klient_status = status;
    const Klientstand s = f.e->klient().laeuft();
    EXPECT_EQ(s.ok, status == 200);
    EXPECT_EQ(s.grund.empty(), status == 200);
    ASSERT_EQ(f.anfragen.size(), 1u);
    EXPECT_EQ(f.anfragen[0].url, "http://127.0.0.1:8765/status");
    EXPECT_LE(f.anfragen[0].verbindung_s + 0.0, f.anfragen[0].gesamt_s);
    EXPECT_LE(f.anfragen[0].gesamt_s, 1.0);
  }
}

TEST(PcApiKlient, KameraIdWirdFuerDieAdresseKodiert) {
  EXPECT_EQ(detail::url_teil("onvif-sn1"), "onvif-sn1");
  EXPECT_EQ(detail::url_teil("a b&dauer=600"), "a%20b%26dauer%3D600");
  EXPECT_EQ(detail::url_teil("t\xc3\xbcr"), "t%C3%BCr");
}

// ---------------------------------------------------------------- failures

// The fresh PIN is redacted from every failure while it is known, and is
// forgotten afterwards; the session stays for another try.
TEST(PcApi, FehlschlagZeigtDiePinNieUndBehaeltDieSitzung) {
  struct Fall {
    std::function<void(const std::string& pin)> wirf;
    int status;
    std::string meldung;
  };
  const Fall faelle[] = {
      {[](const std::string& pin) { throw EinrichtungsFehler("PIN " + pin + " und " + PASSWORT + " passen nicht"); },
       502, "PIN *** und *** passen nicht"},
      {[](const std::string& pin) { throw KonfigFehler("kaputt bei " + pin); }, 502,
       "Einrichtung fehlgeschlagen (KonfigFehler)"},
      {[](const std::string& pin) { throw std::runtime_error(pin); }, 502, "Einrichtung fehlgeschlagen (Fehler)"},
      {[](const std::string& pin) { throw PlatzierungFehler("Platzierung ungueltig: " + pin); }, 400,
       ZUSAMMEN_UNGUELTIG},
  };
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  for (const auto& fall : faelle) {
    std::string pin;
    bool verdeckt = false;
    log::Mitschnitt mitschnitt;
    const FehlerAntwort a = fehler_von([&] {
      detail::pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}}, [&](const PcArgs& args, PcUmgebung u) -> Konfig {
        pin = args.pin.value_or("");
        verdeckt = f.e->schwaerzung().sauber(pin) == "***";
        EXPECT_EQ(u.kamera, kamera("onvif-sn1"));
        EXPECT_EQ(u.kamera_passwort, PASSWORT);
        fall.wirf(pin);
        return {};
      });
    });
    EXPECT_TRUE(pin_gueltig(pin)) << fall.meldung;
    EXPECT_TRUE(verdeckt) << fall.meldung;
    EXPECT_EQ(a.status, fall.status);
    EXPECT_EQ(a.meldung, fall.meldung);
    EXPECT_TRUE(a.extra.empty());
    EXPECT_EQ(f.e->schwaerzung().sauber("PIN " + pin), "PIN " + pin);  // forgotten again
    EXPECT_TRUE(f.e->sitzungen().sitzung(json("onvif-sn1")));
    EXPECT_THAT(mitschnitt.alles(), Not(HasSubstr(pin)));
  }
}

// A failed setup that could not put the PIN hash back leaves the new PIN in
// force: the answer shows it this one time, besides the message.
TEST(PcApi, BleibtDieNeuePinInKraftZeigtSieDerFehlschlag) {
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  f.ring["pin_hash"] = hash_pin("111111");
  bool gescheitert = false;
  const FehlerAntwort a = fehler_von([&] {
    detail::pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}}, [&](const PcArgs& args, PcUmgebung u) {
      const Schluesselbund ring = *u.schluesselbund;
      u.schluesselbund->setze = [&, ring](const std::string& n, const std::string& w) {
        if (gescheitert && n == "pin_hash") throw GeheimnisFehler("gesperrt");
        ring.setze(n, w);
      };
      u.speichere_konfig = [&](const Konfig&, const fs::path& p) {
        gescheitert = true;
        throw fs::filesystem_error("Konfiguration nicht gespeichert", p,
                                   std::make_error_code(std::errc::no_space_on_device));
      };
      return richte_pc_ein(args, std::move(u));
    });
  });
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.meldung, HasSubstr("die neue PIN gilt"));
  ASSERT_TRUE(a.extra.contains("pin"));
  const std::string pin = a.extra.at("pin").get<std::string>();
  EXPECT_THAT(a.meldung, Not(HasSubstr(pin)));
  EXPECT_TRUE(pruefe_pin(pin, f.ring.at("pin_hash")));
  EXPECT_TRUE(f.e->sitzungen().sitzung(json("onvif-sn1")));
}

// A first setup ended after the key ring took the key but before
// konfig.json: the next one writes the key file and names it in the answer.
TEST(PcApi, NachUnterbrochenerErsterEinrichtungKommtDieSchluesseldatei) {
  Fix f;
  const std::string gespeichert(64, 'e');
  f.ring["gruppe"] = gespeichert;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  const ojson a = pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}});
  EXPECT_EQ(a.at("ok"), true);
  ASSERT_TRUE(a.contains("schluesseldatei"));
  EXPECT_EQ(a.at("schluesseldatei"), f.schluesseldatei.string());
  EXPECT_EQ(lies(f.schluesseldatei), gespeichert + "\n");
  EXPECT_EQ(f.ring.at("gruppe"), gespeichert);
}

// A full disk: the new konfig.json cannot be written, and neither could any
// put-back. The old file never changed, so the answer claims nothing is left
// unrestored, and the old PIN stays in force.
TEST(PcApi, VolleFestplatteMeldetNurWasWirklichBlieb) {
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  ASSERT_EQ(pc_einrichten(*f.e, json{{"name", "Büro"}, {"rang", 5}}).at("ok"), true);
  const std::string konfig_vorher = lies(f.konfig);
  const std::string pin_hash = f.ring.at("pin_hash");
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  const auto voll = [](const fs::path& p) {
    return fs::filesystem_error("nicht gespeichert", p, std::make_error_code(std::errc::no_space_on_device));
  };
  int wiederhergestellt = 0;
  const FehlerAntwort a = fehler_von([&] {
    detail::pc_einrichten(*f.e, json{{"name", "Küche"}, {"rang", 6}}, [&](const PcArgs& args, PcUmgebung u) {
      u.speichere_konfig = [&](const Konfig&, const fs::path& p) { throw voll(p); };
      u.stelle_datei_her = [&](const fs::path& p, std::string_view, unsigned) {
        ++wiederhergestellt;
        throw voll(p);
      };
      return richte_pc_ein(args, std::move(u));
    });
  });
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.meldung, Not(HasSubstr("nicht alles liess sich zuruecksetzen")));
  EXPECT_THAT(a.meldung, Not(HasSubstr("konfig.json")));
  EXPECT_FALSE(a.extra.contains("pin"));
  EXPECT_EQ(lies(f.konfig), konfig_vorher);
  EXPECT_EQ(f.ring.at("pin_hash"), pin_hash);
  EXPECT_EQ(wiederhergestellt, 0);  // an unchanged file needs no put-back
}

// The real setup's own failures, as the page sees them.
TEST(PcApi, FehlschlaegeDerEinrichtung) {
  const json koerper = {{"name", "Büro"}, {"rang", 5}};
  {
    Fix f;
    f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    f.ring_gesperrt = true;
    const FehlerAntwort a = f.fehler(koerper);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.meldung, "Schluesselbund nicht verfuegbar (GeheimnisFehler); es wurde nichts gespeichert");
    EXPECT_FALSE(fs::exists(f.konfig));
    EXPECT_TRUE(f.e->sitzungen().sitzung(json("onvif-sn1")));
    // and once the key ring is back, the same camera goes through
    f.ring_gesperrt = false;
    EXPECT_EQ(pc_einrichten(*f.e, koerper).at("ok"), true);
  }
  {
    Fix f;
    f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
    fs::create_directories(f.konfig.parent_path());
    std::ofstream(f.konfig) << "{kaputt";
    const FehlerAntwort a = f.fehler(koerper);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.meldung, "Einrichtung fehlgeschlagen (KonfigFehler)");
    EXPECT_EQ(lies(f.konfig), "{kaputt");
    EXPECT_TRUE(f.ring.empty());
  }
}

// ---------------------------------------------------------------- joining a group

// The second PC takes the first one's key file: one group, no new key, and
// the key in no answer and no log line.
TEST(PcApiGruppe, ZweiterPcTrittMitDerSchluesseldateiBei) {
  Fix erster("pc-api-erster");
  erster.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  const ojson a = pc_einrichten(*erster.e, json{{"name", "Büro"}, {"rang", 1}});
  ASSERT_TRUE(a.contains("schluesseldatei"));
  const std::string datei = lies(erster.schluesseldatei);
  const std::string schluessel = erster.ring.at("gruppe");
  ASSERT_EQ(datei, schluessel + "\n");
  EXPECT_EQ(a.at("schluesseldatei_inhalt"), datei);

  Fix zweiter("pc-api-zweiter");
  zweiter.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  log::Mitschnitt mitschnitt;
  // as a file picked in the page gives it: with its line end, maybe a CR
  const ojson b = pc_einrichten(*zweiter.e, json{{"name", "Wohnzimmer"}, {"rang", 2},
                                                 {"gruppenschluessel", schluessel + "\r\n"}});
  EXPECT_EQ(zweiter.ring.at("gruppe"), schluessel);
  EXPECT_FALSE(b.contains("schluesseldatei"));
  EXPECT_FALSE(b.contains("schluesseldatei_inhalt"));
  EXPECT_FALSE(fs::exists(zweiter.schluesseldatei));
  EXPECT_THAT(b.dump() + mitschnitt.alles() + lies(zweiter.konfig), Not(HasSubstr(schluessel)));
  EXPECT_EQ(zweiter.e->schwaerzung().sauber(schluessel), schluessel);  // forgotten again

  // The same again on a PC that already has a group of its own: it moves
  // over to the first PC's group.
  Fix dritter("pc-api-dritter");
  dritter.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  pc_einrichten(*dritter.e, json{{"name", "Küche"}, {"rang", 3}});
  ASSERT_NE(dritter.ring.at("gruppe"), schluessel);
  dritter.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  pc_einrichten(*dritter.e, json{{"name", "Küche"}, {"rang", 3}, {"gruppenschluessel", datei}});
  EXPECT_EQ(dritter.ring.at("gruppe"), schluessel);
}

// A file that is no key file is refused before anything is written, with
// the message that names the file the page should pick.
TEST(PcApiGruppe, KeineSchluesseldateiWirdAbgelehnt) {
  const std::string MELDUNG =
      "Diese Datei ist kein Gruppenschlüssel von Tarnello. Bitte die Datei „gruppe.schluessel“ vom anderen PC "
      "wählen.";
  const std::string hex64(64, 'a');
  const json faelle[] = {
      "",
      "\n",
      std::string(63, 'a'),
      std::string(66, 'a'),
      hex64 + "\nzweite Zeile",
      std::string(62, 'a') + "zz",
      "{\"name\": \"Büro\", \"rang\": 1}",  // konfig.json picked by mistake
      hex64 + std::string(70 * 1024, ' '),     // larger than any key file
      hex64.substr(0, 10) + "\xff" + hex64.substr(11),
      5,
      true,
      json::array({hex64}),
  };
  Fix f;
  f.e->sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  for (const auto& datei : faelle) {
    const FehlerAntwort a = f.fehler(json{{"name", "Büro"}, {"rang", 1}, {"gruppenschluessel", datei}});
    EXPECT_EQ(a.status, 400) << datei.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(a.meldung, MELDUNG);
    EXPECT_EQ(a.extra, (ojson{{"code", "gruppenschluessel"}}));
  }
  EXPECT_TRUE(f.ring.empty());
  EXPECT_FALSE(fs::exists(f.konfig));
  EXPECT_FALSE(fs::exists(f.schluesseldatei));
  EXPECT_TRUE(f.e->sitzungen().sitzung(json("onvif-sn1")));
  // the command line's rule for the same content
  EXPECT_THROW(detail::gruppenschluessel_aus_text(std::string(63, 'a')), EinrichtungsFehler);
  EXPECT_EQ(hex(detail::gruppenschluessel_aus_text(" " + hex64 + "\n")), hex64);
}

// ---------------------------------------------------------------- the real key ring, over HTTP

using testhilfe::im_eigenen_ring;
using testhilfe::in_testumgebung;

TEST(PcApiImEigenenRing, LaeuftUndBesteht) {
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  if (im_eigenen_ring()) GTEST_SKIP() << "schon im eigenen Schluesselbund";
  auto l = testhilfe::im_eigenen_ring_ausfuehren("PcApiRing.*");
  EXPECT_EQ(l.code, 0) << l.aus << l.err;
  EXPECT_THAT(l.aus, HasSubstr("[  PASSED  ] 2 tests."));
  EXPECT_THAT(l.aus, Not(HasSubstr("SKIPPED")));
}

class PcApiRing : public ::testing::Test {
 protected:
  const std::vector<std::string> NAMEN = {"kamera:onvif-sn1", "gruppe", "pin_hash"};
  fs::path ordner = testordner("pc-api-ring");
  fs::path konfig = ordner / "konfig" / "konfig.json";
  fs::path schluesseldatei = ordner / "konfig" / "gruppe.schluessel";
  std::unique_ptr<EinrichtungsServer> s;

  void SetUp() override {
    if (!im_eigenen_ring()) GTEST_SKIP() << "laeuft in PcApiImEigenenRing";
    nutze_geheimnis_speicher(std::nullopt);
    for (const auto& n : NAMEN) loesche_geheimnis(n);
    fs::remove_all(ordner);
    fs::create_directories(ordner / "web");
    ServerVorgaben o;
    o.token = TOKEN;
    o.web = ordner / "web";
    o.umfeld.konfig_pfad = konfig;
    o.umfeld.profile = Profile{};
    o.umfeld.version = "9.9.9";
    o.umfeld.klient = KlientTeile{};  // no client program: nothing is started
    s = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o)));
  }
  void TearDown() override {
    if (!im_eigenen_ring()) return;
    s->stoppe();
    for (const auto& n : NAMEN) loesche_geheimnis(n);
    fs::remove_all(ordner);
  }

  struct HttpErgebnis {
    std::string status;
    json rumpf;
    std::string roh;
  };
  HttpErgebnis post(const json& koerper) {
    const std::string text = koerper.dump();
    test::Klient k(s->port());
    k.sende("POST /api/pc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) +
            "\r\nX-Tarnello-Token: " + TOKEN + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
            text);
    HttpErgebnis a;
    a.roh = k.lies_alles();
    a.status = a.roh.substr(0, a.roh.find("\r\n"));
    const auto p = a.roh.find("\r\n\r\n");
    a.rumpf = json::parse(p == std::string::npos ? "null" : a.roh.substr(p + 4), nullptr, false);
    return a;
  }
};

TEST_F(PcApiRing, ErsteEinrichtungSchreibtAllesUndNurEinmal) {
  s->einrichtung().sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  const json koerper = {{"name", "  Büro  "},
                        {"rang", 3},
                        {"partner", {"192.168.1.21"}},
                        {"panel", "links"},
                        {"platzierung", {{"ecke", "oben-links"}, {"groesse_prozent", 30}, {"nachlauf_s", 20},
                                         {"farbe", "rot"}}}};
  log::Mitschnitt mitschnitt;
  const HttpErgebnis a = post(koerper);
  ASSERT_EQ(a.status, "HTTP/1.0 200 OK") << a.roh;
  const std::string pin = a.rumpf.at("pin").get<std::string>();
  EXPECT_TRUE(pin_gueltig(pin));
  EXPECT_EQ(a.rumpf.at("ok"), true);
  EXPECT_EQ(a.rumpf.at("schluesseldatei"), schluesseldatei.string());
  // the answer's view is that of the written file
  const Konfig k = Konfig::lade(konfig);
  EXPECT_EQ(a.rumpf.at("konfig"), json::parse(konfig_oeffentlich(k).dump()));
  EXPECT_EQ(k.name, "Büro");
  EXPECT_EQ(k.rang, 3);
  EXPECT_EQ(k.partner_ips, std::vector<std::string>{"192.168.1.21"});
  EXPECT_EQ(k.panel, "links");
  EXPECT_EQ(k.platzierung, (Platzierung{"oben-links", 30, 20, 15, 600}));
  ASSERT_EQ(k.kameras.size(), 1u);
  EXPECT_EQ(k.kameras[0], kamera("onvif-sn1"));
  // the three key ring entries and the key file
  EXPECT_EQ(hole_geheimnis("kamera:onvif-sn1"), PASSWORT);
  const auto gruppe = hole_geheimnis("gruppe");
  ASSERT_TRUE(gruppe);
  EXPECT_THAT(*gruppe, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(lies(schluesseldatei), *gruppe + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(schluesseldatei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(pruefe_pin(pin, hole_geheimnis("pin_hash").value_or("")));
  // no secret where it does not belong; the new key only once, as the key
  // file's content for the page's download
  EXPECT_EQ(a.rumpf.at("schluesseldatei_inhalt"), *gruppe + "\n");
  EXPECT_EQ(a.roh.find(*gruppe), a.roh.rfind(*gruppe));
  for (const std::string& text : {a.roh, lies(konfig), mitschnitt.alles()}) {
    EXPECT_THAT(text, Not(HasSubstr(PASSWORT)));
  }
  for (const std::string& text : {lies(konfig), mitschnitt.alles()}) {
    EXPECT_THAT(text, Not(HasSubstr(*gruppe)));
  }
  EXPECT_THAT(lies(konfig) + mitschnitt.alles(), Not(HasSubstr(pin)));
  EXPECT_EQ(s->einrichtung().schwaerzung().sauber(pin), pin);  // out of the redaction set again

  // the session is used up: the same body again is a change with the
  // stored camera, which keeps the password and the PIN in the key ring
  const auto pin_hash = hole_geheimnis("pin_hash");
  json aenderung = koerper;
  aenderung["platzierung"] = {{"ecke", "unten-rechts"}};
  const HttpErgebnis zweite = post(aenderung);
  ASSERT_EQ(zweite.status, "HTTP/1.0 200 OK") << zweite.roh;
  EXPECT_FALSE(zweite.rumpf.contains("pin"));
  EXPECT_THAT(zweite.roh, Not(HasSubstr(PASSWORT)));
  EXPECT_EQ(hole_geheimnis("kamera:onvif-sn1"), PASSWORT);
  EXPECT_EQ(hole_geheimnis("pin_hash"), pin_hash);
  EXPECT_EQ(Konfig::lade(konfig).platzierung, (Platzierung{"unten-rechts", 30, 20, 15, 600}));
}

TEST_F(PcApiRing, MitGespeichertemSchluesselKeineSchluesseldatei) {
  s->einrichtung().sitzungen().ablegen(kamera("onvif-sn1"), PASSWORT);
  ASSERT_EQ(post({{"name", "Büro"}, {"rang", 3}}).status, "HTTP/1.0 200 OK");
  const auto gruppe = hole_geheimnis("gruppe");
  const std::string datei = lies(schluesseldatei);
  const std::string konfig_vorher = lies(konfig);

  // A stored mindestens_s 15 and a given hoechstens_s 10 do not fit: 400,
  // and nothing is written.
  s->einrichtung().sitzungen().ablegen(kamera("onvif-sn1"), "neues-" + PASSWORT);
  const auto pin_hash = hole_geheimnis("pin_hash");
  const HttpErgebnis falsch = post({{"name", "Büro"}, {"rang", 3}, {"platzierung", {{"hoechstens_s", 10}}}});
  EXPECT_EQ(falsch.status, "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(falsch.rumpf, (json{{"fehler", ZUSAMMEN_UNGUELTIG}}));
  EXPECT_EQ(lies(konfig), konfig_vorher);
  EXPECT_EQ(hole_geheimnis("kamera:onvif-sn1"), PASSWORT);
  EXPECT_EQ(hole_geheimnis("pin_hash"), pin_hash);
  EXPECT_TRUE(s->einrichtung().sitzungen().sitzung(json("onvif-sn1")));

  // with the stored key: no key file in the answer, key and file unchanged
  const HttpErgebnis b = post({{"name", "Büro"}, {"rang", 4}, {"kamera_id", "onvif-sn1"}});
  ASSERT_EQ(b.status, "HTTP/1.0 200 OK") << b.roh;
  EXPECT_FALSE(b.rumpf.contains("schluesseldatei"));
  EXPECT_FALSE(b.rumpf.contains("schluesseldatei_inhalt"));
  EXPECT_THAT(b.roh, Not(HasSubstr(*gruppe)));
  EXPECT_EQ(hole_geheimnis("gruppe"), gruppe);
  EXPECT_EQ(lies(schluesseldatei), datei);
  EXPECT_EQ(hole_geheimnis("kamera:onvif-sn1"), "neues-" + PASSWORT);
  EXPECT_TRUE(pruefe_pin(b.rumpf.at("pin").get<std::string>(), hole_geheimnis("pin_hash").value_or("")));
  EXPECT_EQ(Konfig::lade(konfig).rang, 4);
}

}  // namespace
}  // namespace tarnello
