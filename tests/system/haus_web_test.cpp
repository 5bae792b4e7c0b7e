// The device web server of two real tarnello_desktop clients as other devices
// of the household reach it: a home automation system triggers a stream-only
// camera through the webhook, a browser on the LAN changes the settings, and
// the status page keeps the video state for the PC itself. Each client lives
// on a PC of its own (network namespace, X server); both read their secrets
// from the test environment's key ring.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/haus_test.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HausKamera;
using testhilfe::HttpAntwort;
using testhilfe::http_anfrage;
using testhilfe::warte_bis;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string KAMERA_PASSWORT = "Einf@hrt:Pass/9&z";
const std::string PIN = "730419";
const std::string KAMERA = "einfahrt";
const int PORT = 8765;

using testhilfe::Bildschirm;

// Form encoding as a browser does it: everything but letters and digits as %XX.
std::string formkodiert(const std::string& s) { return testhilfe::prozentkodiert(s, ""); }

// The value of one header of an answer head, or absent.
std::optional<std::string> kopfwert(const HttpAntwort& a, const std::string& name) {
  std::istringstream s(a.kopf);
  std::string zeile;
  while (std::getline(s, zeile)) {
    if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
    if (zeile.size() > name.size() && zeile[name.size()] == ':' &&
        strncasecmp(zeile.c_str(), name.c_str(), name.size()) == 0) {
      std::string w = zeile.substr(name.size() + 1);
      while (!w.empty() && w.front() == ' ') w.erase(0, 1);
      return w;
    }
  }
  return std::nullopt;
}

std::size_t vorkommen(const std::string& text, const std::string& teil) {
  std::size_t n = 0;
  for (auto p = text.find(teil); p != std::string::npos; p = text.find(teil, p + teil.size())) ++n;
  return n;
}

struct Werte {
  std::string name;
  std::string ecke = "unten-rechts";
  std::string groesse_prozent = "25";
  std::string nachlauf_s = "2";
  std::string mindestens_s = "3";
  std::string hoechstens_s = "600";
};

class HausWeb : public testhilfe::HausTest {
 protected:
  void SetUp() override {
    baue_haus("haus_web", KAMERA, KAMERA_PASSWORT);
    if (IsSkipped() || HasFatalFailure()) return;
    token_ = webhook_token(schluessel_);
    pin_hash_ = hash_pin(PIN);
    setze_geheimnis("pin_hash", pin_hash_);
  }
  void TearDown() override {
    HausTest::TearDown();
    try {
      loesche_geheimnis("pin_hash");
    } catch (...) {
    }
  }

  static std::string name_von(int pc) { return pc == 0 ? "Wohnzimmer" : "Buero"; }

  // One stream-only camera, so it is the shown one.
  nlohmann::json konfig(int pc) const {
    return {{"geraet_id", "pc-" + std::to_string(pc)},
            {"name", name_von(pc)},
            {"rang", 10 - pc},
            {"kameras",
             {{{"id", KAMERA},
               {"name", "Einfahrt"},
               {"benutzer", "admin"},
               {"stream_uri", kamera_->stream_uri()},
               {"ohne_ereignisse", true}}}},
            {"partner_ips", nlohmann::json::array()},
            {"nachlauf_s", 2},
            {"groesse_prozent", 25},
            {"mindestens_s", 3}};
  }
  // Both clients up, each seeing the other.
  void starte_beide() {
    for (int i = 0; i < 2; ++i)
      pcs_.push_back(std::make_unique<HausDesktop>(*haus_, i, x_[i]->anzeige(), konfig(i),
                                                  ordner_ / ("pc" + std::to_string(i))));
    ASSERT_TRUE(warte_bis(
        [&] {
          for (int i = 0; i < 2; ++i) {
            const std::string s = lokal(i).rumpf;
            if (s.find("Partner: 1\n") == std::string::npos ||
                s.find("Kamera " + KAMERA + ": nur Stream (Webhook), kein Abruf\n") == std::string::npos)
              return false;
          }
          return true;
        },
        60, 0.25))
        << alles();
    pid_ = {pcs_[0]->pid(), pcs_[1]->pid()};
  }

  // ---- requests; every answer is kept for the secret check

  HttpAntwort merke(HttpAntwort a) {
    antworten_.push_back(a.roh);
    return a;
  }
  std::string host(int pc) const { return Haus::pc_ip(pc) + ":" + std::to_string(PORT); }
  // GET /status from the PC itself, with the given Host header.
  HttpAntwort lokal(int pc, std::optional<std::string> host_kopf = std::nullopt) {
    return merke(testhilfe::http(pcs_[pc]->ns(), "127.0.0.1", PORT,
                                 http_anfrage("GET", "/status", host_kopf.value_or("127.0.0.1:8765"))));
  }
  HttpAntwort vom_lan(int pc, const std::string& anfrage) { return merke(pcs_[pc]->vom_lan(anfrage)); }
  // What a home automation system sends.
  HttpAntwort zeige(int pc, const std::string& token, const std::string& ziel,
                    std::optional<std::string> rumpf = std::nullopt) {
    return vom_lan(pc, http_anfrage("POST", ziel, host(pc), {"X-Tarnello-Token: " + token}, rumpf));
  }
  // What a browser on the LAN sends when the form is submitted.
  HttpAntwort speichere(int pc, const Werte& w, const std::string& pin,
                        std::optional<std::string> origin = std::nullopt) {
    const std::string rumpf = "name=" + formkodiert(w.name) + "&ecke=" + formkodiert(w.ecke) +
                              "&groesse_prozent=" + w.groesse_prozent + "&nachlauf_s=" + w.nachlauf_s +
                              "&mindestens_s=" + w.mindestens_s + "&hoechstens_s=" + w.hoechstens_s +
                              "&pin=" + pin;
    return vom_lan(pc, http_anfrage("POST", "/einstellungen", host(pc),
                                    {"Origin: " + origin.value_or("http://" + host(pc)),
                                     "Content-Type: application/x-www-form-urlencoded",
                                     "User-Agent: Mozilla/5.0 (X11; Linux x86_64)"},
                                    rumpf));
  }

  // ---- the screens

  std::optional<XWindowAttributes> overlay(int pc) const { return bild_[pc]->overlay(); }
  // Whether the overlay sits in the upper left quarter of the 1920x1080 screen.
  std::optional<bool> oben_links(int pc) const {
    const auto f = overlay(pc);
    if (!f) return std::nullopt;
    return f->x + f->width < 960 && f->y + f->height < 540;
  }
  std::optional<bool> unten_rechts(int pc) const {
    const auto f = overlay(pc);
    if (!f) return std::nullopt;
    return f->x > 960 && f->y > 540;
  }
  bool bewegtes_bild(int i) const { return bild_[i]->bild_bewegt(); }

  // ---- secrets

  // Command lines are looked at while the video children run, too.
  void sammle_befehlszeilen() {
    for (const auto& p : pcs_)
      for (auto& z : p->befehlszeilen()) befehlszeilen_.push_back(std::move(z));
  }
  void pruefe_geheimnisfrei() {
    sammle_befehlszeilen();
    const std::string hash_teil = pin_hash_.substr(pin_hash_.rfind('$') + 1);
    const std::vector<std::string> geheim = {KAMERA_PASSWORT, hex(schluessel_), PIN, pin_hash_,
                                             hash_teil, token_};
    std::vector<std::string> texte = antworten_;
    texte.insert(texte.end(), befehlszeilen_.begin(), befehlszeilen_.end());
    for (int i = 0; i < 2; ++i) {
      texte.push_back(pcs_[i]->log());
      texte.push_back(pcs_[i]->prozess().ausgabe());
      texte.push_back(lokal(i).rumpf);
    }
    EXPECT_GT(antworten_.size(), 10u);
    for (const auto& t : texte) EXPECT_EQ(testhilfe::geheimnis_in(t, geheim), "") << t;
  }
  // Same processes as at the start, nothing reported by the sanitizers.
  void pruefe_unversehrt() {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(pcs_[i]->prozess().laeuft()) << alles();
      EXPECT_EQ(pcs_[i]->pid(), pid_[i]);
      EXPECT_THAT(pcs_[i]->prozess().ausgabe(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(pcs_[i]->prozess().ausgabe(), Not(HasSubstr("runtime error")));
    }
  }
  std::string alles() const {
    std::string t;
    for (const auto& p : pcs_)
      t += "--- " + p->ordner().string() + (p->prozess().laeuft() ? " (laeuft)\n" : " (beendet)\n") +
           p->status() + p->log() + "--- Ausgabe\n" + p->prozess().ausgabe();
    return t + kamera_->ausgabe();
  }

  std::string token_, pin_hash_;
  std::vector<pid_t> pid_;
  std::vector<std::string> antworten_, befehlszeilen_;
};

TEST_F(HausWeb, WebhookZeigtAufBeidenUndSperrtFalscheToken) {
  ASSERT_NO_FATAL_FAILURE(starte_beide());
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(lokal(i).rumpf, HasSubstr("\nVideo: aus\n"));
    EXPECT_FALSE(overlay(i).has_value());
  }
  const std::string ziel = "/zeige?kamera=" + KAMERA + "&dauer=120";

  // a wrong token shows nothing
  HttpAntwort a = zeige(0, std::string(32, '0'), ziel);
  EXPECT_EQ(a.status, 403) << a.roh;
  EXPECT_EQ(a.rumpf, "abgelehnt");
  // the right token for a camera this device does not have
  a = zeige(0, token_, "/zeige?kamera=garage");
  EXPECT_EQ(a.status, 404) << a.roh;
  EXPECT_EQ(a.rumpf, "Kamera unbekannt");

  // the right token, with a body that means nothing
  a = zeige(0, token_, ziel, std::string("{\"quelle\":\"hausautomation\"}"));
  ASSERT_EQ(a.status, 200) << a.roh << alles();
  EXPECT_EQ(a.rumpf, "ok dauer=120");
  EXPECT_EQ(kopfwert(a, "Cache-Control"), "no-store");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(warte_bis([&] { return overlay(i).has_value(); }, 20, 0.02)) << "PC " << i << "\n" << alles();
    EXPECT_TRUE(warte_bis([&] { return pcs_[i]->log().find("Einblendung an (ausgeloest)") != std::string::npos; },
                          5, 0.05))
        << alles();
    EXPECT_TRUE(warte_bis([&] { return bewegtes_bild(i); }, 20, 0.1)) << "PC " << i << "\n" << alles();
  }
  sammle_befehlszeilen();
  // the scan of command lines sees the video children too
  EXPECT_THAT(befehlszeilen_, ::testing::Contains(HasSubstr("ffmpeg")));
  // the group heard the trigger from the device that got the request
  EXPECT_TRUE(warte_bis(
      [&] {
        for (const auto& n : hoerer_->nachrichten())
          if (n.inhalt.value("typ", "") == "ereignis" && n.inhalt.value("id", "") == "pc-0" &&
              n.inhalt.value("kamera", "") == KAMERA && n.inhalt.value("anlass", nlohmann::json()) == "ausgeloest")
            return true;
        return false;
      },
      5, 0.05));

  // The video state is for the PC itself only: not for the LAN, and not
  // for a page that reached 127.0.0.1 through a name of its own.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(warte_bis([&] { return lokal(i).rumpf.find("\nVideo: laeuft\n") != std::string::npos; }, 10, 0.1))
        << alles();
    EXPECT_THAT(lokal(i, "localhost:8765").rumpf, HasSubstr("\nVideo: laeuft\n"));
    const HttpAntwort lan = vom_lan(i, http_anfrage("GET", "/status", host(i)));
    EXPECT_EQ(lan.status, 200);
    EXPECT_THAT(lan.rumpf, HasSubstr("Geraet: pc-" + std::to_string(i) + " (" + name_von(i) + ")"));
    EXPECT_THAT(lan.rumpf, Not(HasSubstr("Video:")));
    const HttpAntwort fremd = lokal(i, "tuerklingel.example.com:8765");
    EXPECT_EQ(fremd.status, 200);
    EXPECT_THAT(fremd.rumpf, HasSubstr("Geraet: pc-" + std::to_string(i)));
    EXPECT_THAT(fremd.rumpf, Not(HasSubstr("Video:")));
  }

  // One wrong token so far; the twentieth within the minute is still
  // refused plainly and starts the lock-out, the twenty-first is told to wait.
  for (int n = 2; n <= 20; ++n) {
    a = zeige(0, "falsch" + std::to_string(n), ziel);
    EXPECT_EQ(a.status, 403) << "Versuch " << n << "\n" << a.roh;
  }
  a = zeige(0, "falsch21", ziel);
  EXPECT_EQ(a.status, 429) << a.roh;
  EXPECT_EQ(a.rumpf, "zu viele falsche Token");
  const int warte_s = std::atoi(kopfwert(a, "Retry-After").value_or("0").c_str());
  EXPECT_GE(warte_s, 1);
  EXPECT_LE(warte_s, 60);
  // the right token still works during the lock-out
  a = zeige(0, token_, "/zeige?kamera=" + KAMERA + "&dauer=90");
  EXPECT_EQ(a.status, 200) << a.roh;
  EXPECT_EQ(a.rumpf, "ok dauer=90");
  // the lock-out is this device's own
  a = zeige(1, "falsch", ziel);
  EXPECT_EQ(a.status, 403) << a.roh;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(overlay(i).has_value()) << "PC " << i;

  sammle_befehlszeilen();
  pruefe_unversehrt();
  pruefe_geheimnisfrei();
}

TEST_F(HausWeb, EinstellungenVerschiebenEckeUndMeldenNeuenNamen) {
  ASSERT_NO_FATAL_FAILURE(starte_beide());
  // the overlay shows on both at the configured corner
  ASSERT_EQ(zeige(0, token_, "/zeige?kamera=" + KAMERA + "&dauer=300").status, 200) << alles();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(warte_bis([&] { return overlay(i).has_value(); }, 20, 0.02)) << "PC " << i << "\n" << alles();
    EXPECT_EQ(unten_rechts(i), true);
  }

  // the page, for a browser that names the device
  HttpAntwort a = vom_lan(0, http_anfrage("GET", "/einstellungen", host(0),
                                          {"Accept: text/html", "User-Agent: Mozilla/5.0 (X11; Linux x86_64)"}));
  ASSERT_EQ(a.status, 200) << a.roh;
  EXPECT_EQ(kopfwert(a, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(kopfwert(a, "Content-Security-Policy").value_or(""), HasSubstr("default-src 'none'"));
  EXPECT_THAT(a.rumpf, HasSubstr("value=\"Wohnzimmer\""));
  EXPECT_THAT(a.rumpf, HasSubstr("<option value=\"unten-rechts\" selected>"));
  EXPECT_THAT(a.rumpf, HasSubstr("<button type=\"submit\">Speichern</button>"));  // not locked
  // a foreign name (DNS rebinding) and a foreign page are refused
  a = vom_lan(0, http_anfrage("GET", "/einstellungen", "tarnello.example.com:8765"));
  EXPECT_EQ(a.status, 403) << a.roh;
  const std::string konfig_vorher = [&] {
    std::ifstream f(pcs_[0]->konfig_datei());
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  Werte neu{.name = "Wohnzimmer", .ecke = "oben-links"};
  a = speichere(0, neu, PIN, "http://tarnello.example.com");
  EXPECT_EQ(a.status, 403) << a.roh;
  EXPECT_EQ(a.rumpf, "abgelehnt");

  // a wrong PIN costs an attempt and changes nothing
  a = speichere(0, neu, "000000" == PIN ? "111111" : "000000");
  EXPECT_EQ(a.status, 403) << a.roh;
  EXPECT_THAT(a.rumpf, HasSubstr("Die PIN stimmt nicht. Es bleiben noch 4 Versuche."));
  a = speichere(0, neu, "123456");
  EXPECT_EQ(a.status, 403) << a.roh;
  EXPECT_THAT(a.rumpf, HasSubstr("Die PIN stimmt nicht. Es bleiben noch 3 Versuche."));
  EXPECT_EQ(unten_rechts(0), true);
  {
    std::ifstream f(pcs_[0]->konfig_datei());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), konfig_vorher);
  }

  // the right PIN moves the shown overlay at once, in the same process
  a = speichere(0, neu, PIN);
  ASSERT_EQ(a.status, 200) << a.roh << alles();
  EXPECT_THAT(a.rumpf, HasSubstr("Gespeichert. Die Änderungen gelten ab sofort.</p>"));
  EXPECT_THAT(a.rumpf, HasSubstr("<option value=\"oben-links\" selected>"));
  EXPECT_TRUE(warte_bis([&] { return oben_links(0) == true; }, 10, 0.02)) << alles();
  EXPECT_TRUE(warte_bis([&] { return bewegtes_bild(0); }, 20, 0.1)) << alles();
  sammle_befehlszeilen();
  EXPECT_EQ(unten_rechts(1), true);  // the other PC keeps its own corner
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(pcs_[0]->konfig_datei()))["ecke"], "oben-links");
  EXPECT_EQ(vorkommen(pcs_[0]->log(), "Einstellungen ueber die Weboberflaeche geaendert"), 1u);
  EXPECT_THAT(pcs_[0]->log(), Not(HasSubstr("Knoten neu gestartet")));
  // the right PIN also gave back the attempts
  a = speichere(0, neu, "000000" == PIN ? "111111" : "000000");
  EXPECT_THAT(a.rumpf, HasSubstr("Es bleiben noch 4 Versuche."));

  // a new name restarts the node once, and its next hallo carries the name
  neu.name = "Küche";
  a = speichere(0, neu, PIN);
  ASSERT_EQ(a.status, 200) << a.roh << alles();
  EXPECT_THAT(a.rumpf, HasSubstr("Gespeichert. Die Änderungen gelten ab sofort. Das Gerät meldet sich mit dem "
                                 "neuen Namen in der Gruppe neu an; das dauert einige Sekunden."));
  EXPECT_THAT(a.rumpf, HasSubstr("value=\"Küche\""));
  auto hallo_mit_neuem_namen = [&] {
    for (const auto& n : hoerer_->nachrichten())
      if (n.inhalt.value("typ", "") == "hallo" && n.inhalt.value("id", "") == "pc-0" &&
          n.inhalt.value("name", "") == "Küche")
        return true;
    return false;
  };
  EXPECT_TRUE(warte_bis(hallo_mit_neuem_namen, 30, 0.1)) << alles();
  EXPECT_TRUE(warte_bis([&] { return lokal(0).rumpf.find("Geraet: pc-0 (Küche), Rang 10\n") != std::string::npos; },
                        10, 0.1))
      << alles();
  // the other client has its partner back after the goodbye of the old node
  EXPECT_TRUE(warte_bis([&] { return lokal(1).rumpf.find("Partner: 1\n") != std::string::npos; }, 30, 0.25))
      << alles();
  EXPECT_EQ(vorkommen(pcs_[0]->log(), "Ruhezustand erkannt – Knoten neu gestartet"), 1u) << alles();
  EXPECT_EQ(vorkommen(pcs_[1]->log(), "Knoten neu gestartet"), 0u) << alles();
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(pcs_[0]->konfig_datei()))["name"], "Küche");
  // the page shows the running values
  a = vom_lan(0, http_anfrage("GET", "/einstellungen", host(0)));
  EXPECT_THAT(a.rumpf, HasSubstr("value=\"Küche\""));
  EXPECT_THAT(a.rumpf, HasSubstr("<option value=\"oben-links\" selected>"));

  pruefe_unversehrt();
  pruefe_geheimnisfrei();
}

}  // namespace
}  // namespace tarnello
