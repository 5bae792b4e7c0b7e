#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/tests/roh_klient.h"
#include "einrichtung/browser/anwendung.h"
#include "tests/fixtures/testordner.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The preview serves the static folder alone: not cached, no API, nothing
// outside the folder; the browser is opened on the plain address.
TEST(Vorschau, NurStatischeDateienOhneZwischenspeicher) {
  const testhilfe::Testordner testordner("vorschau");
  const fs::path& ordner = testordner.pfad();
  fs::create_directories(ordner / "web");
  std::ofstream(ordner / "web" / "index.html") << "<!doctype html><p>Vorschau</p>";
  std::ofstream(ordner / "geheim.txt") << "nein";

  std::promise<std::string> adresse;
  std::atomic<bool> ende{false};
  EinrichtungsUmfeld u;
  u.web = ordner / "web";
  u.pruef_s = 0.05;
  u.oeffne = [&](const fs::path& p) { adresse.set_value(p.string()); };
  u.warte_auf_ende = [&](double) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ende.load();
  };
  std::ostringstream aus, err;
  auto lauf = std::async(std::launch::async, [&] {
    return vorschau_main({"tarnello-einrichtung-vorschau", "--port", "0"}, aus, err, u);
  });
  const std::string url = adresse.get_future().get();
  ASSERT_THAT(url, StartsWith("http://127.0.0.1:"));
  const int port = std::stoi(url.substr(17));
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");

  auto frage = [port](const std::string& zeile) {
    test::Klient k(port);
    k.sende(zeile + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return k.lies_alles();
  };
  const std::string seite = frage("GET /");
  EXPECT_THAT(seite, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(seite, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(seite, HasSubstr("Cache-Control: no-store\r\n"));
  EXPECT_THAT(seite, HasSubstr("<p>Vorschau</p>"));
  EXPECT_THAT(frage("GET /../geheim.txt"), StartsWith("HTTP/1.0 404"));
  EXPECT_THAT(frage("GET /api/zustand"), StartsWith("HTTP/1.0 404"));
  EXPECT_THAT(frage("POST /"), StartsWith("HTTP/1.0 405"));
  EXPECT_THAT(frage("GET /fehlt.js"), Not(HasSubstr("nein")));

  ende = true;
  EXPECT_EQ(lauf.get(), 0);
  EXPECT_EQ(aus.str(), "Oberflaeche: " + url + "  (Strg+C beendet)\n");
}

}  // namespace
}  // namespace tarnello
