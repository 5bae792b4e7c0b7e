// Two real tarnello_desktop clients, each on a PC of its own (a network
// namespace with its own X server), and a camera on the same LAN: the ONVIF
// camera double for motion and the RTSP camera double for the picture. Both
// clients read their secrets from the test environment's key ring.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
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
using testhilfe::Mithoerer;
using testhilfe::warte_bis;
using ::testing::HasSubstr;

const std::string KAMERA_PASSWORT = "Tuer&Pass#7/x?y@z";
// Short enough to keep the tests quick, far enough apart to tell the two
// rules apart: an early "off" ends at the minimum, a late one after the after-run.
constexpr int NACHLAUF_S = 2;
constexpr int MINDESTENS_S = 7;

using Uhr = std::chrono::steady_clock;
double sekunden_seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

std::size_t zaehle(const std::string& text, const std::string& muster) {
  std::size_t n = 0;
  for (auto p = text.find(muster); p != std::string::npos; p = text.find(muster, p + muster.size())) ++n;
  return n;
}

// A command line of ffmpeg itself: its program's file name, not a folder
// of that name in some other program's path (a checkout in ".../ffmpeg/").
bool ist_ffmpeg(const std::string& befehlszeile) {
  const std::string programm = befehlszeile.substr(0, befehlszeile.find(' '));
  const std::string name = programm.substr(programm.rfind('/') + 1);
  return name == "ffmpeg" || name == "ffmpeg.exe";
}

using testhilfe::Bildschirm;

class HausBewegung : public testhilfe::HausTest {
 protected:
  void SetUp() override { baue_haus("haus_bewegung", "tuer", KAMERA_PASSWORT); }

  static std::string geraet(int pc) { return "pc-" + std::to_string(pc); }
  nlohmann::json konfig(int pc) const {
    return {{"geraet_id", geraet(pc)},
            {"name", pc == 0 ? "Wohnzimmer" : "Buero"},
            {"rang", 10 - pc},
            {"kameras", {kamera_->konfig_eintrag("tuer", "Haustuer")}},
            {"partner_ips", nlohmann::json::array()},
            {"nachlauf_s", NACHLAUF_S},
            {"mindestens_s", MINDESTENS_S}};
  }
  void starte_beide() {
    for (int i = 0; i < 2; ++i)
      pcs_.push_back(std::make_unique<HausDesktop>(*haus_, i, x_[i]->anzeige(), konfig(i),
                                                  ordner_ / ("pc" + std::to_string(i))));
  }

  // The role of PC i for the camera as its status text names it ("fragt": it
  // polls the camera; "liest": it mirrors the poller); empty when it has none.
  // Never ask a stopped client: its server takes the connection and answers
  // nothing until the read time-out.
  std::string rolle(int i) const {
    const std::string s = pcs_[i]->status();
    const std::string vor = "Kamera tuer: Rolle ";
    const auto p = s.find(vor);
    if (p == std::string::npos) return "";
    const auto a = p + vor.size();
    return s.substr(a, s.find_first_of(",\n", a) - a);
  }
  bool hat_partner(int i, int n) const {
    return pcs_[i]->status().find("Partner: " + std::to_string(n) + "\n") != std::string::npos;
  }
  // The clients that poll the camera right now.
  std::vector<int> abrufer() const {
    std::vector<int> r;
    for (int i = 0; i < static_cast<int>(pcs_.size()); ++i)
      if (pcs_[i]->prozess().laeuft() && rolle(i) == "fragt") r.push_back(i);
    return r;
  }
  // The run-up is over: both see each other, one polls, the other mirrors.
  bool eingespielt() const {
    if (!hat_partner(0, 1) || !hat_partner(1, 1)) return false;
    const auto a = abrufer();
    return a.size() == 1 && rolle(1 - a[0]) == "liest";
  }
  bool eingeblendet(int i) const { return bild_[i]->fenster().size() == 1; }

  bool bewegtes_bild(int i) const { return bild_[i]->bild_bewegt(); }

  // The group messages the listener heard from index `ab` on.
  std::vector<Mithoerer::Nachricht> gehoert_ab(std::size_t ab) const {
    auto alle = hoerer_->nachrichten();
    alle.erase(alle.begin(), alle.begin() + static_cast<std::ptrdiff_t>(std::min(ab, alle.size())));
    return alle;
  }
  static bool meldet_aus(const Mithoerer::Nachricht& n) {
    const auto& m = n.inhalt;
    return m.value("typ", "") == "ereignis" && m.value("kamera", "") == "tuer" &&
           m.contains("bewegung") && m["bewegung"] == false;
  }

  // Motion `anlass` at the camera: the overlay comes up on every PC of `auf`
  // with live frames and the reason in the log. Returns when it started
  // (before the camera was told).
  Uhr::time_point bewegung_an(const std::string& anlass, std::initializer_list<int> auf) {
    std::vector<std::size_t> vorher;
    for (int i : auf) vorher.push_back(zaehle(pcs_[i]->log(), "Einblendung an (" + anlass + ")"));
    const auto t = Uhr::now();
    EXPECT_TRUE(kamera_->steuere({{"ereignis", anlass}, {"wert", true}}));
    std::size_t k = 0;
    for (int i : auf) {
      EXPECT_TRUE(warte_bis([&] { return eingeblendet(i); }, 20, 0.02)) << "PC " << i << "\n" << alles();
      EXPECT_TRUE(warte_bis([&] { return zaehle(pcs_[i]->log(), "Einblendung an (" + anlass + ")") > vorher[k]; },
                            5, 0.05))
          << alles();
      // live frames: the double's ball moves, so the picture changes
      EXPECT_TRUE(warte_bis([&] { return bewegtes_bild(i); }, 20, 0.1)) << "PC " << i << "\n" << alles();
      ++k;
    }
    return t;
  }

  // Motion off at the camera: once the poller has told the group, the
  // overlay still shows on every PC of `auf`; it hides afterwards, not
  // before the after-run counted from "off" nor before the minimum counted
  // from `an` (both bounds hold however slowly the machine runs), and its
  // video ends with it.
  void bewegung_aus(const std::string& anlass, Uhr::time_point an, std::initializer_list<int> auf) {
    std::vector<std::size_t> vorher;
    for (int i : auf) vorher.push_back(zaehle(pcs_[i]->log(), "Einblendung aus"));
    const std::size_t ab = hoerer_->nachrichten().size();
    const auto aus = Uhr::now();
    EXPECT_TRUE(kamera_->steuere({{"ereignis", anlass}, {"wert", false}}));
    EXPECT_TRUE(warte_bis([&] {
      const auto n = gehoert_ab(ab);
      return std::any_of(n.begin(), n.end(), meldet_aus);
    }, 10, 0.01)) << alles();
    for (int i : auf) EXPECT_TRUE(eingeblendet(i)) << "PC " << i << " ohne Nachlauf\n" << alles();
    std::size_t k = 0;
    for (int i : auf) {
      EXPECT_TRUE(warte_bis([&] { return !eingeblendet(i); }, 30, 0.01)) << "PC " << i << "\n" << alles();
      EXPECT_GE(sekunden_seit(aus), NACHLAUF_S) << "PC " << i;
      EXPECT_GE(sekunden_seit(an), MINDESTENS_S) << "PC " << i;
      EXPECT_TRUE(warte_bis([&] { return zaehle(pcs_[i]->log(), "Einblendung aus") > vorher[k]; }, 5, 0.05))
          << alles();
      // hiding ends the video: no ffmpeg keeps pulling the camera's stream
      EXPECT_TRUE(warte_bis([&] {
        const auto z = pcs_[i]->befehlszeilen();
        return std::none_of(z.begin(), z.end(), ist_ffmpeg);
      }, 10, 0.1)) << "PC " << i;
      ++k;
    }
  }

  // No secret in any log, status text, output or command line of the
  // clients and their children (ffmpeg).
  void pruefe_geheimnisfrei() const {
    const std::vector<std::string> geheim = {KAMERA_PASSWORT, hex(schluessel_)};
    for (const auto& p : pcs_) {
      std::vector<std::string> texte = p->befehlszeilen();
      texte.push_back(p->log());
      if (p->prozess().laeuft()) texte.push_back(p->status());
      texte.push_back(p->prozess().ausgabe());
      for (const auto& t : texte) EXPECT_EQ(testhilfe::geheimnis_in(t, geheim), "") << t;
    }
  }
  std::string alles() const {
    std::string t;
    for (const auto& p : pcs_)
      t += "--- " + p->ordner().string() + "\n" + (p->prozess().laeuft() ? p->status() : "(beendet)\n") +
           p->log() + p->prozess().ausgabe();
    return t + kamera_->ausgabe();
  }

};

TEST_F(HausBewegung, EinAbruferZeigtBewegungAufBeidenUndVerbirgtNachDenZeitregeln) {
  starte_beide();
  // after the run-up exactly one client polls the camera, the other mirrors it
  ASSERT_TRUE(warte_bis([&] { return eingespielt(); }, 60, 0.25)) << alles();

  // late "off": the after-run decides
  const auto an = bewegung_an("person", {0, 1});
  // the scan at the end sees the video children too
  const auto zeilen = pcs_[0]->befehlszeilen();
  EXPECT_TRUE(std::any_of(zeilen.begin(), zeilen.end(), ist_ffmpeg)) << ::testing::PrintToString(zeilen);
  std::this_thread::sleep_until(an + std::chrono::duration<double>(MINDESTENS_S + 0.5));
  bewegung_aus("person", an, {0, 1});

  // early "off": the minimum decides
  const auto wieder = Uhr::now();
  ASSERT_TRUE(kamera_->steuere({{"ereignis", "bewegung"}, {"wert", true}}));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(warte_bis([&] { return eingeblendet(i); }, 20, 0.02)) << "PC " << i << "\n" << alles();
  bewegung_aus("bewegung", wieder, {0, 1});
  for (int i = 0; i < 2; ++i) EXPECT_THAT(pcs_[i]->log(), HasSubstr("Einblendung an (bewegung)"));
  pruefe_geheimnisfrei();
}

TEST_F(HausBewegung, NachDemTodDesAbrufersUebernimmtDerAndere) {
  starte_beide();
  ASSERT_TRUE(warte_bis([&] { return eingespielt(); }, 60, 0.25)) << alles();
  const int alt = abrufer().at(0), neu = 1 - alt;

  pcs_[alt]->prozess().signal(SIGKILL);
  ASSERT_TRUE(warte_bis([&] { return !pcs_[alt]->prozess().laeuft(); }, 10, 0.05));
  // from here on only the survivor can reach the camera
  ASSERT_TRUE(kamera_->steuere({{"protokoll_leeren", true}}));

  // the survivor notices the silence (a silent partner stays listed but no
  // longer counts), takes over and subscribes anew
  ASSERT_TRUE(warte_bis([&] { return abrufer() == std::vector<int>{neu}; }, 60, 0.25)) << alles();
  EXPECT_TRUE(warte_bis([&] {
    for (const auto& e : kamera_->protokoll())
      if (e.value("anfrage", "") == "CreatePullPointSubscription" && e.value("status", nlohmann::json()) == 200)
        return true;
    return false;
  }, 20, 0.25)) << kamera_->protokoll().dump(1);

  const auto an = bewegung_an("fahrzeug", {neu});
  bewegung_aus("fahrzeug", an, {neu});
  pruefe_geheimnisfrei();
}

// The poller's link drops for 30 s (the other PC takes over) and comes back:
// a motion at that moment shows on both screens at once, the camera is never
// left without a pull, also when the returning PC with its better rank takes
// the camera back, and each PC logs the silence and its end once. The camera
// gives each subscription its own events, so a pull missed is an event lost.
TEST_F(HausBewegung, NachDerTrennungZeigenBeideDieBewegungSofort) {
  ASSERT_TRUE(kamera_->steuere({{"je_abo", true}}));
  starte_beide();
  ASSERT_TRUE(warte_bis([&] { return eingespielt(); }, 60, 0.25)) << alles();

  const int weg = abrufer().at(0);
  ASSERT_TRUE(haus_->pc_link(weg, false)) << haus_->fehler();
  const auto getrennt = Uhr::now();
  std::this_thread::sleep_until(getrennt + std::chrono::seconds(30));

  ASSERT_TRUE(kamera_->steuere({{"protokoll_leeren", true}}));
  ASSERT_TRUE(haus_->pc_link(weg, true)) << haus_->fehler();
  const auto wieder = Uhr::now();
  const double wieder_wand = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(kamera_->steuere({{"ereignis", "person"}, {"wert", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(warte_bis([&] { return eingeblendet(i); }, 30, 0.02)) << "PC " << i << "\n" << alles();
    const double verzug = sekunden_seit(wieder);
    std::printf("PC %d zeigt die Bewegung %.2f s nach der Rueckkehr\n", i, verzug);
    // the goal is 2 s; a missed event never shows, a late one took 9 s
    EXPECT_LE(verzug, 6.0) << "PC " << i << "\n" << alles();
  }

  // the returning PC takes the camera back after its next reachability
  // check (every 30 s), and nobody pulls side by side for long
  EXPECT_TRUE(warte_bis([&] { return abrufer() == std::vector<int>{weg}; }, 45, 0.25)) << alles();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(abrufer(), std::vector<int>{weg}) << alles();
  std::vector<double> zuege;
  for (const auto& e : kamera_->protokoll())
    if (e.value("anfrage", "") == "PullMessages" && e.value("status", nlohmann::json()) == 200)
      zuege.push_back(e.value("zeit", 0.0));
  ASSERT_FALSE(zuege.empty());
  // the double stamps its log with the wall clock
  double luecke = zuege.front() - wieder_wand;
  for (std::size_t i = 1; i < zuege.size(); ++i) luecke = std::max(luecke, zuege[i] - zuege[i - 1]);
  std::printf("laengste Zeit ohne Abruf nach der Rueckkehr: %.2f s\n", luecke);
  // a pull holds at most 2 s, a pause after events 1 s more
  EXPECT_LE(luecke, 6.0) << kamera_->protokoll().dump(1);

  for (int i = 0; i < 2; ++i) {
    const std::string log = pcs_[i]->log(), anderer = geraet(1 - i);
    EXPECT_EQ(zaehle(log, "Partner " + anderer + " seit 15 s still"), 1u) << log;
    EXPECT_EQ(zaehle(log, "Partner " + anderer + " wieder zu hoeren"), 1u) << log;
  }
  pruefe_geheimnisfrei();
}

TEST_F(HausBewegung, NachDemRuhezustandStartetDerKnotenNeuUndDieGruppeZeigtWeiter) {
  starte_beide();
  ASSERT_TRUE(warte_bis([&] { return eingespielt(); }, 60, 0.25)) << alles();
  // the poller sleeps: the harder case, the group must cover for it
  const int schlaefer = abrufer().at(0), wacher = 1 - schlaefer;

  const auto schlaf = Uhr::now();
  pcs_[schlaefer]->prozess().signal(SIGSTOP);
  // meanwhile the other takes the camera over (silence, then the election)
  EXPECT_TRUE(warte_bis([&] { return rolle(wacher) == "fragt"; }, 35, 0.5)) << pcs_[wacher]->status();
  std::this_thread::sleep_until(schlaf + std::chrono::seconds(40));

  const std::size_t ab = hoerer_->nachrichten().size();
  pcs_[schlaefer]->prozess().signal(SIGCONT);
  const std::string zeile = "Ruhezustand erkannt – Knoten neu gestartet";
  // within one wake check (5 s) plus stopping the old node
  EXPECT_TRUE(warte_bis([&] { return zaehle(pcs_[schlaefer]->log(), zeile) == 1; }, 15, 0.1)) << alles();

  // the old node left the group in order, the new one announced itself in
  // its run-up (not yet ready to poll)
  EXPECT_TRUE(warte_bis([&] {
    const auto n = gehoert_ab(ab);
    const auto abschied = std::find_if(n.begin(), n.end(), [&](const Mithoerer::Nachricht& m) {
      return m.inhalt.value("typ", "") == "tschuess" && m.inhalt.value("id", "") == geraet(schlaefer);
    });
    return std::any_of(abschied, n.end(), [&](const Mithoerer::Nachricht& m) {
      return m.inhalt.value("typ", "") == "hallo" && m.inhalt.value("id", "") == geraet(schlaefer) &&
             m.inhalt.value("wach", true) == false;
    });
  }, 20, 0.1)) << alles();
  // back in the group with its better rank, it takes the camera back
  ASSERT_TRUE(warte_bis([&] { return eingespielt() && abrufer() == std::vector<int>{schlaefer}; }, 60, 0.25))
      << alles();
  EXPECT_EQ(zaehle(pcs_[schlaefer]->log(), zeile), 1u) << "ein Neustart, nicht mehrere";

  const auto an = bewegung_an("klingel", {0, 1});
  bewegung_aus("klingel", an, {0, 1});
  pruefe_geheimnisfrei();
}

}  // namespace
}  // namespace tarnello
