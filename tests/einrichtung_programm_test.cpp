// The real setup program over HTTP: it answers on 127.0.0.1 with its token,
// ends after Ctrl+C with 0, and with --leerlauf 1 ends by itself one minute
// after its last request, with its end line and exit code 0.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/tests/roh_klient.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Uhr = std::chrono::steady_clock;

// Each test starts the program as a child process through Lauf, which takes the port and token
// from the printed start line and then uses both for one raw request. A failed start does not
// throw: port stays 0, so the tests assert on it before they send anything.
const std::string PROGRAMM = TARNELLO_BIN "/pc/setup/tarnello-einrichtung";

struct Lauf {
  fs::path ordner;
  std::unique_ptr<testhilfe::Dienst> d;
  int port = 0;
  std::string token;
  explicit Lauf(const std::string& leerlauf) {
    // The process id and the idle value keep parallel test processes and the two tests here in
    // separate folders.
    ordner = fs::path(::testing::TempDir()) / ("einrichtung-" + std::to_string(::getpid()) + "-" + leerlauf);
    fs::remove_all(ordner);
    fs::create_directories(ordner);
    // Port 0 lets the system pick a free port, so the printed line is the only place to learn it.
    d = std::make_unique<testhilfe::Dienst>(
        std::vector<std::string>{PROGRAMM, "--kein-browser", "--port", "0", "--konfig",
                                 (ordner / "konfig.json").string(), "--leerlauf", leerlauf},
        std::map<std::string, std::string>{}, (ordner / "ausgabe.txt").string());
    const std::regex zeile(R"(Einrichtung: http://127\.0\.0\.1:([0-9]+)/#t=([A-Za-z0-9_-]{32})  \(Strg\+C beendet\))");
    std::smatch m;
    std::string a;  // the match points into it
    // An early exit also ends the wait, so a failed start does not cost the full 30 s.
    testhilfe::warte_bis(
        [&] {
          a = d->ausgabe();
          return std::regex_search(a, m, zeile) || !d->laeuft();
        },
        30.0, 0.05);
    if (!m.empty()) {
      // Group 1 holds the digits, so ":40123/#t=" gives port 40123; group 2 is the 32-character
      // token.
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  ~Lauf() { fs::remove_all(ordner); }
  // Returns the status line along with the body, so a test can check either.
  std::string zustand() {
    test::Klient k(port);
    k.sende("GET /api/zustand HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Tarnello-Token: " +
            token + "\r\n\r\n");
    return k.lies_alles();
  }
};

TEST(EinrichtungProgramm, AntwortetUndEndetNachStrgC) {
  Lauf l("0");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  EXPECT_THAT(l.zustand(), HasSubstr("\"eingerichtet\":false"));
  EXPECT_EQ(l.d->beende(SIGINT), 0) << l.d->ausgabe();
}

TEST(EinrichtungProgramm, EndetEineMinuteNachDerLetztenAnfrage) {
  Lauf l("1");
  ASSERT_GT(l.port, 0) << l.d->ausgabe();
  EXPECT_THAT(l.zustand(), HasSubstr("HTTP/1.0 200 OK"));
  const auto letzte = Uhr::now();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return !l.d->laeuft(); }, 120.0, 0.2)) << l.d->ausgabe();
  const double nach_s = std::chrono::duration<double>(Uhr::now() - letzte).count();
  EXPECT_GE(nach_s, 60.0);
  // The process has already ended by itself here, so 0 is not the result of a signal.
  EXPECT_EQ(l.d->beende(), 0);
  EXPECT_THAT(l.d->ausgabe(), HasSubstr("Einrichtung beendet: 1 min ohne geöffnete Oberfläche.\n"));
}

}  // namespace
}  // namespace tarnello
