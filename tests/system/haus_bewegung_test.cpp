// Two real tarnello_desktop clients, each on a PC of its own (a network
// namespace with its own X server), and a camera on the same LAN: the ONVIF
// camera double for motion and the RTSP camera double for the picture. Both
// clients read their secrets from the test environment's key ring.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/geheimnis.h"
#include "core/gruppe.h"
#include "core/krypto.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HausKamera;
using testhilfe::warte_bis;
using ::testing::HasSubstr;

const std::string KAMERA_PASSWORT = "Tuer&Pass#7/x?y@z";


// A connection to one PC's X server, for reading the overlay back.
class Bildschirm {
 public:
  explicit Bildschirm(const std::string& anzeige) : x_(XOpenDisplay(anzeige.c_str())) {}
  ~Bildschirm() {
    if (x_) XCloseDisplay(x_);
  }
  bool offen() const { return x_ != nullptr; }
  std::vector<XWindowAttributes> fenster() const { return testhilfe::ueberlagerte(x_); }
  Display* x() const { return x_; }

 private:
  Display* x_;
};

class HausBewegung : public ::testing::Test {
 protected:
  void SetUp() override {
    haus_ = std::make_unique<Haus>(2);
    if (!haus_->angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << haus_->fehler();
    std::string muster = (fs::temp_directory_path() / "haus_bewegung.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner_ = muster;
    kamera_ = std::make_unique<HausKamera>(*haus_, ordner_ / "kamera",
                                           HausKamera::Plan{.passwort = KAMERA_PASSWORT});
    ASSERT_TRUE(kamera_->bereit()) << kamera_->ausgabe();
    schluessel_ = Gruppe::neuer_schluessel();
    setze_geheimnis("kamera:tuer", KAMERA_PASSWORT);
    setze_geheimnis("gruppe", hex(schluessel_));
    for (int i = 0; i < 2; ++i) {
      x_.push_back(std::make_unique<testhilfe::XServer>());
      bild_.push_back(std::make_unique<Bildschirm>(x_.back()->anzeige()));
      ASSERT_TRUE(bild_.back()->offen());
    }
  }
  void TearDown() override {
    pcs_.clear();
    kamera_.reset();
    haus_.reset();
    if (!ordner_.empty()) fs::remove_all(ordner_);
  }

  nlohmann::json konfig(int pc) const {
    return {{"geraet_id", "pc-" + std::to_string(pc)},
            {"name", pc == 0 ? "Wohnzimmer" : "Buero"},
            {"rang", 10 - pc},
            {"kameras", {kamera_->konfig_eintrag("tuer", "Haustuer")}},
            {"partner_ips", nlohmann::json::array()},
            {"nachlauf_s", 2},
            {"mindestens_s", 3}};
  }
  void starte_beide() {
    for (int i = 0; i < 2; ++i)
      pcs_.push_back(std::make_unique<HausDesktop>(*haus_, i, x_[i]->anzeige(), konfig(i),
                                                  ordner_ / ("pc" + std::to_string(i))));
  }
  // Which clients read the camera's events right now ("Rolle liest").
  std::vector<int> leser() const {
    std::vector<int> r;
    for (int i = 0; i < static_cast<int>(pcs_.size()); ++i)
      if (pcs_[i]->prozess().laeuft() && pcs_[i]->status().find("Kamera tuer: Rolle liest") != std::string::npos)
        r.push_back(i);
    return r;
  }
  // Whether the overlay's picture on PC i changes within half a second.
  bool bewegtes_bild(int i) const {
    const auto f = bild_[i]->fenster();
    if (f.size() != 1) return false;
    const int b = f[0].width / 2, h = f[0].height / 2;
    testhilfe::Bildschirmfoto erst(bild_[i]->x(), f[0].x + b / 2, f[0].y + h / 2, b, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testhilfe::Bildschirmfoto dann(bild_[i]->x(), f[0].x + b / 2, f[0].y + h / 2, b, h);
    if (!erst.gut() || !dann.gut()) return false;
    int anders = 0;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < b; x += 4) anders += !(erst.pixel(x, y) == dann.pixel(x, y));
    return anders > 10;
  }
  // No secret in any log, status text or command line of the clients.
  void pruefe_geheimnisfrei() const {
    const std::vector<std::string> geheim = {KAMERA_PASSWORT, hex(schluessel_)};
    for (const auto& p : pcs_) {
      std::vector<std::string> texte = p->befehlszeilen();
      texte.push_back(p->log());
      texte.push_back(p->status());
      texte.push_back(p->prozess().ausgabe());
      for (const auto& t : texte) EXPECT_EQ(testhilfe::geheimnis_in(t, geheim), "") << t;
    }
  }
  std::string alles() const {
    std::string t;
    for (const auto& p : pcs_) t += "--- " + p->ordner().string() + "\n" + p->status() + p->log();
    return t + kamera_->ausgabe();
  }

  testhilfe::SchluesselbundSperre sperre_;
  std::unique_ptr<Haus> haus_;
  fs::path ordner_;
  std::unique_ptr<HausKamera> kamera_;
  Bytes schluessel_;
  std::vector<std::unique_ptr<testhilfe::XServer>> x_;
  std::vector<std::unique_ptr<Bildschirm>> bild_;
  std::vector<std::unique_ptr<HausDesktop>> pcs_;
};

TEST_F(HausBewegung, EinLeserUndBewegungZeigtAufBeiden) {
  starte_beide();
  // after the run-up exactly one client reads the camera
  ASSERT_TRUE(warte_bis([&] { return leser().size() == 1; }, 60, 0.25)) << alles();
  ASSERT_TRUE(warte_bis([&] { return pcs_[0]->status().find("Partner: 1") != std::string::npos &&
                                     pcs_[1]->status().find("Partner: 1") != std::string::npos; },
                        30, 0.25))
      << alles();
  EXPECT_EQ(leser().size(), 1u) << alles();

  ASSERT_TRUE(kamera_->steuere({{"ereignis", "person"}, {"wert", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(warte_bis([&] { return bild_[i]->fenster().size() == 1; }, 20, 0.02))
        << "PC " << i << "\n" << alles();
    EXPECT_TRUE(warte_bis([&] { return pcs_[i]->log().find("Einblendung an (person)") != std::string::npos; }, 5, 0.05))
        << alles();
    // live frames: the double's ball moves, so the picture changes
    EXPECT_TRUE(warte_bis([&] { return bewegtes_bild(i); }, 20, 0.1)) << "PC " << i << "\n" << alles();
  }
  // the scan below sees the video children too
  EXPECT_THAT(pcs_[0]->befehlszeilen(), ::testing::Contains(HasSubstr("ffmpeg")));
  pruefe_geheimnisfrei();
}

}  // namespace
}  // namespace tarnello
