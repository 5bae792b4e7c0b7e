// The setup program as a household uses it, over HTTP only: the real
// tarnello-einrichtung on a PC of the household checks the camera (a wrong
// login once, then the lock without contact; the right one), shows its still
// picture, sets up the PC, starts the real tarnello_desktop on what was
// written, and its group view hears that client; the program's log file holds
// none of the secrets it handled. The client is ended through its lock holder. The camera lives on the LAN
// namespace, the PC in a namespace of its own; the key ring is the test
// environment's.
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/konfig.h"
#include "core/system/sperre.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Haus;
using testhilfe::HausKamera;
using testhilfe::HttpAntwort;
using testhilfe::warte_bis;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

const std::string PASSWORT = "T\u00fcr-Kam3ra!pw";
const std::string FALSCH = "ganz-falsch-42";
// A usual ONVIF port, since the check tries the usual places.
constexpr int ONVIF_PORT = 8080;

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Logins the camera refused (the double logs them with status 401).
std::size_t abgelehnt(const HausKamera& k) {
  std::size_t n = 0;
  for (const auto& e : k.protokoll())
    if (e.value("status", json()) == 401) ++n;
  return n;
}

class HausEinrichtung : public ::testing::Test {
 protected:
  void SetUp() override {
    haus = std::make_unique<Haus>(1);
    if (!haus->angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << haus->fehler();
    std::string muster = (fs::temp_directory_path() / "haus-einrichtung.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    for (const char* n : {"gruppe", "pin_hash"}) gemerkt.merke(n);
    loesche_geheimnis("gruppe");  // a PC of a new household
    kamera = std::make_unique<HausKamera>(*haus, ordner / "kamera",
                                          HausKamera::Plan{.passwort = PASSWORT, .onvif_port = ONVIF_PORT});
    ASSERT_TRUE(kamera->bereit()) << kamera->ausgabe();
  }
  void TearDown() override {
    // The client the setup program started lives on without it.
    if (!ordner.empty()) beende_klient();
    programm.reset();
    kamera.reset();
    haus.reset();
    if (!ordner.empty()) fs::remove_all(ordner);
  }

  // With a display of its own, which the client it starts uses.
  void starte_programm() {
    x = std::make_unique<testhilfe::XServer>();
    programm = std::make_unique<testhilfe::HausEinrichtungsprogramm>(
        *haus, 0, ordner / "pc", konfig_pfad(),
        std::map<std::string, std::string>{{"DISPLAY", x->anzeige()}, {"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(programm->laeuft()) << programm->ausgabe();
  }
  fs::path konfig_pfad() const { return ordner / "pc" / "konfig" / "konfig.json"; }
  // The program's XDG_RUNTIME_DIR holds the client's single-instance lock.
  fs::path klient_sperre() const { return ordner / "pc" / "run" / "tarnello.lock"; }
  fs::path klient_log() const { return ordner / "pc" / "home" / ".local" / "state" / "tarnello" / "log.txt"; }
  sys::Sperrhalter beende_klient() { return sys::beende_sperrhalter(klient_sperre(), "tarnello_desktop", 15); }

  HttpAntwort api(const std::string& methode, const std::string& ziel,
                  const std::optional<std::string>& rumpf = std::nullopt) {
    return programm->api(methode, ziel, rumpf, 30);
  }
  static json als_json(const HttpAntwort& a) { return json::parse(a.rumpf, nullptr, false); }

  std::unique_ptr<Haus> haus;
  fs::path ordner;
  std::unique_ptr<HausKamera> kamera;
  std::unique_ptr<testhilfe::XServer> x;
  std::unique_ptr<testhilfe::HausEinrichtungsprogramm> programm;
  testhilfe::SchluesselbundSperre sperre;
  testhilfe::GemerkteGeheimnisse gemerkt;
  std::string kamera_id;
};

TEST_F(HausEinrichtung, KameraPruefenBildPcEinrichtenUndGruppeSehen) {
  starte_programm();
  const std::string kamera_ip = Haus::kamera_ip();

  // A wrong login: the camera is asked once, then left alone for a while.
  auto falsch = api("POST", "/api/kamera/pruefe",
                    json{{"ip", kamera_ip}, {"benutzer", "gast"}, {"passwort", FALSCH}}.dump());
  EXPECT_EQ(falsch.status, 401) << falsch.roh;
  EXPECT_EQ(als_json(falsch).value("code", ""), "anmeldung");
  EXPECT_EQ(abgelehnt(*kamera), 1u);
  const std::size_t anfragen = kamera->protokoll().size();
  auto gesperrt = api("POST", "/api/kamera/pruefe",
                      json{{"ip", kamera_ip}, {"benutzer", "gast"}, {"passwort", FALSCH}}.dump());
  EXPECT_EQ(gesperrt.status, 429) << gesperrt.roh;
  const json g = als_json(gesperrt);
  EXPECT_EQ(g.value("code", ""), "gesperrt");
  EXPECT_GE(g.value("wartezeit_s", 0), 1);
  EXPECT_LE(g.value("wartezeit_s", 0), 60);
  EXPECT_EQ(kamera->protokoll().size(), anfragen);

  // The right login: the details, and no password anywhere.
  auto recht = api("POST", "/api/kamera/pruefe",
                   json{{"ip", kamera_ip}, {"benutzer", "admin"}, {"passwort", PASSWORT}, {"name", "Haustür"}}.dump());
  ASSERT_EQ(recht.status, 200) << recht.roh;
  const json k = als_json(recht);
  kamera_id = k.value("id", "");
  ASSERT_FALSE(kamera_id.empty()) << recht.rumpf;
  gemerkt.merke(kamera_eintrag(kamera_id));  // the PC setup writes it
  EXPECT_EQ(k.value("ip", ""), kamera_ip);
  EXPECT_EQ(k.value("port", 0), ONVIF_PORT);
  EXPECT_EQ(k.value("name", ""), "Haustür");
  EXPECT_THAT(recht.roh, Not(HasSubstr(PASSWORT)));

  // Its still picture: a JPEG.
  auto bild = api("GET", "/api/kamera/" + kamera_id + "/standbild");
  ASSERT_EQ(bild.status, 200) << bild.kopf;
  EXPECT_THAT(bild.kopf, HasSubstr("Content-Type: image/jpeg"));
  ASSERT_GE(bild.rumpf.size(), 2u);
  EXPECT_EQ(bild.rumpf.substr(0, 2), "\xff\xd8");

  // This PC: the PIN once, the files and the key ring as the client needs them.
  auto pc = api("POST", "/api/pc", json{{"name", "Wohnzimmer"}, {"rang", 1}}.dump());
  ASSERT_EQ(pc.status, 200) << pc.roh;
  const json p = als_json(pc);
  const std::string pin = p.value("pin", "");
  EXPECT_TRUE(pin_gueltig(pin)) << pc.rumpf;
  const fs::path schluesseldatei = konfig_pfad().parent_path() / "gruppe.schluessel";
  EXPECT_EQ(p.value("schluesseldatei", ""), schluesseldatei.string());
  EXPECT_THAT(pc.roh, Not(HasSubstr(PASSWORT)));
  // the client runs on what was written
  EXPECT_EQ(p.value("klient", json()), json({{"laeuft", true}})) << pc.rumpf;
  const Konfig konfig = Konfig::lade(konfig_pfad());
  ASSERT_EQ(konfig.kameras.size(), 1u);
  EXPECT_EQ(konfig.kameras[0].id, kamera_id);
  EXPECT_EQ(konfig.name, "Wohnzimmer");
  EXPECT_EQ(hole_geheimnis(kamera_eintrag(kamera_id)), PASSWORT);
  const std::string gruppe = hole_geheimnis("gruppe").value_or("");
  ASSERT_EQ(gruppe.size(), 64u);
  EXPECT_EQ(lies(schluesseldatei), gruppe + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(schluesseldatei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_TRUE(pruefe_pin(pin, hole_geheimnis("pin_hash").value_or("")));
  const std::string text = lies(konfig_pfad());
  for (const auto& geheim : {PASSWORT, gruppe, pin}) EXPECT_THAT(text, Not(HasSubstr(geheim)));
  // the session went into the key ring: the form sent again changes this PC
  // with its stored camera, whose password stays, and the PIN stays too
  const auto aenderung = api("POST", "/api/pc", json{{"name", "Wohnzimmer"}, {"rang", 1}}.dump());
  ASSERT_EQ(aenderung.status, 200) << aenderung.roh;
  EXPECT_FALSE(als_json(aenderung).contains("pin"));
  EXPECT_THAT(aenderung.roh, Not(HasSubstr(PASSWORT)));
  EXPECT_EQ(hole_geheimnis(kamera_eintrag(kamera_id)), PASSWORT);
  EXPECT_TRUE(pruefe_pin(pin, hole_geheimnis("pin_hash").value_or("")));

  // The desktop client it started, on its device port and heard by the group view.
  const auto status = testhilfe::http(haus->pc_ns(0), "127.0.0.1", 8765,
                                      testhilfe::http_anfrage("GET", "/status", "127.0.0.1:8765"));
  EXPECT_EQ(status.status, 200) << status.roh;
  EXPECT_THAT(status.rumpf, HasSubstr(konfig.geraet_id));
  EXPECT_EQ(als_json(api("GET", "/api/zustand")).value("klient", json()), json({{"laeuft", true}}));
  // the Test button: the local test show on this PC
  auto probe = api("POST", "/api/test", "{}");
  EXPECT_EQ(als_json(probe), json({{"gezeigt", true}, {"dauer_s", 15}})) << probe.roh << lies(klient_log());
  std::string gelesen;
  const bool gesehen = testhilfe::gruppenstrom_bis(
      haus->pc_ns(0), programm->port(), programm->token(),
      [&](const json& d) {
        return d.value("aktiv", false) && d.contains("geraete") && d["geraete"].contains(konfig.geraet_id);
      },
      60, gelesen);
  EXPECT_TRUE(gesehen) << gelesen << "\n" << lies(klient_log());
  for (const auto& geheim : {PASSWORT, gruppe, pin}) {
    EXPECT_THAT(gelesen, Not(HasSubstr(geheim)));
    EXPECT_THAT(programm->ausgabe(), Not(HasSubstr(geheim)));
  }
  // the client ends when asked, and the pages then say so
  EXPECT_EQ(beende_klient(), sys::Sperrhalter::beendet) << lies(klient_log());
  const json weg = als_json(api("GET", "/api/zustand")).value("klient", json());
  EXPECT_EQ(weg.value("laeuft", true), false) << weg;
  EXPECT_FALSE(weg.value("grund", "").empty()) << weg;
  EXPECT_EQ(programm->prozess().beende(SIGINT), 0) << programm->ausgabe();

  // Its log file beside the desktop client's (the home the program was given):
  // written, and none of the secrets it handled, nor the page's token.
  const fs::path log = ordner / "pc" / "home" / ".local" / "state" / "tarnello" / "einrichtung.txt";
  ASSERT_TRUE(fs::is_regular_file(log));
  const std::string protokoll = lies(log);
  EXPECT_THAT(protokoll, HasSubstr("tarnello.setup"));
  for (const auto& geheim : {PASSWORT, FALSCH, gruppe, pin, programm->token()})
    EXPECT_THAT(protokoll, Not(HasSubstr(geheim))) << protokoll;
  EXPECT_THAT(protokoll, Not(HasSubstr("#t="))) << protokoll;
}

}  // namespace
}  // namespace tarnello
