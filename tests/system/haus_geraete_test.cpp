// Cameras and TV devices as a household finds and sets them up, over HTTP
// only: the real tarnello-einrichtung on a set-up PC of the household
// searches the cameras (WS-Discovery on its own private network) and the TV
// devices (the scan of that /24 and the group members it hears), installs
// the TV app on a stick double, updates it and repairs its overlay right.
// Cameras, sticks and a second PC with the real tarnello_desktop live in
// namespaces of their own on the household's bridge; the key ring is the
// test environment's.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/konfig.h"
#include "tests/fixtures/sse.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/suchnetz.h"
#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/warten.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HttpAntwort;
using testhilfe::SuchKamera;
using testhilfe::TvStick;
using testhilfe::TvStickOptionen;
using testhilfe::warte_bis;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// The household's private network; it exists only in the test's namespaces.
const std::string NETZ = "10.77.5";
const std::string PC_IP = NETZ + ".11";
const std::string STICK_A = NETZ + ".21", STICK_B = NETZ + ".22";
const std::string KAMERA_A = NETZ + ".31", KAMERA_B = NETZ + ".32";
// SuchKamera's login.
const std::string PASSWORT = "kamera-geheim";
const std::string KAMERA_ID = "hof";

// The events of a stream answer's body, in order.
using testhilfe::ereignisse;
using testhilfe::schritte;
using testhilfe::vorkommen;

std::string neuer_gruppenschluessel() {
  std::random_device r;
  static const char* HEX = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 64; ++i) s += HEX[r() & 15];
  return s;
}

class HausGeraete : public ::testing::Test {
 protected:
  void SetUp() override {
    haus = std::make_unique<Haus>(2);
    if (!haus->angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << haus->fehler();
    ASSERT_TRUE(haus->lan_netz(NETZ)) << haus->fehler();
    std::string muster = (fs::temp_directory_path() / "haus-geraete.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;

    // Two cameras answering the search, each in a namespace of its own.
    const std::tuple<std::string, std::string, std::string> kameras[] = {{KAMERA_A, "Hof Tür", "DK-1"},
                                                                        {KAMERA_B, "Garage", "DK-2"}};
    for (const auto& [ip, name, hardware] : kameras) {
      const std::string ns = haus->lan_geraet(ip);
      ASSERT_FALSE(ns.empty()) << haus->fehler();
      kamera.push_back(std::make_unique<SuchKamera>(ns, std::vector<std::string>{ip},
                                                    std::vector<std::string>{"--suche-name", name,
                                                                             "--suche-hardware", hardware},
                                                    ordner / ("kamera-" + ip)));
      ASSERT_TRUE(kamera.back()->bereit()) << kamera.back()->ausgabe();
    }
    // Two sticks with the ADB and HTTP ports of a real one.
    for (const auto& ip : {STICK_A, STICK_B}) {
      const std::string ns = haus->lan_geraet(ip);
      ASSERT_FALSE(ns.empty()) << haus->fehler();
      TvStickOptionen o;
      o.adresse = ip;
      o.port = ADB_PORT;
      o.http_port = HTTP_PORT;
      o.bestaetigung = "sofort";
      const std::string zustand = (ordner / ("stick-" + ip)).string();
      sticks.push_back(testhilfe::im_netz(ns, [&] { return std::make_unique<TvStick>(zustand, o); }));
    }

    // The program takes the package from its default place; made there
    // for this test when nothing is there yet.
    apk = standard_apk();
    if (!fs::exists(apk)) {
      fs::path oben = apk.parent_path();
      while (!fs::exists(oben.parent_path())) oben = oben.parent_path();
      if (!fs::exists(oben)) apk_ordner = oben;
      fs::create_directories(apk.parent_path());
      std::ofstream(apk) << "PK-app";
      apk_gemacht = true;
    }

    // A set-up PC: its configuration, the group key and the camera password.
    for (const std::string& n : {std::string("gruppe"), std::string("pin_hash"), kamera_eintrag(KAMERA_ID)})
      gemerkt.merke(n);
    gruppe = neuer_gruppenschluessel();
    setze_geheimnis("gruppe", gruppe);
    setze_geheimnis(kamera_eintrag(KAMERA_ID), PASSWORT);
    Konfig k;
    k.geraet_id = "pc-wohnzimmer";
    k.name = "Wohnzimmer";
    k.rang = 1;
    Kamera c;
    c.id = KAMERA_ID;
    c.name = "Hof Tür";
    c.ip = KAMERA_A;
    c.port = kamera[0]->port();
    c.pfad = "/onvif/device_service";
    c.benutzer = "admin";
    c.stream_uri = "rtsp://" + KAMERA_A + ":554/stream";
    k.kameras.push_back(c);
    fs::create_directories(konfig_pfad().parent_path());
    k.speichere(konfig_pfad());
    konfig_text = k.als_text();
  }
  void TearDown() override {
    desktop.reset();
    programm.reset();
    sticks.clear();
    kamera.clear();
    if (apk_gemacht) fs::remove_all(apk_ordner.empty() ? apk : apk_ordner);
    haus.reset();
    if (!ordner.empty()) fs::remove_all(ordner);
  }

  void starte_programm() {
    programm = std::make_unique<testhilfe::HausEinrichtungsprogramm>(*haus, 0, ordner / "pc", konfig_pfad());
    ASSERT_TRUE(programm->laeuft()) << programm->ausgabe();
  }
  fs::path konfig_pfad() const { return ordner / "pc" / "konfig" / "konfig.json"; }
  json bekannte() const {
    std::ifstream f(konfig_pfad().parent_path() / "geraete.json");
    std::stringstream t;
    t << f.rdbuf();
    return json::parse(t.str(), nullptr, false);
  }

  // One request; a stream answer is read to its end.
  HttpAntwort anfrage(const std::string& ziel, const std::string& rumpf) const {
    return programm->api("POST", ziel, rumpf, 60);
  }
  // The same, kept for the check that no secret leaves.
  HttpAntwort api(const std::string& ziel, const std::string& rumpf = "{}") {
    auto a = anfrage(ziel, rumpf);
    alle_antworten += a.roh;
    return a;
  }

  std::unique_ptr<Haus> haus;
  fs::path ordner;
  std::vector<std::unique_ptr<SuchKamera>> kamera;
  std::vector<std::unique_ptr<TvStick>> sticks;
  fs::path apk, apk_ordner;
  bool apk_gemacht = false;
  std::unique_ptr<testhilfe::HausEinrichtungsprogramm> programm;
  std::unique_ptr<HausDesktop> desktop;
  testhilfe::SchluesselbundSperre sperre;
  testhilfe::GemerkteGeheimnisse gemerkt;
  std::string gruppe, konfig_text;
  std::string alle_antworten;  // every answer but the installation's
};

TEST_F(HausGeraete, KamerasUndGeraeteFindenStickEinrichtenAktualisierenUndRechtSetzen) {
  starte_programm();
  // A second PC of the group, heard by the program's group view.
  testhilfe::XServer x;
  json flur = json::parse(konfig_text);
  flur["geraet_id"] = "pc-flur";
  flur["name"] = "Flur";
  flur["rang"] = 2;
  desktop = std::make_unique<HausDesktop>(*haus, 1, x.anzeige(), flur, ordner / "desktop");

  // The cameras: each once, with the name and hardware of its scopes.
  const auto kameras = api("/api/kameras/suche");
  ASSERT_EQ(kameras.status, 200) << kameras.roh;
  std::vector<json> funde;
  for (const auto& [name, d] : ereignisse(kameras.rumpf))
    if (name == "fund") funde.push_back(d);
  EXPECT_THAT(funde, UnorderedElementsAre(json{{"ip", KAMERA_A}, {"name", "Hof Tür"}, {"hardware", "DK-1"}},
                                          json{{"ip", KAMERA_B}, {"name", "Garage"}, {"hardware", "DK-2"}}))
      << kameras.rumpf;

  // The TV devices: both sticks by the scan, the other PC from the group.
  std::string gruppenstrom;
  const bool gehoert = testhilfe::gruppenstrom_bis(
      haus->pc_ns(0), programm->port(), programm->token(),
      [](const json& d) { return d.contains("geraete") && d["geraete"].contains("pc-flur"); }, 60, gruppenstrom);
  EXPECT_TRUE(gehoert) << gruppenstrom << "\n" << desktop->log();
  alle_antworten += gruppenstrom;
  const auto geraete = api("/api/geraete/suche");
  ASSERT_EQ(geraete.status, 200) << geraete.roh;
  std::vector<std::string> gefunden;
  std::vector<json> mitglieder;
  for (const auto& [name, d] : ereignisse(geraete.rumpf)) {
    if (name == "fund") {
      gefunden.push_back(d.value("ip", ""));
      EXPECT_EQ(d.value("quelle", ""), "adb") << d;
      EXPECT_EQ(d.value("bekannt", true), false) << d;
    }
    if (name == "tarnello") mitglieder.push_back(d);
  }
  EXPECT_THAT(gefunden, UnorderedElementsAre(STICK_A, STICK_B)) << geraete.rumpf;
  ASSERT_EQ(mitglieder.size(), 1u) << geraete.rumpf;
  EXPECT_EQ(mitglieder[0].value("geraet", ""), "pc-flur");
  EXPECT_EQ(mitglieder[0].value("name", json()), "Flur");
  EXPECT_EQ(mitglieder[0].value("rang", json()), 2);

  // Installation: every step in order, the PIN once with `fertig`.
  TvStick& stick = *sticks[0];
  const auto install =
      anfrage("/api/geraet/installieren", json{{"ip", STICK_A}, {"name", "Wohnzimmer-Stick"}, {"rang", 2}}.dump());
  ASSERT_EQ(install.status, 200) << install.roh;
  const auto ev = ereignisse(install.rumpf);
  ASSERT_THAT(schritte(ev), ElementsAre("verbinden", "bestaetigen", "installieren", "erlaubnis", "einrichten",
                                         "fertig", "ende"))
      << install.rumpf << programm->ausgabe();
  const json fertig = ev[5].second;
  ASSERT_TRUE(fertig["pin"].is_string()) << fertig;
  const std::string pin = fertig["pin"];
  EXPECT_TRUE(pin_gueltig(pin));
  EXPECT_EQ(vorkommen(install.roh, pin), 1u) << "the PIN is shown exactly once";
  EXPECT_THAT(fertig["status"], Contains("Gekoppelt: ja"));
  const json gespeichert = json::parse(stick.lies("gespeichert.json"));
  EXPECT_TRUE(pruefe_pin(pin, gespeichert["pin_hash"].get<std::string>())) << "the PIN shown is the one in force";
  const json empfangen = json::parse(stick.lies("empfangen.json"));
  EXPECT_EQ(empfangen["geraet_name"], "Wohnzimmer-Stick");
  EXPECT_THAT(empfangen["partner_ips"], Contains(PC_IP)) << "the PC's own address toward the stick";
  EXPECT_EQ(stick.zeilen("install.log").size(), 1u) << stick.lies("shell.log");
  const json b = bekannte();
  ASSERT_TRUE(b.is_object() && b.contains(STICK_A)) << b;
  EXPECT_EQ(b[STICK_A].value("name", ""), "Wohnzimmer-Stick");
  EXPECT_EQ(b[STICK_A].value("rang", 0), 2);
  EXPECT_EQ(b[STICK_A].value("pin_gesetzt", false), true);
  EXPECT_FALSE(b.contains(STICK_B));

  // The search now knows it by name.
  const auto wieder = api("/api/geraete/suche");
  bool bekannt = false;
  for (const auto& [name, d] : ereignisse(wieder.rumpf))
    if (name == "fund" && d.value("ip", "") == STICK_A)
      bekannt = d.value("bekannt", false) && d.value("name", json()) == "Wohnzimmer-Stick";
  EXPECT_TRUE(bekannt) << wieder.rumpf;

  // Update: the name and the PIN stay, no confirmation for a trusted key.
  const auto neu = api("/api/geraet/" + STICK_A + "/aktualisieren");
  const auto ev2 = ereignisse(neu.rumpf);
  ASSERT_THAT(schritte(ev2), ElementsAre("verbinden", "installieren", "erlaubnis", "einrichten", "fertig", "ende"))
      << neu.rumpf;
  EXPECT_TRUE(ev2[4].second["pin"].is_null());
  EXPECT_EQ(json::parse(stick.lies("gespeichert.json"))["pin_hash"], gespeichert["pin_hash"]);
  EXPECT_FALSE(json::parse(stick.lies("empfangen.json")).contains("pin_hash"));
  EXPECT_EQ(json::parse(stick.lies("empfangen.json"))["geraet_name"], "Wohnzimmer-Stick");
  EXPECT_EQ(bekannte()[STICK_A], b[STICK_A]);

  // Overlay right repair.
  const std::string recht_befehl = "appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow";
  const auto z0 = stick.zeilen("shell.log");
  const auto vorher = std::count(z0.begin(), z0.end(), recht_befehl);
  const auto recht = api("/api/geraet/" + STICK_A + "/overlayrecht");
  EXPECT_EQ(recht.status, 200) << recht.roh;
  EXPECT_EQ(json::parse(recht.rumpf, nullptr, false), json({{"ok", true}})) << recht.rumpf;
  const auto z = stick.zeilen("shell.log");
  EXPECT_EQ(std::count(z.begin(), z.end(), recht_befehl), vorher + 1);

  // No secret anywhere else: not in the other answers, not in the program's output.
  EXPECT_EQ(programm->prozess().beende(SIGINT), 0) << programm->ausgabe();
  for (const auto& geheim : {gruppe, PASSWORT, pin}) {
    EXPECT_THAT(alle_antworten, Not(HasSubstr(geheim)));
    EXPECT_THAT(programm->ausgabe(), Not(HasSubstr(geheim)));
  }
  for (const auto& geheim : {gruppe, PASSWORT}) EXPECT_THAT(install.roh, Not(HasSubstr(geheim)));
  // nor in what the program left in its home, runtime and configuration folders
  for (const auto& e : fs::recursive_directory_iterator(ordner / "pc")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream t;
    t << f.rdbuf();
    EXPECT_EQ(testhilfe::geheimnis_in(t.str(), {gruppe, PASSWORT, pin}), "") << e.path();
  }
}

}  // namespace
}  // namespace tarnello
