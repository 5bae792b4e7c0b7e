// The real `tarnello_desktop --test` on an X server of its own: the overlay
// appears, shows the test picture in its copper frame, disappears, and the
// program ends with 0, without lock, key ring, node or network. The X server
// is watched from this process over a connection of its own.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Uhr = std::chrono::steady_clock;

// The pointer goes unused; the initialiser matters for its side effect. GoogleTest has to know an
// environment before RUN_ALL_TESTS, and static initialisation runs earlier than that. It also
// takes ownership, so nothing here deletes the object.
auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testhilfe::XvfbUmgebung);

const std::string PROGRAMM = TARNELLO_BIN "/pc/desktop/tarnello_desktop";

using testhilfe::Bildschirmfoto;
using testhilfe::Farbe;
using testhilfe::ueberlagerte;

constexpr Farbe KUPFER{200, 116, 58};
constexpr Farbe GRUND{38, 38, 38};

// A file that can't be opened gives an empty string, not an exception, so a missing log shows up
// as a failed text match in the caller.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DesktopTestmodus, ZeigtDasTestbildUndEndetMitNull) {
  // mkdtemp writes the final name over the six X in place, so it needs the string's own writable
  // buffer.
  std::string muster = (fs::temp_directory_path() / "desktop_testmodus.XXXXXX").string();
  ASSERT_NE(mkdtemp(muster.data()), nullptr);
  const fs::path ordner = muster;
  const fs::path lauf = ordner / "run";
  fs::create_directories(ordner / "home");
  fs::create_directory(lauf);
  fs::permissions(lauf, fs::perms::owner_all);
  const fs::path konfig = ordner / "konfig.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program is started on it.
  std::ofstream(konfig) << R"({"geraet_id": "pc-test", "name": "Wohnzimmer", "rang": 1, "kameras": [
      {"id": "tuer", "name": "Haustuer", "ip": "127.0.0.1", "port": 8000, "profil_id": "generic",
       "benutzer": "admin", "stream_uri": "rtsp://127.0.0.1:8554/s"}], "partner_ips": []})";

  // The program gets this map as its environment. XDG_STATE_HOME is not in it, so the log is
  // looked for below HOME at the end.
  std::map<std::string, std::string> umgebung = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"DISPLAY", std::getenv("DISPLAY")},
      {"HOME", (ordner / "home").string()},
      {"XDG_RUNTIME_DIR", lauf.string()},
      {"TMPDIR", ordner.string()},
      {"NO_AT_BRIDGE", "1"},
      // no Secret Service to reach: a test run must not need one
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (ordner / "kein-bus").string()},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) umgebung["ASAN_OPTIONS"] = asan;

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);

  // Taken before the program starts, so measured times include its start-up and can only be longer
  // than the program's own clock. That is why the checks below use lower bounds.
  const auto beginn = Uhr::now();
  auto sekunden = [&](Uhr::time_point t) { return std::chrono::duration<double>(t - beginn).count(); };
  testhilfe::Prozess programm(PROGRAMM, {"--test", "--konfig", konfig.string()}, umgebung);
  std::atomic<bool> fertig{false};
  testhilfe::Ergebnis ergebnis;
  std::optional<Uhr::time_point> ende;
  // warte() blocks until the program ends, so it gets a thread while this one polls the X server.
  // The result and the end time are written before the atomic flag is set.
  std::thread warter([&] {
    ergebnis = programm.warte();
    ende = Uhr::now();
    fertig = true;
  });

  std::optional<Uhr::time_point> an, aus;
  std::optional<XWindowAttributes> platz;
  bool foto_genommen = false;
  // Colours read while the overlay showed.
  Farbe rahmen{}, testrahmen{}, grund{};
  int kupfer_in_der_mitte = 0;
  std::set<Farbe> farben_der_mitte;
  // Bounds the loop should the program hang; a normal run leaves it through fertig.
  const auto frist = beginn + std::chrono::seconds(120);
  while (!fertig && Uhr::now() < frist) {
    auto fenster = ueberlagerte(x);
    const auto jetzt = Uhr::now();
    if (!fenster.empty() && !an) {
      an = jetzt;
      platz = fenster[0];
    }
    // Has to come before the picture is taken: with an set and aus still empty after this line,
    // the list is known to hold a window.
    if (fenster.empty() && an && !aus) aus = jetzt;
    // Once it has shown for a while, its picture has been painted.
    if (an && !aus && !foto_genommen && jetzt - *an > std::chrono::seconds(2)) {
      const auto& p = fenster[0];
      Bildschirmfoto foto(x, p.x, p.y, p.width, p.height);
      // Gives up watching. The program is then killed below, and foto_genommen stays false, which
      // fails the test.
      if (!foto.gut()) break;
      foto_genommen = true;
      // Column 1 lies inside the window's own frame, which covers columns 0 to 2. Column 4 is then
      // in the test picture's frame and column 23 on its ground.
      rahmen = foto.pixel(1, p.height / 2);
      testrahmen = foto.pixel(3 + 1, p.height / 3);  // inside the window's frame of 3
      grund = foto.pixel(3 + 20, p.height / 3);
      // At 774x438 this scans rows 199 to 239 and columns 193 to 579, which is 41 x 387 = 15867
      // pixels. More than 100 of them must be exactly copper.
      for (int py = p.height / 2 - 20; py <= p.height / 2 + 20; ++py)
        for (int px = p.width / 4; px < 3 * p.width / 4; ++px) {
          const Farbe f = foto.pixel(px, py);
          farben_der_mitte.insert(f);
          if (f == KUPFER) ++kupfer_in_der_mitte;
        }
    }
    // The pause also sets how finely the times of appearing and disappearing are known.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Without the kill, warte() would keep blocking after the deadline and the join would never
  // return.
  if (!fertig) ::kill(programm.pid(), SIGKILL);
  // The join comes before the first ASSERT, since returning with a joinable thread calls
  // std::terminate. It also makes ergebnis and ende readable without a race.
  warter.join();
  XCloseDisplay(x);

  EXPECT_EQ(ergebnis.code, 0) << ergebnis.err;
  // ASSERT rather than EXPECT, because the optionals are dereferenced below.
  ASSERT_TRUE(an) << "kein Overlay erschienen";
  ASSERT_TRUE(aus) << "Overlay nicht verschwunden";
  ASSERT_TRUE(ende);
  // Coarse order only: shown after the 3 s mark, hidden after the 23 s
  // mark, the program's end after that.
  EXPECT_GE(sekunden(*an), 3.0);
  EXPECT_GE(sekunden(*aus), 23.0);
  EXPECT_LT(*an, *aus);
  EXPECT_LE(*aus, *ende);

  // 1920x1080, bottom right, 40 %: 774x438 at (1114, 610).
  ASSERT_TRUE(platz);
  // 40 % of 1920x1080 is 768x432; the frame of 3 on both sides makes it 774x438. The position
  // leaves 32 pixels at the right (1920 - 1114 - 774) and at the bottom (1080 - 610 - 438).
  EXPECT_EQ(platz->x, 1114);
  EXPECT_EQ(platz->y, 610);
  EXPECT_EQ(platz->width, 774);
  EXPECT_EQ(platz->height, 438);

  ASSERT_TRUE(foto_genommen);
  EXPECT_EQ(rahmen, KUPFER);
  EXPECT_EQ(testrahmen, KUPFER);
  EXPECT_EQ(grund, GRUND);
  EXPECT_GT(kupfer_in_der_mitte, 100) << "kein \"Tarnello Test\" in der Mitte";
  // Copper letters on a single ground colour would give just two, so at least one further shade
  // has to be there.
  EXPECT_GT(farben_der_mitte.size(), 2u);

  const std::string log = lies(ordner / "home" / ".local" / "state" / "tarnello" / "log.txt");
  EXPECT_THAT(log, HasSubstr(" tarnello.overlay Einblendung an (bewegung)\n"));
  EXPECT_THAT(log, HasSubstr(" tarnello.overlay Einblendung aus\n"));
  EXPECT_FALSE(fs::exists(lauf / "tarnello.lock"));  // no single-instance lock taken
  fs::remove_all(ordner);
}

TEST(DesktopTestmodus, OhneAnzeigeEndetMitZwei) {
  std::string muster = (fs::temp_directory_path() / "desktop_testmodus.XXXXXX").string();
  ASSERT_NE(mkdtemp(muster.data()), nullptr);
  const fs::path ordner = muster;
  const fs::path konfig = ordner / "konfig.json";
  std::ofstream(konfig) << R"({"geraet_id": "pc-test", "name": "Wohnzimmer", "rang": 1, "kameras": [
      {"id": "tuer", "name": "Haustuer", "ip": "127.0.0.1", "port": 8000, "profil_id": "generic",
       "stream_uri": "rtsp://127.0.0.1:8554/s"}], "partner_ips": []})";
  // DISPLAY is left out, so the program finds no X server although this process has one. The home
  // folder isn't created here either, yet the log is expected in it.
  std::map<std::string, std::string> umgebung = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", (ordner / "home").string()},
      {"XDG_RUNTIME_DIR", ordner.string()},
      {"NO_AT_BRIDGE", "1"},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) umgebung["ASAN_OPTIONS"] = asan;
  auto e = testhilfe::Prozess(PROGRAMM, {"--test", "--konfig", konfig.string()}, umgebung).warte();
  EXPECT_EQ(e.code, 2);
  // The same message must reach both standard error and the log.
  EXPECT_THAT(e.err, HasSubstr("Keine X11-Anzeige erreichbar\n"));
  EXPECT_THAT(lies(ordner / "home" / ".local" / "state" / "tarnello" / "log.txt"),
              HasSubstr(" tarnello Keine X11-Anzeige erreichbar\n"));
  fs::remove_all(ordner);
}

}  // namespace
}  // namespace tarnello
