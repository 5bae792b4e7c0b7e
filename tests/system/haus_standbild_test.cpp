// The camera's still picture on the PCs of a household: when motion comes,
// each overlay first shows the camera's JPEG (the ONVIF double's is plain
// blue), then the live picture (the RTSP double's moving ball) replaces it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fixtures/haus.h"
#include "tests/fixtures/haus_test.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

namespace tarnello {
namespace {

using testhilfe::HausDesktop;
using testhilfe::warte_bis;

const std::string KAMERA_PASSWORT = "Standbild&Pass#5";

class HausStandbild : public testhilfe::HausTest {
 protected:
  void SetUp() override { baue_haus("haus_standbild", "tuer", KAMERA_PASSWORT); }

  nlohmann::json konfig(int pc) const {
    return {{"geraet_id", "pc-" + std::to_string(pc)},
            {"name", pc == 0 ? "Wohnzimmer" : "Buero"},
            {"rang", 10 - pc},
            {"kameras", {kamera_->konfig_eintrag("tuer", "Haustuer")}},
            {"partner_ips", nlohmann::json::array()},
            {"nachlauf_s", 2},
            {"mindestens_s", 3}};
  }

  // The share of the overlay's video area in the still picture's blue.
  double blauanteil(int i) const {
    const auto f = bild_[i]->overlay();
    if (!f) return 0;
    const int x0 = f->x + 8, y0 = f->y + 8, b = f->width - 16, h = f->height * 3 / 4 - 8;
    testhilfe::Bildschirmfoto foto(bild_[i]->x(), x0, y0, b, h);
    if (!foto.gut()) return 0;
    int blau = 0, alle = 0;
    for (int y = 0; y < h; y += 6)
      for (int x = 0; x < b; x += 6) {
        const auto p = foto.pixel(x, y);
        blau += p.b > 200 && p.r < 60 && p.g < 60;
        ++alle;
      }
    return alle ? static_cast<double>(blau) / alle : 0;
  }

  std::string alles() const {
    std::string t;
    for (const auto& p : pcs_) t += "--- " + p->ordner().string() + "\n" + p->log() + p->prozess().ausgabe();
    return t + kamera_->ausgabe();
  }
};

TEST_F(HausStandbild, ErstDasStandbildDannDasLivebild) {
  for (int i = 0; i < 2; ++i)
    pcs_.push_back(std::make_unique<HausDesktop>(*haus_, i, x_[i]->anzeige(), konfig(i),
                                                ordner_ / ("pc" + std::to_string(i))));
  ASSERT_TRUE(warte_bis([&] {
    return pcs_[0]->status().find("Partner: 1\n") != std::string::npos &&
           pcs_[1]->status().find("Partner: 1\n") != std::string::npos;
  }, 60, 0.25)) << alles();

  for (int runde = 0; runde < 2; ++runde) {
    SCOPED_TRACE("Runde " + std::to_string(runde));
    ASSERT_TRUE(kamera_->steuere({{"ereignis", "person"}, {"wert", true}}));
    // The still picture fills the video area on both PCs before any live
    // frame: both screens are watched at once, as both show it at once.
    bool blau[2] = {false, false};
    EXPECT_TRUE(warte_bis([&] {
      for (int i = 0; i < 2; ++i) blau[i] = blau[i] || blauanteil(i) > 0.9;
      return blau[0] && blau[1];
    }, 20, 0.01)) << blau[0] << blau[1] << "\n" << alles();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(warte_bis([&] { return bild_[i]->bild_bewegt(); }, 20, 0.1)) << "PC " << i << "\n" << alles();
      EXPECT_LT(blauanteil(i), 0.5) << "PC " << i;
    }
    ASSERT_TRUE(kamera_->steuere({{"ereignis", "person"}, {"wert", false}}));
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(warte_bis([&] { return bild_[i]->fenster().empty(); }, 30, 0.05)) << "PC " << i << "\n" << alles();
  }
  for (const auto& p : pcs_) {
    const std::string log = p->log();
    std::size_t n = 0;
    for (auto pos = log.find("Standbild gezeigt"); pos != std::string::npos; pos = log.find("Standbild gezeigt", pos + 1))
      ++n;
    EXPECT_EQ(n, 2u) << log;
    EXPECT_EQ(log.find(KAMERA_PASSWORT), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnello
