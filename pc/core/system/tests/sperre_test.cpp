/*
 * Runs beende_sperrhalter against lock files that a real flock(1) process holds, and checks both
 * the result and whether the holder lives on. Each test works in an empty directory from ordner();
 * those that need a holder start it with halter(). Where the holder must survive, the test kills
 * and reaps it itself.
 */
#include "core/system/sperre.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/system/prozess.h"

namespace tarnello::sys {
namespace {

namespace fs = std::filesystem;

// Process id and test name keep parallel runs apart; leftovers under the same name are cleared
// first.
fs::path ordner() {
  const fs::path p = fs::path(::testing::TempDir()) / ("sperre-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// util-linux's flock(1) holds the lock on the file while its command runs
// (-o: the command does not inherit it), as a running client holds its own.
std::optional<Kindprozess> halter(const fs::path& datei) {
  auto k = Kindprozess::starte({"flock", "-o", datei.string(), "sleep", "60"}, {Kanal::nichts, Kanal::nichts, Kanal::nichts});
  if (!k) return k;
  // until the lock table names it
  for (int i = 0; i < 500; ++i) {
    std::ifstream t("/proc/locks");
    std::string alles((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    // The blanks on both sides keep process 123 from matching an entry of 1234.
    if (alles.find(" " + std::to_string(k->kennung()) + " ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return k;
}

TEST(Sperrhalter, OhneDateiOderOhneHalterIstKeiner) {
  const fs::path o = ordner();
  EXPECT_EQ(beende_sperrhalter(o / "fehlt.lock", "flock", 1.0), Sperrhalter::keiner);
  std::ofstream(o / "frei.lock") << "";
  EXPECT_EQ(beende_sperrhalter(o / "frei.lock", "flock", 1.0), Sperrhalter::keiner);
  fs::remove_all(o);
}

TEST(Sperrhalter, EinAndersBenanntesProgrammBleibtUnberuehrt) {
  const fs::path o = ordner();
  auto k = halter(o / "a.lock");
  ASSERT_TRUE(k);
  EXPECT_EQ(beende_sperrhalter(o / "a.lock", "tarnello_desktop", 1.0), Sperrhalter::fremd);
  EXPECT_FALSE(k->warte(0.3)) << "der fremde Halter wurde beendet";
  k->toete();
  k->warte();
  fs::remove_all(o);
}

TEST(Sperrhalter, EinVerweisWirdNichtVerfolgt) {
  const fs::path o = ordner();
  auto k = halter(o / "echt.lock");
  ASSERT_TRUE(k);
  fs::create_symlink(o / "echt.lock", o / "verweis.lock");
  // The holder bears the expected name here, so only the link can make the result fremd.
  EXPECT_EQ(beende_sperrhalter(o / "verweis.lock", "flock", 1.0), Sperrhalter::fremd);
  EXPECT_FALSE(k->warte(0.3));
  k->toete();
  k->warte();
  fs::remove_all(o);
}

TEST(Sperrhalter, DerRichtigeHalterEndetUndGibtDieSperreFrei) {
  const fs::path o = ordner();
  auto k = halter(o / "b.lock");
  ASSERT_TRUE(k);
  EXPECT_EQ(beende_sperrhalter(o / "b.lock", "flock", 30.0), Sperrhalter::beendet);
  // The child sleeps for 60 seconds, so an end within 30 cannot be its regular one.
  const auto aus = k->warte(30.0);
  ASSERT_TRUE(aus);
  EXPECT_EQ(aus->signal, SIGTERM);
  EXPECT_EQ(beende_sperrhalter(o / "b.lock", "flock", 1.0), Sperrhalter::keiner);
  fs::remove_all(o);
}

}  // namespace
}  // namespace tarnello::sys
