#include "core/basis/log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/fehler.h"

namespace tarnello {
namespace {

TEST(Log, MitschnittSiehtStufenUndBeschreibungen) {
  log::Mitschnitt m;
  log::debug("tarnello.x", "leise");
  log::info("tarnello.x", "hallo");
  log::fehler("tarnello", "kaputt", std::runtime_error("grund"));
  log::fehler_nur_datei("tarnello", "nur in die Datei");
  auto e = m.eintraege();
  ASSERT_EQ(e.size(), 3u);  // debug is below the information level
  EXPECT_EQ(e[0].logger, "tarnello.x");
  EXPECT_EQ(e[0].text, "hallo");
  EXPECT_EQ(e[1].stufe, log::Stufe::fehler);
  EXPECT_EQ(e[1].beschreibung, "grund");
  EXPECT_FALSE(e[1].nur_datei);
  EXPECT_TRUE(e[2].nur_datei);
}

TEST(Log, ParallelesSchreibenVerliertNichts) {
  log::Mitschnitt m;
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([i] {
      for (int k = 0; k < 200; ++k) log::info("tarnello.t" + std::to_string(i), "x");
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(m.eintraege().size(), 800u);
}

// A swallowed failure leaves a line with its kind; its text (which may hold
// an address with a password) never reaches a sink.
TEST(Log, VerschlucktNenntNurDieArt) {
  TARNELLO_FEHLERART(TestFehler, Fehler);
  log::Mitschnitt m;
  const std::string geheim = "rtsp://admin:Geheim-Passwort-9@kamera/stream";
  try {
    throw TestFehler(geheim);
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, "tarnello.x", "Leser");
  }
  try {
    throw std::runtime_error(geheim);
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, "tarnello.x", "Leser");
  }
  try {
    throw 7;
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, "tarnello.x", "Leser");
  }
  auto e = m.eintraege();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].text, "Leser: TestFehler");
  EXPECT_EQ(e[0].stufe, log::Stufe::fehler);
  EXPECT_EQ(e[1].text, "Leser: Fehler");
  EXPECT_EQ(e[2].text, "Leser: unbekannt");
  EXPECT_EQ(m.alles().find("Geheim-Passwort-9"), std::string::npos);
}

TEST(Fehler, ArtNenntDieKlasse) {
  TARNELLO_FEHLERART(TestFehler, Fehler);
  EXPECT_EQ(art(TestFehler("x")), "TestFehler");
  EXPECT_EQ(art(std::runtime_error("x")), "Fehler");
}

}  // namespace
}  // namespace tarnello
