#include "einrichtung/browser/kamerapruefung.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/krypto.h"
#include "core/basis/tests/roh_klient.h"
#include "core/kamera/onvif.h"
#include "einrichtung/browser/api_regeln.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"
#include "tests/fixtures/kamera_double.h"
#include "tests/fixtures/tcp_ziele.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string BENUTZER = "admin";
const std::string PASSWORT = "Kamera-Geheim-42";

Profile profile() { return lade(fs::path(TARNELLO_QUELLE) / "profiles"); }

// Entries of the double's log that match.
int zaehle(const json& protokoll, const std::function<bool(const json&)>& passt) {
  int n = 0;
  for (const auto& e : protokoll) n += passt(e) ? 1 : 0;
  return n;
}
bool anfrage(const json& e, const std::string& name) { return e.value("anfrage", "") == name; }
bool bild_login(const json& e) { return e.value("aktion", "") == "snapshot" && e.value("anmeldung", false); }
bool gehalten(const json& e) { return e.value("aktion", "") == "gehalten"; }

struct Fix {
  fs::path ordner = fs::path(::testing::TempDir()) / ("kamerapruefung-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::atomic<double> jetzt{5000.0};
  std::vector<Kandidat> kandidaten;
  KlientFabrik fabrik;          // empty: standard_fabrik
  BildHole bild_hole;           // empty: the real Digest GET
  KameraPruefung::Warte warte;  // empty: the real wait
  std::unique_ptr<Einrichtung> e;
  std::unique_ptr<KameraPruefung> k;

  Fix() {
    fs::remove_all(ordner);
    fs::create_directories(ordner);
  }
  ~Fix() { fs::remove_all(ordner); }
  void baue() {
    Vorgaben u;
    u.konfig_pfad = ordner / "konfig.json";
    u.uhr = [this] { return jetzt.load(); };
    u.schluesselbund =
        Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
    u.profile = profile();
    u.kandidaten = kandidaten;
    u.klient_fabrik = fabrik;
    u.bild_hole = bild_hole;
    u.version = "1";
    e = std::make_unique<Einrichtung>(einrichtung_teile(u));
    k = std::make_unique<KameraPruefung>(*e, warte);
  }
  static json koerper(const std::string& passwort = PASSWORT) {
    return json{{"ip", "127.0.0.1"}, {"benutzer", " " + BENUTZER + " "}, {"passwort", passwort}};
  }
  // The failure of a call, or a test failure when it succeeds.
  template <class F>
  FehlerAntwort fehler(F&& f) {
    try {
      f();
    } catch (const FehlerAntwort& x) {
      return x;
    }
    ADD_FAILURE() << "kein Fehler";
    return {};
  }
};

// A client whose every request goes through `http`.
KlientFabrik fabrik_mit(HttpSender http) {
  return [http](const std::string& ip, const std::string& b, const std::string& p, int port,
                const std::string& pfad) {
    auto k = std::make_unique<OnvifKlient>(ip, b, p, port, pfad);
    k->http = http;
    return k;
  };
}

// ---------------------------------------------------------------- check

TEST(KameraPruefung, ErmitteltDieKameraAmDoubleUndLegtDieSitzungAb) {
  test::KameraDouble kamera(BENUTZER, PASSWORT);
  // A camera that puts its login into the stream address.
  kamera.steuere({{"stream_uri", "rtsp://admin:" + PASSWORT + "@127.0.0.1:554/cam/realmonitor?channel=1&subtype=1"}});
  Fix f;
  f.kandidaten = {{kamera.port, "/onvif/device_service"}};
  f.baue();
  json b = Fix::koerper();
  b["name"] = "  Haustür  ";
  const ojson a = f.k->pruefe(b);
  std::vector<std::string> felder;
  for (const auto& [name, wert] : a.items()) felder.push_back(name);
  EXPECT_EQ(felder, (std::vector<std::string>{"id", "name", "ip", "port", "hersteller", "modell", "firmware",
                                              "profil", "faehigkeiten", "stream"}));
  EXPECT_EQ(a.at("id"), kamera_id("SN123", "127.0.0.1"));
  EXPECT_EQ(a.at("name"), "Haustür");
  EXPECT_EQ(a.at("ip"), "127.0.0.1");
  EXPECT_EQ(a.at("port"), kamera.port);
  EXPECT_EQ(a.at("hersteller"), "Doppel & Co");
  EXPECT_EQ(a.at("modell"), "DK-1");
  EXPECT_EQ(a.at("firmware"), "1.0.0");
  EXPECT_EQ(a.at("profil").dump(), R"x({"id":"generic","name":"ONVIF-Kamera (allgemein)","getestet":false})x");
  EXPECT_EQ(a.at("faehigkeiten").dump(), R"({"stream":true,"bewegung":true,"person":true})");
  EXPECT_EQ(a.at("stream").at("uri"), "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1");
  EXPECT_THAT(a.dump(), Not(HasSubstr(PASSWORT)));
  const auto s = f.e->sitzungen().sitzung(a.at("id").get<std::string>());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->passwort, PASSWORT);
  EXPECT_EQ(s->kamera.benutzer, BENUTZER);  // trimmed
}

// The camera refuses in each way a camera does: one login, then the lock,
// which only the clock lifts.
TEST(KameraPruefung, AbgelehnteAnmeldungEinVersuchDannGesperrtOhneKontakt) {
  for (const json& ablehnen : {json(nullptr), json("403"), json("fault")}) {
    SCOPED_TRACE(ablehnen.dump());
    test::KameraDouble kamera(BENUTZER, PASSWORT);
    if (!ablehnen.is_null()) kamera.steuere({{"ablehnen", ablehnen}});
    Fix f;
    // Three candidates: none after the refusing one is contacted.
    f.kandidaten = {{kamera.port, "/onvif/device_service"}, {kamera.port, "/onvif/service"}, {kamera.port, "/x"}};
    f.baue();
    const std::string falsch = ablehnen.is_null() ? "falsches-Passwort" : PASSWORT;
    const FehlerAntwort a = f.fehler([&] { f.k->pruefe(Fix::koerper(falsch)); });
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(fehler_text(a, f.e->schwaerzung()),
              R"({"fehler":"Die Kamera hat Benutzer oder Passwort abgelehnt. Es wird nicht erneut versucht )"
              R"((die Kamera könnte sonst Ihren PC sperren).","code":"anmeldung"})");
    EXPECT_EQ(kamera.protokoll().size(), 1u) << kamera.protokoll().dump();

    f.jetzt = f.jetzt + 59.4;
    const FehlerAntwort g = f.fehler([&] { f.k->pruefe(Fix::koerper(PASSWORT)); });
    EXPECT_EQ(g.status, 429);
    EXPECT_EQ(g.extra["code"], "gesperrt");
    EXPECT_GE(g.extra["wartezeit_s"].get<int>(), 1);
    EXPECT_LE(g.extra["wartezeit_s"].get<int>(), 60);
    EXPECT_THAT(g.meldung, StartsWith("Die Kamera hat diese Anmeldung eben abgelehnt."));
    EXPECT_EQ(kamera.protokoll().size(), 1u);
    // Another user of the same camera is not locked.
    json andere = Fix::koerper(PASSWORT);
    andere["benutzer"] = "gast";
    EXPECT_EQ(f.fehler([&] { f.k->pruefe(andere); }).status, 401);
    EXPECT_EQ(kamera.protokoll().size(), 2u);

    f.jetzt = f.jetzt + 1;
    kamera.steuere({{"ablehnen", nullptr}});
    EXPECT_NO_THROW(f.k->pruefe(Fix::koerper(PASSWORT)));
  }
}

TEST(KameraPruefung, Kandidat404DannTrefferMitDessenPort) {
  test::KameraDouble falscher_pfad(BENUTZER, PASSWORT);
  falscher_pfad.steuere({{"fehlt", {"/onvif/device_service"}}});
  test::KameraDouble kamera(BENUTZER, PASSWORT);
  Fix f;
  f.kandidaten = {{falscher_pfad.port, "/onvif/device_service"}, {kamera.port, "/onvif/device_service"}};
  f.baue();
  const ojson a = f.k->pruefe(Fix::koerper());
  EXPECT_EQ(a.at("port"), kamera.port);
  EXPECT_EQ(falscher_pfad.protokoll().size(), 1u);
  EXPECT_EQ(f.k->sperre().rest_s("127.0.0.1", BENUTZER), 0);
}

TEST(KameraPruefung, ZeitueberschreitungAufJedemKandidatenOhneSperre) {
  Fix f;
  f.kandidaten = {{80, "/onvif/device_service"}, {8080, "/onvif/service"}};
  int versuche = 0;
  f.fabrik = fabrik_mit([&](const HttpAnfrage&) -> HttpAntwort {
    ++versuche;
    throw HttpZeitFehler("Zeit abgelaufen");
  });
  f.baue();
  for (int runde = 1; runde <= 2; ++runde) {
    const FehlerAntwort a = f.fehler([&] { f.k->pruefe(Fix::koerper()); });
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.extra["code"], "nicht_erreichbar");
    EXPECT_THAT(a.meldung, HasSubstr("antwortet auf keinem bekannten ONVIF-Port/-Pfad"));
    EXPECT_EQ(versuche, 2 * runde);  // every candidate, and no lock the second time
  }
}

// Nothing at the address and something at the address that is no usable
// camera ask the household for different things (power and address, or the
// camera app's setting), so the answers tell them apart.
TEST(KameraPruefung, NiemandDaOderDaAberOhneKameradienst) {
  struct Fall {
    const char* was;
    std::function<HttpAntwort()> antwort;
    const char* code;
  };
  const std::vector<Fall> faelle = {
      {"Zeitueberschreitung", []() -> HttpAntwort { throw HttpZeitFehler("Zeit abgelaufen"); }, "nicht_erreichbar"},
      {"Verbindung abgelehnt", []() -> HttpAntwort { throw HttpVerbindungsFehler("abgelehnt"); }, "nicht_erreichbar"},
      {"Webserver ohne Kameradienst", [] { HttpAntwort h; h.status = 404; h.inhalt = "nicht hier"; return h; }, "nicht_auswertbar"},
  };
  for (const auto& fall : faelle) {
    Fix f;
    f.kandidaten = {{80, "/onvif/device_service"}, {8080, "/onvif/service"}};
    f.fabrik = fabrik_mit([&](const HttpAnfrage&) { return fall.antwort(); });
    f.baue();
    const FehlerAntwort a = f.fehler([&] { f.k->pruefe(Fix::koerper()); });
    EXPECT_EQ(a.status, 502) << fall.was;
    EXPECT_EQ(a.extra["code"], fall.code) << fall.was;
    EXPECT_EQ(f.k->sperre().rest_s("127.0.0.1", BENUTZER), 0) << fall.was;  // no login was refused
  }
}

// A typo in the address: no host there, every port silent. The check says
// so after one short knock instead of waiting out each candidate (3 s
// each, 24 s for these eight), and logs in nowhere.
TEST(KameraPruefung, StummeAdresseAntwortetNachEinemKurzenAnklopfen) {
  const std::string IP = "127.77.9.9";
  std::vector<std::unique_ptr<testhilfe::StummesZiel>> stumm;
  Fix f;
  for (int port : {47101, 47102, 47103, 47104}) {
    stumm.push_back(std::make_unique<testhilfe::StummesZiel>(IP, port));
    f.kandidaten.push_back({port, "/onvif/device_service"});
    f.kandidaten.push_back({port, "/onvif/service"});
  }
  f.baue();  // the program's own client and knock
  json b = Fix::koerper();
  b["ip"] = IP;
  const auto start = std::chrono::steady_clock::now();
  const FehlerAntwort a = f.fehler([&] { f.k->pruefe(b); });
  const double dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.extra["code"], "nicht_erreichbar");
  EXPECT_THAT(a.meldung, HasSubstr(IP));
  EXPECT_THAT(a.meldung, HasSubstr("47101: keine Antwort"));
  EXPECT_LT(dauer, 4 * ANKLOPF_S) << "the knock's deadline, not each candidate's";
  EXPECT_EQ(f.k->sperre().rest_s(IP, BENUTZER), 0);
}

TEST(KameraPruefung, AnklopfenJePort) {
  const std::string IP = "127.77.9.10";
  testhilfe::StummesZiel stumm(IP, 47111);
  testhilfe::OffenesZiel offen(IP, 47112);
  struct Fall {
    std::vector<int> ports;
    std::optional<std::string> grund;
  };
  const Fall faelle[] = {
      {{47113}, "47113: ECONNREFUSED"},  // nobody listens: a reset at once
      {{47111}, "47111: keine Antwort"},
      {{47111, 47113, 47111}, "47111: keine Antwort, 47113: ECONNREFUSED"},  // each port once
      {{47112}, std::nullopt},
      {{47111, 47113, 47112}, std::nullopt},  // one that takes it is enough
      {{0, 70000}, ""},
  };
  for (const auto& fall : faelle) EXPECT_EQ(klopfe_an(IP, fall.ports, 0.5), fall.grund) << ::testing::PrintToString(fall.ports);
  EXPECT_EQ(klopfe_an("kamera.lan", {80}, 0.5), "keine IPv4-Adresse");
  bool bytes = false;
  EXPECT_EQ(offen.verbindungen(&bytes), 2);
  EXPECT_FALSE(bytes) << "a knock sends nothing";
}

TEST(KameraPruefung, SpaetererFehlerMitStatusIstAbgelehntSonstNichtAuswertbar) {
  // A camera that answers the device information and then refuses or fails.
  struct Fall {
    long status;
    int erwartet;
    std::string meldung;
  };
  for (const Fall& fall : {Fall{401, 401, ""}, Fall{500, 401, ""}, Fall{404, 502, "Kamera nicht auswertbar (OnvifFehler)"}}) {
    SCOPED_TRACE(fall.status);
    Fix f;
    f.kandidaten = {{80, "/onvif/device_service"}};
    f.fabrik = fabrik_mit([&](const HttpAnfrage& a) {
      HttpAntwort h;
      const bool info = a.kopf[0].second.find("GetDeviceInformation") != std::string::npos;
      h.status = info ? 200 : fall.status;
      if (info) h.inhalt = "<Manufacturer>X</Manufacturer>";
      return h;
    });
    f.baue();
    const FehlerAntwort a = f.fehler([&] { f.k->pruefe(Fix::koerper()); });
    EXPECT_EQ(a.status, fall.erwartet);
    if (!fall.meldung.empty()) {
      EXPECT_EQ(a.meldung, fall.meldung);
    }
    EXPECT_EQ(f.k->sperre().rest_s("127.0.0.1", BENUTZER) > 0, fall.erwartet == 401);
  }
}

TEST(KameraPruefung, EingabenWerdenVorJedemKontaktGeprueft) {
  Fix f;
  f.kandidaten = {{80, "/onvif/device_service"}};
  f.fabrik = [](const std::string&, const std::string&, const std::string&, int,
                const std::string&) -> std::unique_ptr<OnvifKlient> {
    ADD_FAILURE() << "Kamera kontaktiert";
    throw OnvifFehler("nein");
  };
  f.baue();
  const std::string ip = "Bitte eine gültige IPv4-Adresse der Kamera angeben.";
  const std::string benutzer = "Bitte den Kamera-Benutzer angeben.";
  const std::string passwort = "Bitte das Kamera-Passwort angeben.";
  const std::string name = "Bitte einen gültigen Namen für die Kamera angeben (höchstens 60 Zeichen).";
  auto benannt = [](std::string n) {
    return json{{"ip", "192.0.2.1"}, {"benutzer", "a"}, {"passwort", "b"}, {"name", std::move(n)}};
  };
  const std::pair<json, std::string> faelle[] = {
      {benannt("a\nb"), name},
      {benannt("Hof\x01Tor"), name},
      {benannt("Hof\xE2\x80\xAE" "roT"), name},
      {benannt("Ga\xE2\x80\x8Brage"), name},
      {{{"benutzer", "a"}, {"passwort", "b"}}, ip},
      {{{"ip", "192.168.01.2"}, {"benutzer", "a"}, {"passwort", "b"}}, ip},
      {{{"ip", 3232235777}, {"benutzer", "a"}, {"passwort", "b"}}, ip},
      {{{"ip", "192.0.2.1"}, {"passwort", "b"}}, benutzer},
      {{{"ip", "192.0.2.1"}, {"benutzer", " \t "}, {"passwort", "b"}}, benutzer},
      {{{"ip", "192.0.2.1"}, {"benutzer", std::string(129, 'u')}, {"passwort", "b"}}, benutzer},
      {{{"ip", "192.0.2.1"}, {"benutzer", 7}, {"passwort", "b"}}, benutzer},
      {{{"ip", "192.0.2.1"}, {"benutzer", "a"}, {"passwort", ""}}, passwort},
      {{{"ip", "192.0.2.1"}, {"benutzer", "a"}, {"passwort", std::string(257, 'p')}}, passwort},
      {{{"ip", "192.0.2.1"}, {"benutzer", "a"}}, passwort},
      {{{"ip", "192.0.2.1"}, {"benutzer", "a"}, {"passwort", json::array()}}, passwort},
  };
  for (const auto& [koerper, meldung] : faelle) {
    const FehlerAntwort a = f.fehler([&] { f.k->pruefe(koerper); });
    EXPECT_EQ(a.status, 400) << koerper.dump();
    EXPECT_EQ(a.meldung, meldung) << koerper.dump();
  }
}

TEST(KameraPruefung, ZweiGleichzeitigePruefungenEineLaeuftDieAndereNicht) {
  test::KameraDouble kamera(BENUTZER, PASSWORT);
  Fix f;
  f.kandidaten = {{kamera.port, "/onvif/device_service"}};
  f.baue();
  kamera.steuere({{"halten", true}});
  auto erste = std::async(std::launch::async, [&] { return f.k->pruefe(Fix::koerper()); });
  ASSERT_TRUE(testhilfe::warte_bis([&] { return zaehle(kamera.protokoll(), gehalten) == 1; }, 10, 0.01));
  const FehlerAntwort a = f.fehler([&] { f.k->pruefe(Fix::koerper()); });
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.meldung, "Für diese Kamera läuft bereits eine Prüfung.");
  EXPECT_EQ(a.extra["code"], "laeuft");
  EXPECT_EQ(zaehle(kamera.protokoll(), gehalten), 1);
  kamera.steuere({{"halten", false}});
  EXPECT_EQ(erste.get()["port"], kamera.port);
  EXPECT_EQ(zaehle(kamera.protokoll(), [](const json& e) { return anfrage(e, "GetDeviceInformation"); }), 1);
}

// ---------------------------------------------------------------- still picture

struct MitKamera : Fix {
  test::KameraDouble kamera{BENUTZER, PASSWORT};
  std::string id;
  MitKamera() { kandidaten = {{kamera.port, "/onvif/device_service"}}; }
  void pruefe() {
    if (!e) baue();
    id = k->pruefe(koerper())["id"].get<std::string>();
    kamera.steuere({{"protokoll_leeren", true}});
  }
};

TEST(KameraStandbild, HoltEinJpegMitDigestUndNimmtEsZehnSekundenAusDemCache) {
  MitKamera f;
  f.pruefe();
  const std::string bild = f.k->standbild(f.id);
  ASSERT_GE(bild.size(), 2u);
  EXPECT_EQ(bild.substr(0, 2), "\xFF\xD8");
  // The smallest profile's snapshot address, one login.
  const json p = f.kamera.protokoll();
  EXPECT_EQ(zaehle(p, bild_login), 1) << p.dump();
  for (const auto& e : p) {
    if (anfrage(e, "GetSnapshotUri")) {
      EXPECT_EQ(e["token"], "neben&2");
    }
  }
  f.jetzt = f.jetzt + 9.9;
  EXPECT_EQ(f.k->standbild(f.id), bild);
  EXPECT_EQ(zaehle(f.kamera.protokoll(), bild_login), 1);
  f.jetzt = f.jetzt + 0.2;
  EXPECT_EQ(f.k->standbild(f.id), bild);
  // The address came from its own cache: no further SOAP request.
  const json q = f.kamera.protokoll();
  EXPECT_EQ(zaehle(q, bild_login), 2);
  EXPECT_EQ(zaehle(q, [](const json& e) { return anfrage(e, "GetSnapshotUri"); }), 1);
}

TEST(KameraStandbild, ZweiGleichzeitigeAnfragenEinAbruf) {
  MitKamera f;
  std::promise<void> wartet;
  f.warte = [&](Stoppsignal& s, double sek) {
    EXPECT_EQ(sek, WARTE_S);
    wartet.set_value();
    s.warte(sek);
  };
  f.baue();
  f.pruefe();
  f.kamera.steuere({{"halten", true}});
  auto erste = std::async(std::launch::async, [&] { return f.k->standbild(f.id); });
  ASSERT_TRUE(testhilfe::warte_bis([&] { return zaehle(f.kamera.protokoll(), gehalten) == 1; }, 10, 0.01));
  auto zweite = std::async(std::launch::async, [&] { return f.k->standbild(f.id); });
  wartet.get_future().wait();
  f.kamera.steuere({{"halten", false}});
  const std::string a = erste.get();
  EXPECT_EQ(zweite.get(), a);
  EXPECT_EQ(a.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(zaehle(f.kamera.protokoll(), bild_login), 1);
}

TEST(KameraStandbild, FremderRechnerInDerAdresseBekommtKeineAnmeldung) {
  MitKamera f;
  f.pruefe();
  // The foreign host listens on the camera's port and notes every connection.
  testhilfe::OffenesZiel fremd("127.0.0.2", f.kamera.port);
  f.kamera.steuere({{"snapshot_host", "127.0.0.2"}});
  const FehlerAntwort a = f.fehler([&] { f.k->standbild(f.id); });
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.meldung, "Standbild nicht verfügbar");
  const auto soap = [](const json& e) { return e.contains("anfrage"); };
  const json p = f.kamera.protokoll();
  EXPECT_EQ(zaehle(p, [](const json& e) { return e.value("aktion", "") == "snapshot"; }), 0) << p.dump();
  const int anfragen = zaehle(p, soap);
  // Pictures pause for 300 s without any contact.
  f.jetzt = f.jetzt + 299;
  EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
  EXPECT_EQ(f.kamera.protokoll().size(), p.size());
  // After the pause the cached address (600 s) is still foreign: again no contact.
  f.jetzt = f.jetzt + 2;
  EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
  EXPECT_EQ(f.kamera.protokoll().size(), p.size());
  bool bytes = false;
  EXPECT_EQ(fremd.verbindungen(&bytes), 0) << "nothing, let alone a login, reaches the foreign host";
  EXPECT_FALSE(bytes);
  // A fresh address after its cache time names the camera again.
  f.kamera.steuere({{"snapshot_host", nullptr}});
  f.jetzt = f.jetzt + 600;
  EXPECT_EQ(f.k->standbild(f.id).substr(0, 2), "\xFF\xD8");
  EXPECT_GT(zaehle(f.kamera.protokoll(), soap), anfragen);
}

TEST(KameraStandbild, AbgelehntesBildSperrtBisZurNeuenPruefung) {
  MitKamera f;
  f.pruefe();
  f.kamera.steuere({{"snapshot_ablehnen", true}});
  EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
  EXPECT_EQ(zaehle(f.kamera.protokoll(), bild_login), 1);
  f.kamera.steuere({{"snapshot_ablehnen", false}});
  // The refusal also locks the login of (IP, user), for the check too.
  f.jetzt = f.jetzt + 400;
  EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
  EXPECT_EQ(zaehle(f.kamera.protokoll(), bild_login), 1);
  f.pruefe();
  EXPECT_EQ(f.k->standbild(f.id).substr(0, 2), "\xFF\xD8");
}

TEST(KameraStandbild, AnmeldungGesperrtGiltAuchFuerBilder) {
  MitKamera f;
  f.pruefe();
  f.k->sperre().merke("127.0.0.1", BENUTZER);
  EXPECT_EQ(f.fehler([&] { f.k->pruefe(Fix::koerper()); }).extra["code"], "gesperrt");
  EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
  EXPECT_EQ(f.kamera.protokoll().size(), 0u);
}

// What the double cannot send: bodies around the cap, other bytes, statuses.
TEST(KameraStandbild, AntwortenDerBildabfrage) {
  struct Fall {
    long status;
    std::string inhalt;
    bool bild;
    bool gesperrt_bis_pruefung;  // counted as a refused login
  };
  const std::string jpeg_max = "\xFF\xD8" + std::string(BILD_MAX - 2, 'x');
  const Fall faelle[] = {
      {200, jpeg_max, true, false},
      {200, jpeg_max + "y", false, false},
      {200, "GIF89a", false, false},
      {200, "\xFF", false, false},
      {200, "", false, false},
      {404, "\xFF\xD8", false, false},
      {500, "", false, false},
      {400, "", false, true},
      {401, "", false, true},
      {403, "", false, true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(std::to_string(fall.status) + " " + std::to_string(fall.inhalt.size()));
    MitKamera f;
    int abrufe = 0;
    f.bild_hole = [&](const std::string& uri, const std::string& b, const std::string& p) {
      ++abrufe;
      EXPECT_THAT(uri, StartsWith("http://127.0.0.1:" + std::to_string(f.kamera.port) + "/cgi-bin/snapshot.cgi"));
      EXPECT_EQ(b, BENUTZER);
      EXPECT_EQ(p, PASSWORT);
      return BildAntwort{fall.status, fall.inhalt};
    };
    f.baue();
    f.pruefe();
    if (fall.bild) {
      EXPECT_EQ(f.k->standbild(f.id).size(), BILD_MAX);
      continue;
    }
    EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).meldung, "Standbild nicht verfügbar");
    // After the picture pause only a new check gives a refused camera a new chance.
    f.jetzt = f.jetzt + BILD_FEHLER_S + SPERRE_S + 1;
    EXPECT_EQ(f.fehler([&] { f.k->standbild(f.id); }).status, 404);
    EXPECT_EQ(abrufe, fall.gesperrt_bis_pruefung ? 1 : 2);
  }
}

// Every check makes a session and a camera id; the pictures (up to 8 MiB
// each) must go with their sessions, not pile up for the program's run.
TEST(KameraStandbild, BildstandLebtNichtLaengerAlsSeineSitzung) {
  MitKamera f;
  f.baue();
  f.pruefe();
  const Kamera basis = f.e->sitzungen().sitzung(f.id)->kamera;
  auto pruefe_und_hole = [&](const std::string& id) {
    Kamera k = basis;
    k.id = id;
    f.e->sitzungen().ablegen(k, PASSWORT);
    EXPECT_EQ(f.k->standbild(id).substr(0, 2), "\xFF\xD8") << id;
  };
  // More cameras than sessions: the state of the dropped ones goes too.
  for (std::size_t i = 0; i < SITZUNG_MAX + 4; ++i) pruefe_und_hole("kamera-" + std::to_string(i));
  EXPECT_EQ(f.k->bildstaende(), SITZUNG_MAX);
  // Expired sessions leave nothing behind.
  f.jetzt = f.jetzt + SITZUNG_MAX_S + 1;
  pruefe_und_hole("spaeter");
  EXPECT_EQ(f.k->bildstaende(), 1u);
  EXPECT_EQ(f.fehler([&] { f.k->standbild("kamera-0"); }).meldung, "Kamera unbekannt");
  // A new check of the camera starts afresh: not the old session's picture.
  const int logins = zaehle(f.kamera.protokoll(), bild_login);
  f.jetzt = f.jetzt + 1;
  pruefe_und_hole("spaeter");
  EXPECT_EQ(zaehle(f.kamera.protokoll(), bild_login), logins + 1);
}

TEST(KameraStandbild, UnbekannteUndNurStreamKameras) {
  Fix f;
  f.baue();
  EXPECT_EQ(f.fehler([&] { f.k->standbild("gibt-es-nicht"); }).meldung, "Kamera unbekannt");
  const auto id = f.k->stream(json{{"stream_uri", "rtsp://192.0.2.9/s"}, {"benutzer", "a"}, {"passwort", "b"}})["id"];
  const FehlerAntwort a = f.fehler([&] { f.k->standbild(id.get<std::string>()); });
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.meldung, "Standbild nicht verfügbar");
}

// ---------------------------------------------------------------- stream-only cameras

TEST(KameraStream, SaubereAdresseIdUndZugang) {
  Fix f;
  f.baue();
  const json voll = {{"stream_uri", "  rtsp://Hans:" + PASSWORT + "@Cam.Example.COM:554/live/ch1?kanal=1&q=2#x  "},
                     {"benutzer", "nutzer"},
                     {"passwort", PASSWORT},
                     {"name", " Einfahrt "}};
  const ojson a = f.k->stream(voll);
  const std::string sauber = "rtsp://cam.example.com:554/live/ch1?kanal=1&q=2";
  EXPECT_EQ(a.dump(), ojson({{"id", "stream-" + hex(sha256(sauber)).substr(0, 8)},
                             {"name", "Einfahrt"},
                             {"ohne_ereignisse", true},
                             {"host", "cam.example.com"},
                             {"stream", {{"uri", sauber}}},
                             {"faehigkeiten", {{"stream", true}, {"bewegung", false}, {"person", false}}}})
                          .dump());
  EXPECT_THAT(a.dump(), Not(HasSubstr(PASSWORT)));
  const auto s = f.e->sitzungen().sitzung(json(a.at("id").get<std::string>()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kamera.benutzer, "nutzer");
  EXPECT_EQ(s->kamera.stream_uri, sauber);
  EXPECT_TRUE(s->kamera.ohne_ereignisse);
  EXPECT_EQ(s->kamera.profil_id, "");
  EXPECT_EQ(s->passwort, PASSWORT);
  // The same clean address gives the same id, whatever credentials came with it.
  EXPECT_EQ(f.k->stream({{"stream_uri", sauber}, {"benutzer", "x"}, {"passwort", "y"}})["id"], a.at("id"));
  EXPECT_NE(f.k->stream({{"stream_uri", sauber + "&r=3"}, {"benutzer", "x"}, {"passwort", "y"}})["id"], a.at("id"));

  // Without body fields the address's decoded user and password are taken.
  const ojson b = f.k->stream({{"stream_uri", "rtsps://Hans%20M:pa%2Fss@192.0.2.5/s"}, {"benutzer", ""}});
  EXPECT_EQ(b.at("name"), "Kamera");
  EXPECT_EQ(b.at("stream").at("uri"), "rtsps://192.0.2.5/s");
  const auto t = f.e->sitzungen().sitzung(json(b.at("id").get<std::string>()));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kamera.benutzer, "Hans M");
  EXPECT_EQ(t->passwort, "pa/ss");
}

TEST(KameraStream, AbgewieseneAdressen) {
  Fix f;
  f.baue();
  const std::string fehlt = "Bitte eine gültige Stream-Adresse angeben (rtsp://… oder rtsps://…).";
  const std::string unlesbar = "Die Stream-Adresse ist ungültig.";
  const std::string schema =
      "Die Stream-Adresse muss mit rtsp:// oder rtsps:// beginnen und einen Rechnernamen oder eine "
      "IPv4-Adresse enthalten.";
  const std::string port = "Der Port der Stream-Adresse ist ungültig.";
  const std::string zugang =
      "Die Stream-Adresse enthält Zugangsdaten als Parameter. Bitte tragen Sie Benutzername und Passwort in "
      "die eigenen Felder ein und entfernen Sie sie aus der Adresse.";
  const std::string name = "Bitte einen gültigen Namen für die Kamera angeben (höchstens 60 Zeichen).";
  const std::string benutzer = "Bitte den Kamera-Benutzer angeben.";
  const std::string passwort = "Bitte das Kamera-Passwort angeben.";
  struct Fall {
    json koerper;
    std::string meldung;
    std::string code;
  };
  auto mit = [](json uri) { return json{{"stream_uri", uri}, {"benutzer", "a"}, {"passwort", "geheim"}}; };
  json langer_name = mit("rtsp://h/s");
  langer_name["name"] = std::string(61, 'n');
  json name_zahl = mit("rtsp://h/s");
  name_zahl["name"] = 5;
  json name_steuer = mit("rtsp://h/s");
  name_steuer["name"] = "a\nb";
  json name_format = mit("rtsp://h/s");
  name_format["name"] = "Hof\xE2\x80\xAE" "roT";
  const Fall faelle[] = {
      {json::object(), fehlt, ""},
      {mit(""), fehlt, ""},
      {mit("   "), fehlt, ""},
      {mit(17), fehlt, ""},
      {mit("rtsp://h/a b"), fehlt, ""},
      {mit("rtsp://h/a\x7f"), fehlt, ""},
      {mit("rtsp://h/" + std::string(1016, 'p')), fehlt, ""},
      {mit("rtsp://h:99999/s"), unlesbar, ""},
      {mit("rtsp://h:8o/s"), unlesbar, ""},
      {mit("rtsp://[::1/s"), unlesbar, ""},
      {mit("http://h/s"), schema, ""},
      {mit("rtsp:///s"), schema, ""},
      {mit("rtsp://[::1]/s"), schema, ""},
      {mit("rtsp://ho_st/s"), schema, ""},
      {mit("rtsp://-host/s"), schema, ""},
      {mit("rtsp://a..b/s"), schema, ""},
      {mit("h/s"), schema, ""},
      {mit("rtsp://h:0/s"), port, ""},
      {mit("rtsp://h/s?Password=x"), zugang, "zugang_in_adresse"},
      {mit("rtsp://h/s?a=1&PW="), zugang, "zugang_in_adresse"},
      {mit("rtsp://h/s?%20token%20=1"), zugang, "zugang_in_adresse"},
      {langer_name, name, ""},
      {name_zahl, name, ""},
      {name_steuer, name, ""},
      {name_format, name, ""},
      {json{{"stream_uri", "rtsp://h/s"}, {"passwort", "geheim"}}, benutzer, ""},
      {json{{"stream_uri", "rtsp://:geheim@h/s"}}, benutzer, ""},
      {json{{"stream_uri", "rtsp://u@h/s"}}, passwort, ""},
      {json{{"stream_uri", "rtsp://u:@h/s"}}, passwort, ""},
  };
  for (const Fall& fall : faelle) {
    const FehlerAntwort a = f.fehler([&] { f.k->stream(fall.koerper); });
    EXPECT_EQ(a.status, 400) << fall.koerper.dump();
    EXPECT_EQ(a.meldung, fall.meldung) << fall.koerper.dump();
    EXPECT_EQ(a.extra.value("code", ""), fall.code) << fall.koerper.dump();
  }
  // The longest address that fits, and a host name of 253 characters.
  EXPECT_NO_THROW(f.k->stream(mit("rtsp://h/" + std::string(1015, 'p'))));
  std::string host;
  while (host.size() < 253) host += (host.empty() ? "" : ".") + std::string(std::min<std::size_t>(63, 252 - host.size()), 'a');
  ASSERT_EQ(host.size(), 253u);
  EXPECT_NO_THROW(f.k->stream(mit("rtsp://" + host + "/s")));
  EXPECT_EQ(f.fehler([&] { f.k->stream(mit("rtsp://" + host + "a/s")); }).meldung, schema);
}

// ---------------------------------------------------------------- small rules

TEST(KameraRegeln, HttpStatusAusFehlertext) {
  const std::pair<std::string, std::optional<int>> faelle[] = {
      {"HTTP 401", 401}, {"x HTTP 404 y", 404}, {"HTTP-Fehler HTTP 500", 500}, {"HTTP 4011", std::nullopt},
      {"HTTP 40", std::nullopt}, {"Zeit abgelaufen", std::nullopt}, {"HTTP abc HTTP 403", 403}, {"", std::nullopt},
  };
  for (const auto& [text, status] : faelle) EXPECT_EQ(detail::http_status(text), status) << text;
}

TEST(KameraRegeln, StreamAdresseOhneZugangsdaten) {
  const std::pair<std::string, std::string> faelle[] = {
      {"rtsp://u:p@Cam.Local:554/a/b?c=1#f", "rtsp://cam.local:554/a/b?c=1#f"},
      {"rtsp://u@CAM/x", "rtsp://cam/x"},
      {"rtsp://Cam/x?y", "rtsp://Cam/x?y"},
      {"rtsp://u:p@[fe80::1]:8554/s", "rtsp://[fe80::1]:8554/s"},
      {"rtsp://u:p@h:99999/s", ""},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(detail::ohne_zugangsdaten(ein), aus) << ein;
}

TEST(KameraRegeln, AnmeldeSperreLaeuftAb) {
  double jetzt = 100;
  AnmeldeSperre s([&] { return jetzt; });
  EXPECT_EQ(s.rest_s("192.0.2.1", "a"), 0);
  s.merke("192.0.2.1", "a");
  jetzt += 20;
  EXPECT_EQ(s.rest_s("192.0.2.1", "a"), 40);
  EXPECT_EQ(s.rest_s("192.0.2.1", "b"), 0);
  jetzt += 40;
  EXPECT_EQ(s.rest_s("192.0.2.1", "a"), 0);
}

// ---------------------------------------------------------------- through the server

TEST(KameraApi, RoutenAntwortenJsonUndJpeg) {
  test::KameraDouble kamera(BENUTZER, PASSWORT);
  const fs::path ordner = fs::path(::testing::TempDir()) / ("kamera-api-" + std::to_string(::getpid()));
  fs::create_directories(ordner / "web");
  ServerVorgaben o;
  o.token = "testtoken-0123456789abcdefghijkl";
  o.web = ordner / "web";
  o.umfeld.konfig_pfad = ordner / "konfig.json";
  o.umfeld.version = "1";
  o.umfeld.profile = profile();
  o.umfeld.kandidaten = std::vector<Kandidat>{{kamera.port, "/onvif/device_service"}};
  o.umfeld.schluesselbund =
      Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
  EinrichtungsServer s(server_optionen(std::move(o)));
  auto frage = [&](const std::string& methode, const std::string& ziel, const std::string& rumpf = "") {
    test::Klient k(s.port());
    k.sende(methode + " " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
            "\r\nX-Tarnello-Token: testtoken-0123456789abcdefghijkl\r\nContent-Length: " +
            std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf);
    return k.lies_alles();
  };
  auto rumpf = [](const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); };

  s.einrichtung().sitzungen().ablegen(
      [&] {
        Kamera k;
        k.id = "tuer";
        k.ip = "127.0.0.1";
        k.port = kamera.port;
        k.pfad = "/onvif/device_service";
        k.benutzer = BENUTZER;
        return k;
      }(),
      PASSWORT);
  const std::string bild = frage("GET", "/api/kamera/tuer/standbild");
  EXPECT_THAT(bild, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(bild, HasSubstr("Content-Type: image/jpeg\r\n"));
  EXPECT_THAT(bild, HasSubstr("Content-Length: " + std::to_string(rumpf(bild).size()) + "\r\n"));
  EXPECT_EQ(rumpf(bild).substr(0, 2), "\xFF\xD8");
  // A refused login: the error's fields in their order, no password.
  const std::string falsch = frage("POST", "/api/kamera/pruefe",
                                   R"({"ip":"127.0.0.1","benutzer":"admin","passwort":"Falsch-Geheim-7"})");
  EXPECT_THAT(falsch, StartsWith("HTTP/1.0 401"));
  EXPECT_THAT(rumpf(falsch), StartsWith(R"({"fehler":"Die Kamera hat Benutzer oder Passwort abgelehnt.)"));
  EXPECT_THAT(falsch, Not(HasSubstr("Falsch-Geheim-7")));
  const std::string gesperrt = frage("POST", "/api/kamera/pruefe",
                                     R"({"ip":"127.0.0.1","benutzer":"admin","passwort":"Falsch-Geheim-7"})");
  EXPECT_THAT(gesperrt, StartsWith("HTTP/1.0 429"));
  EXPECT_THAT(rumpf(gesperrt), HasSubstr(R"(","code":"gesperrt","wartezeit_s":)"));

  const std::string fremd = frage("GET", "/api/kamera/fremd/standbild");
  EXPECT_THAT(fremd, StartsWith("HTTP/1.0 404"));
  EXPECT_EQ(rumpf(fremd), R"({"fehler":"Kamera unbekannt"})");

  // Neither the refusal nor the answer carries the password.
  const std::string strom = frage("POST", "/api/kamera/stream",
                                  R"({"stream_uri":"rtsp://admin:)" + PASSWORT + R"(@192.0.2.4/s?pass=1"})");
  EXPECT_THAT(strom, StartsWith("HTTP/1.0 400"));
  EXPECT_THAT(strom, Not(HasSubstr(PASSWORT)));
  const std::string strom_gut = frage("POST", "/api/kamera/stream",
                                      R"({"stream_uri":"rtsp://admin:)" + PASSWORT + R"(@192.0.2.4/s"})");
  EXPECT_THAT(strom_gut, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(strom_gut, Not(HasSubstr(PASSWORT)));
  s.stoppe();
  fs::remove_all(ordner);
}

}  // namespace
}  // namespace tarnello
