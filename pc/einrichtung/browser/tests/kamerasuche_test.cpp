/*
 * Exercises the camera search endpoint over real HTTP: a fixture starts the setup server with an
 * injected search function, posts raw requests and hands back the raw answer for text comparison.
 * One test lets the search run against simulated cameras in network namespaces and checks the
 * resulting event stream. The other injects a stub that merely records being called, which shows
 * whether a request body was rejected before any search began.
 */
#include "einrichtung/browser/kamerasuche.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/tests/roh_klient.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"
#include "tests/fixtures/suchnetz.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::SuchKamera;
using testhilfe::Suchnetz;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string TOKEN = "testtoken-0123456789abcdefghijkl";

// The real server on loopback; its camera search is the real one, run in
// the PC namespace of a Suchnetz on that namespace's interfaces.
struct Fix {
  // Process id and test name keep parallel runs and neighbouring tests out of each other's
  // folders.
  fs::path ordner = fs::path(::testing::TempDir()) /
                    ("kamerasuche-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<EinrichtungsServer> s;
  explicit Fix(KameraSuche suche) {
    fs::remove_all(ordner);
    fs::create_directories(ordner / "web");
    ServerVorgaben o;
    o.token = TOKEN;
    o.web = ordner / "web";
    o.umfeld.konfig_pfad = ordner / "konfig" / "konfig.json";
    o.umfeld.version = "1.2.3";
    o.umfeld.schluesselbund =
        Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
    o.umfeld.kamera_suche = std::move(suche);
    s = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o)));
  }
  // The server stops before its folder is deleted, so it cannot be serving from or writing to
  // paths that are vanishing.
  ~Fix() {
    s->stoppe();
    fs::remove_all(ordner);
  }
  // Extra header lines in kopf must each end in \r\n, because they are pasted directly before
  // Content-Length. The length counts bytes, so "[1]" sends 3 and an empty body sends 0.
  std::string post(const std::string& rumpf, const std::string& kopf = "") {
    test::Klient k(s->port());
    k.sende("POST /api/kameras/suche HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) +
            "\r\nX-Tarnello-Token: " + TOKEN + "\r\n" + kopf + "Content-Length: " + std::to_string(rumpf.size()) +
            "\r\n\r\n" + rumpf);
    return k.lies_alles();
  }
};

TEST(Kamerasuche, EinFundJeKameraUeberDenStrom) {
  Suchnetz netz;
  if (!netz.angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << netz.fehler();
  const fs::path ordner = fs::path(::testing::TempDir()) / ("kamerasuche-kameras-" + std::to_string(::getpid()));
  std::vector<std::unique_ptr<SuchKamera>> kameras;
  kameras.push_back(std::make_unique<SuchKamera>(
      netz.kamera_netz(0, "a"), std::vector<std::string>{Suchnetz::kamera_ip('a', 0)},
      std::vector<std::string>{"--suche-name", "Hof Tür", "--suche-hardware", "DK-1"}, ordner / "k0"));
  kameras.push_back(std::make_unique<SuchKamera>(netz.kamera_netz(1, "a"),
                                                 std::vector<std::string>{Suchnetz::kamera_ip('a', 1)},
                                                 std::vector<std::string>{}, ordner / "k1"));
  for (const auto& k : kameras) ASSERT_TRUE(k->bereit()) << k->ausgabe();

  // The lambda holds netz by reference. Since f is declared last, it is destroyed first, and the
  // server stops before the cameras and the network go away.
  Fix f([&netz] {
    return testhilfe::im_netz(netz.pc_ns(), [] {
      return suche(1.5, std::nullopt, ZIEL, std::vector<std::string>{Suchnetz::pc_ip('a')});
    });
  });
  // Any JSON object is taken and ignored.
  const std::string a = f.post(R"({"egal":1})");
  EXPECT_THAT(a, HasSubstr("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Content-Type: text/event-stream; charset=utf-8\r\n"));
  // Adding 4 skips the blank line that ends the headers, leaving the bare event stream.
  const std::string ereignisse = a.substr(a.find("\r\n\r\n") + 4);
  // The first answer (to the typed Probe) decides the order; both come at once.
  const std::string k0 = "event: fund\ndata: {\"ip\":\"" + Suchnetz::kamera_ip('a', 0) +
                         "\",\"name\":\"Hof Tür\",\"hardware\":\"DK-1\"}\n\n";
  // The second camera was started without name or hardware arguments, so both fields must arrive
  // as JSON null, not as empty strings.
  const std::string k1 =
      "event: fund\ndata: {\"ip\":\"" + Suchnetz::kamera_ip('a', 1) + "\",\"name\":null,\"hardware\":null}\n\n";
  // Comparing the whole stream also catches a camera reported twice or an event after the end.
  EXPECT_TRUE(ereignisse == k0 + k1 + "event: ende\ndata: {}\n\n" || ereignisse == k1 + k0 + "event: ende\ndata: {}\n\n")
      << ereignisse;
  fs::remove_all(ordner);
}

TEST(Kamerasuche, KoerperfehlerVorDerSuche) {
  // Atomic because the server may call the search from a different thread than the one reading the
  // flag.
  std::atomic<bool> gesucht{false};
  Fix f([&gesucht] {
    gesucht = true;
    return std::vector<Fund>{};
  });
  const std::string a = f.post("[1]");
  EXPECT_THAT(a, HasSubstr("HTTP/1.0 400 Bad Request\r\n"));
  EXPECT_THAT(a, EndsWith(R"({"fehler":"JSON-Objekt erwartet."})"));
  // Must be checked before the next post, which sets the same flag.
  EXPECT_FALSE(gesucht);
  // An empty body counts as an empty object; without cameras only the end.
  const std::string leer = f.post("");
  EXPECT_THAT(leer, EndsWith("\r\n\r\nevent: ende\ndata: {}\n\n"));
  EXPECT_TRUE(gesucht);
}

}  // namespace
}  // namespace tarnello
