// The household's whole way in the browser, on two PCs, by clicks and key
// presses only: on PC 1 the camera search, the camera check with a wrong
// password (the wait the page shows) and then the right one, the PC setup
// with a new group and its key file downloaded from the page; on PC 2 its
// own setup program and Chromium, the camera found and checked, and the
// existing group joined with PC 1's key file picked in the page. Then one
// motion at the camera shows the overlay with live frames on both PCs'
// X screens, and both setup programs' group screens list both PCs.
//
// Each PC is a network namespace of its own with its own home, X server,
// setup program and browser (tests/browser/haushalt_pc.mjs, run inside the
// namespace so its Chromium reaches that PC's 127.0.0.1); the camera doubles
// answer the search on the household's private network. The desktop client
// is the one the setup program starts when it does, otherwise the test
// starts it on what the setup wrote.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/konfig.h"
#include "core/system/sperre.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Bildschirm;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HausKamera;
using testhilfe::warte_bis;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// The household's private network; it exists only in the test's namespaces.
const std::string NETZ = "10.77.6";
const std::string BENUTZER = "admin";
const std::string PASSWORT = "Hof-T\u00fcr!pw7";
const std::string FALSCH = "Hof-Tuer!pw7";  // the umlaut mistyped
// A usual ONVIF port, since the check tries the usual places.
constexpr int ONVIF_PORT = 8080;
const std::string NAMEN[2] = {"Wohnzimmer", "K\u00fcche"};

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string chromium() {
  const char* c = std::getenv("TARNELLO_CHROMIUM");
  return c && *c ? c : "/usr/bin/chromium";
}

// One run of the page driver: its lines, the last one "fertig" or "fehler".
struct Fahrt {
  std::vector<json> zeilen;
  std::string roh;
  bool fertig() const { return !zeilen.empty() && zeilen.back().value("fertig", false); }
  json ende() const { return zeilen.empty() ? json::object() : zeilen.back(); }
  // The line of one step (an empty object when the driver never got there).
  json schritt(const std::string& name) const {
    for (const auto& z : zeilen)
      if (z.value("schritt", "") == name) return z;
    return json::object();
  }
};

// The desktop clients running in network namespace `ns` (a client the setup
// program started, wherever it put its lock file).
std::vector<pid_t> klienten_in(const std::string& ns) {
  std::vector<pid_t> r;
  struct stat netz {};
  if (::stat(("/run/netns/" + ns).c_str(), &netz) != 0) return r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((e.path() / "ns" / "net").c_str(), &st) != 0 || st.st_ino != netz.st_ino || st.st_dev != netz.st_dev)
      continue;
    if (fs::read_symlink(e.path() / "exe", ec).filename() == "tarnello_desktop") r.push_back(std::stoi(n));
  }
  return r;
}

class HausBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path playwright = fs::path(TARNELLO_QUELLE) / "tests/browser/node_modules/playwright-core";
    if (!fs::exists(chromium()) || !fs::exists(playwright))
      GTEST_SKIP() << "kein Chromium oder playwright-core (scripts/install-deps)";
    haus = std::make_unique<Haus>(2);
    if (!haus->angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << haus->fehler();
    ASSERT_TRUE(haus->lan_netz(NETZ)) << haus->fehler();
    kamera_ip = haus->lan_kamera(NETZ);
    ASSERT_FALSE(kamera_ip.empty()) << haus->fehler();
    std::string muster = (fs::temp_directory_path() / "haus-browser.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    bilder = fs::path(TARNELLO_BIN) / "browser";
    fs::create_directories(bilder);
    for (const char* n : {"gruppe", "pin_hash"}) gemerkt.merke(n);
    loesche_geheimnis("gruppe");  // a new household
    kamera = std::make_unique<HausKamera>(
        *haus, ordner / "kamera",
        HausKamera::Plan{.passwort = PASSWORT, .onvif_port = ONVIF_PORT, .adresse = kamera_ip, .suche = true});
    ASSERT_TRUE(kamera->bereit()) << kamera->ausgabe();
    // the camera names its own video address, as a real one does
    ASSERT_TRUE(kamera->steuere({{"stream_uri", kamera->stream_uri()}}));
    // each PC's screen in its namespace, read back from there
    for (int i = 0; i < 2; ++i) {
      x.push_back(std::make_unique<testhilfe::XServer>(haus->pc_ns(i)));
      bild.push_back(testhilfe::im_netz(haus->pc_ns(i), [&] { return std::make_unique<Bildschirm>(x.back()->anzeige()); }));
      ASSERT_TRUE(bild.back()->offen());
    }
  }

  void TearDown() override {
    for (int i = 0; i < static_cast<int>(programm.size()); ++i) {
      if (desktop[i]) {
        desktop[i].reset();
      } else {
        // the client the setup program started holds this PC's lock file;
        // one that took another is found by its namespace
        const auto s = sys::beende_sperrhalter(pc_ordner(i) / "run" / "tarnello.lock", "tarnello_desktop", 10);
        EXPECT_NE(s, sys::Sperrhalter::laeuft_noch) << "PC " << i + 1;
        for (pid_t p : klienten_in(haus->pc_ns(i))) ::kill(p, SIGTERM);
        EXPECT_TRUE(warte_bis([&] { return klienten_in(haus->pc_ns(i)).empty(); }, 10, 0.1)) << "PC " << i + 1;
      }
      if (programm[i]) programm[i]->prozess().beende(SIGINT);
    }
    programm.clear();
    desktop.clear();
    bild.clear();
    x.clear();
    kamera.reset();
    haus.reset();
    // the setups put the camera's password there; its name came with the check
    try {
      if (!kamera_id.empty()) loesche_geheimnis(kamera_eintrag(kamera_id));
    } catch (...) {
    }
    if (!ordner.empty()) fs::remove_all(ordner);
  }

  fs::path pc_ordner(int i) const { return ordner / ("pc" + std::to_string(i + 1)); }
  fs::path konfig_pfad(int i) const { return pc_ordner(i) / "konfig" / "konfig.json"; }

  void starte_programm(int i) {
    programm.resize(static_cast<std::size_t>(i + 1));
    desktop.resize(static_cast<std::size_t>(i + 1));
    programm[i] = std::make_unique<testhilfe::HausEinrichtungsprogramm>(
        *haus, i, pc_ordner(i), konfig_pfad(i), std::map<std::string, std::string>{{"DISPLAY", x[i]->anzeige()}});
    ASSERT_TRUE(programm[i]->laeuft()) << programm[i]->ausgabe();
  }
  std::string adresse(int i) const {
    return "http://127.0.0.1:" + std::to_string(programm[i]->port()) + "/#t=" + programm[i]->token();
  }

  // The page driver inside PC i's namespace with `plan` (written to a file
  // of the test's own, since it holds the password and the page's token).
  Fahrt fahre(int i, const std::string& schritt, json plan) {
    plan["url"] = adresse(i);
    plan["schritt"] = schritt;
    plan["pc"] = "haushalt-pc" + std::to_string(i + 1);
    plan["bilder"] = (bilder / "").string();
    plan["chromium"] = chromium();
    const fs::path datei = ordner / ("plan-" + std::to_string(i + 1) + "-" + schritt + ".json");
    {
      std::ofstream f(datei);
      f << plan.dump();
    }
    fs::permissions(datei, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path aus = ordner / ("fahrt-" + std::to_string(i + 1) + "-" + schritt + ".txt");
    testhilfe::Dienst node(
        Haus::in(haus->pc_ns(i), {"node", std::string(TARNELLO_QUELLE) + "/tests/browser/haushalt_pc.mjs", datei.string()}),
        {}, aus.string());
    EXPECT_TRUE(warte_bis([&] { return !node.laeuft(); }, 400, 0.2)) << "der Browser von PC " << i + 1 << " endet nicht";
    node.beende(SIGTERM);
    Fahrt f;
    f.roh = lies(aus);
    std::istringstream zeilen(f.roh);
    for (std::string z; std::getline(zeilen, z);) {
      json j = json::parse(z, nullptr, false);
      if (j.is_object()) f.zeilen.push_back(std::move(j));
    }
    fs::remove(datei);
    return f;
  }

  // The client answering on PC i: the one the setup program started (the
  // household never starts one by hand). Should it not come, the test's own
  // on what the setup wrote keeps the rest of the path checkable.
  void klient_da(int i) {
    const auto antwortet = [&] {
      return testhilfe::http(haus->pc_ns(i), "127.0.0.1", 8765, testhilfe::http_anfrage("GET", "/status", "127.0.0.1:8765"), 2)
                 .status == 200;
    };
    vom_programm[i] = warte_bis(antwortet, 10, 0.25);
    EXPECT_TRUE(vom_programm[i]) << "die Einrichtung hat auf PC " << i + 1 << " keinen Client gestartet\n"
                                 << klient_log(i);
    if (!vom_programm[i])
      desktop[i] = std::make_unique<HausDesktop>(*haus, i, x[i]->anzeige(), json::parse(lies(konfig_pfad(i))),
                                                 pc_ordner(i) / "desktop");
    EXPECT_TRUE(warte_bis(antwortet, 30, 0.25)) << "kein Client auf PC " << i + 1 << "\n" << klient_log(i);
  }
  std::string status(int i) const {
    return testhilfe::http(haus->pc_ns(i), "127.0.0.1", 8765, testhilfe::http_anfrage("GET", "/status", "127.0.0.1:8765"))
        .rumpf;
  }
  std::string klient_log(int i) const {
    if (desktop[i]) return desktop[i]->log();
    return lies(pc_ordner(i) / "home" / ".local" / "state" / "tarnello" / "log.txt");
  }

  // Logins the camera refused (the double logs them with status 401); the
  // still picture's Digest challenge is no refusal.
  std::size_t abgelehnt() const {
    std::size_t n = 0;
    for (const auto& e : kamera->protokoll())
      if (e.value("status", json()) == 401 && e.value("aktion", "") != "snapshot") ++n;
    return n;
  }

  std::unique_ptr<Haus> haus;
  std::string kamera_ip;
  fs::path ordner, bilder;
  std::unique_ptr<HausKamera> kamera;
  std::vector<std::unique_ptr<testhilfe::XServer>> x;
  std::vector<std::unique_ptr<Bildschirm>> bild;
  std::vector<std::unique_ptr<testhilfe::HausEinrichtungsprogramm>> programm;
  std::vector<std::unique_ptr<HausDesktop>> desktop;
  bool vom_programm[2] = {false, false};
  std::string kamera_id;
  testhilfe::SchluesselbundSperre sperre;
  testhilfe::GemerkteGeheimnisse gemerkt;
};

TEST_F(HausBrowser, ZweiPcsRichtenSichImBrowserEinUndZeigenDieKamera) {
  const json kamera_plan = {{"ip", kamera_ip}, {"name", "Haust\u00fcr"}, {"benutzer", BENUTZER}, {"passwort", PASSWORT}};
  const fs::path geladen = ordner / "usb-stick" / "gruppe.schluessel";
  fs::create_directories(geladen.parent_path());

  // PC 1: a wrong password first, then the right one; a new group.
  starte_programm(0);
  json plan1 = {{"kamera", kamera_plan}, {"name", NAMEN[0]}, {"schluessel_ziel", geladen.string()}};
  plan1["kamera"]["falsch"] = FALSCH;
  const Fahrt pc1 = fahre(0, "einrichten", plan1);
  if (fs::exists(konfig_pfad(0))) kamera_id = Konfig::lade(konfig_pfad(0)).kameras.at(0).id;
  ASSERT_TRUE(pc1.fertig()) << pc1.roh << programm[0]->ausgabe();
  for (const auto& geheim : {PASSWORT, FALSCH, programm[0]->token()}) EXPECT_THAT(pc1.roh, Not(HasSubstr(geheim)));
  const json suche1 = pc1.schritt("suche");
  EXPECT_EQ(suche1.value("stand", ""), "Suche beendet: 1 Kamera gefunden.") << suche1;
  EXPECT_THAT(suche1.value("funde", json::array()), Contains("Kamera (" + kamera_ip + ")")) << suche1;
  EXPECT_EQ(pc1.schritt("uebernommen").value("ip", ""), kamera_ip);
  EXPECT_EQ(pc1.schritt("uebernommen").value("fokus", ""), "k-benutzer");
  const json abgelehnt1 = pc1.schritt("abgelehnt");
  EXPECT_EQ(abgelehnt1.value("meldung", ""),
            "Das Passwort wurde von der Kamera abgelehnt. Bitte Benutzer und Passwort in der App der Kamera nachsehen.");
  EXPECT_TRUE(abgelehnt1.value("knopf_gesperrt", false)) << abgelehnt1;
  EXPECT_THAT(abgelehnt1.value("warte", ""), HasSubstr("Neuer Versuch in")) << abgelehnt1;
  // the page let the button go by itself and gave it the focus
  EXPECT_EQ(pc1.schritt("gewartet").value("fokus", ""), "kamera-pruefen");
  const json geprueft1 = pc1.schritt("geprueft");
  EXPECT_EQ(geprueft1.value("name", ""), "Haust\u00fcr");
  EXPECT_EQ(geprueft1.value("adresse", ""), kamera_ip + ":" + std::to_string(ONVIF_PORT));
  EXPECT_FALSE(geprueft1.value("fehler_sichtbar", true));
  EXPECT_EQ(geprueft1.value("passwort_feld", ""), "leer");
  EXPECT_TRUE(pc1.schritt("pc_form").value("erster", false));
  EXPECT_TRUE(pc1.schritt("eingerichtet").value("pin_sechsstellig", false)) << pc1.roh;
  EXPECT_TRUE(pc1.schritt("eingerichtet").value("schluessel_angeboten", false)) << pc1.roh;
  EXPECT_EQ(pc1.schritt("heruntergeladen").value("datei", ""), "gruppe.schluessel");
  // the camera was asked once with the wrong password, never again
  EXPECT_EQ(abgelehnt(), 1u);
  const std::string schluessel = lies(geladen);
  EXPECT_EQ(schluessel, lies(konfig_pfad(0).parent_path() / "gruppe.schluessel"));
  EXPECT_EQ(schluessel, hole_geheimnis("gruppe").value_or("-") + "\n");
  klient_da(0);

  // PC 2: its own program and browser; the key file from PC 1 picked in the page.
  starte_programm(1);
  const json plan2 = {{"kamera", kamera_plan}, {"name", NAMEN[1]}, {"beitritt", geladen.string()}};
  const Fahrt pc2 = fahre(1, "einrichten", plan2);
  ASSERT_TRUE(pc2.fertig()) << pc2.roh << programm[1]->ausgabe();
  for (const auto& geheim : {PASSWORT, programm[1]->token(), schluessel.substr(0, 64)})
    EXPECT_THAT(pc2.roh, Not(HasSubstr(geheim)));
  EXPECT_EQ(pc2.schritt("suche").value("stand", ""), "Suche beendet: 1 Kamera gefunden.") << pc2.roh;
  EXPECT_EQ(pc2.schritt("geprueft").value("adresse", ""), kamera_ip + ":" + std::to_string(ONVIF_PORT));
  EXPECT_EQ(pc2.schritt("datei_gewaehlt").value("datei", ""), "gruppe.schluessel");
  EXPECT_FALSE(pc2.schritt("pc_form").value("erster", true));
  EXPECT_TRUE(pc2.schritt("eingerichtet").value("pin_sechsstellig", false)) << pc2.roh;
  EXPECT_EQ(abgelehnt(), 1u);
  // one group: PC 2's setup kept the key PC 1 made
  EXPECT_EQ(hole_geheimnis("gruppe").value_or("-") + "\n", schluessel);
  const Konfig k1 = Konfig::lade(konfig_pfad(0)), k2 = Konfig::lade(konfig_pfad(1));
  EXPECT_EQ(k1.name, NAMEN[0]);
  EXPECT_EQ(k2.name, NAMEN[1]);
  EXPECT_NE(k1.geraet_id, k2.geraet_id);
  ASSERT_EQ(k1.kameras.size(), 1u);
  ASSERT_EQ(k2.kameras.size(), 1u);
  EXPECT_EQ(k1.kameras[0].id, k2.kameras[0].id);
  EXPECT_EQ(k2.kameras[0].ip, kamera_ip);
  klient_da(1);

  // The two clients find each other; one asks the camera, the other listens.
  const std::string rolle = "Kamera " + k1.kameras[0].id + ": Rolle ";
  const auto eingespielt = [&] {
    const std::string a = status(0), b = status(1);
    const bool partner = a.find("Partner: 1\n") != std::string::npos && b.find("Partner: 1\n") != std::string::npos;
    const bool fragt_a = a.find(rolle + "fragt") != std::string::npos, fragt_b = b.find(rolle + "fragt") != std::string::npos;
    return partner && fragt_a != fragt_b;
  };
  ASSERT_TRUE(warte_bis(eingespielt, 60, 0.5)) << status(0) << "\n" << status(1) << "\n" << klient_log(0) << klient_log(1);

  // One motion at the camera: the overlay with live frames on both screens.
  ASSERT_TRUE(kamera->steuere({{"ereignis", "bewegung"}, {"wert", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(warte_bis([&] { return bild[i]->fenster().size() == 1; }, 30, 0.05))
        << "PC " << i + 1 << "\n" << klient_log(i);
    EXPECT_TRUE(warte_bis([&] { return bild[i]->bild_bewegt(); }, 30, 0.1)) << "PC " << i + 1 << "\n" << klient_log(i);
  }

  // Both setup programs' group screens list both PCs.
  const json gruppe_plan = {{"gruppe", {NAMEN[0], NAMEN[1]}}};
  for (int i = 0; i < 2; ++i) {
    const Fahrt g = fahre(i, "gruppe", gruppe_plan);
    ASSERT_TRUE(g.fertig()) << g.roh;
    EXPECT_THAT(g.schritt("gruppe").value("geraete", json::array()), UnorderedElementsAre(NAMEN[0], NAMEN[1])) << g.roh;
    EXPECT_EQ(g.schritt("gruppe").value("stand", ""), "2 Ger\u00e4te in der Gruppe zu h\u00f6ren.") << g.roh;
  }

  // Nothing left this PC's loopback, the pages logged no error; the figures.
  for (const Fahrt* f : {&pc1, &pc2}) {
    EXPECT_EQ(f->ende().value("fremde_anfragen", json::array()), json::array()) << f->roh;
    // the refused camera check is noted by the browser as a failed load
    json echt = json::array();
    for (const auto& k : f->ende().value("konsole", json::array()))
      if (k.get<std::string>().find("status of 401") == std::string::npos) echt.push_back(k);
    EXPECT_EQ(echt, json::array()) << f->roh;
  }
  for (int i = 0; i < 2; ++i) {
    const json e = (i == 0 ? pc1 : pc2).ende();
    std::cout << "PC " << i + 1 << ": " << e.value("dauer_s", 0.0) << " s (davon gewartet " << e.value("gewartet_s", 0.0)
              << " s), " << e.value("klicks", 0) << " Klicks, " << e.value("tasten", 0) << " Tasten, Client "
              << (vom_programm[i] ? "vom Einrichtungsprogramm" : "vom Test") << " gestartet\n";
    RecordProperty("pc" + std::to_string(i + 1) + "_dauer_s", std::to_string(e.value("dauer_s", 0.0)));
    RecordProperty("pc" + std::to_string(i + 1) + "_klicks", e.value("klicks", 0));
    RecordProperty("pc" + std::to_string(i + 1) + "_tasten", e.value("tasten", 0));
  }
}

}  // namespace
}  // namespace tarnello
