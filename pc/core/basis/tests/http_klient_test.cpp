#include "core/basis/http_klient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/kamera_double.h"

namespace tarnello {
namespace {

const std::string BENUTZER = "bild-nutzer";
const std::string PASSWORT = "Bild&Geheim-77";

class HttpKlient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kamera = new test::KameraDouble(BENUTZER, PASSWORT); }
  static void TearDownTestSuite() {
    delete kamera;
    kamera = nullptr;
  }
  static HttpAnfrage get(const std::string& pfad) {
    HttpAnfrage a;
    a.url = kamera->basis() + pfad;
    return a;
  }
  static test::KameraDouble* kamera;
};
test::KameraDouble* HttpKlient::kamera = nullptr;

// A loopback port where nothing listens: bound, never listening.
struct ToterPort {
  ToterPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~ToterPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST_F(HttpKlient, KoerperBisZurGrenzeDarueberFehler) {
  auto a = get("/test/gross?n=1000");
  a.inhalt_max = 1000;
  auto r = http_sende(a);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.inhalt.size(), 1000u);
  EXPECT_EQ(r.kopfwert("content-type"), "text/plain");
  EXPECT_EQ(r.kopfwert("CONTENT-LENGTH"), "1000");
  a.inhalt_max = 999;
  EXPECT_THROW(http_sende(a), HttpZuGross);
}

TEST_F(HttpKlient, UmleitungWirdNichtVerfolgt) {
  auto r = http_sende(get("/test/umleitung"));
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.kopfwert("location").has_value());
}

TEST_F(HttpKlient, GesamtzeitBegrenzt) {
  auto a = get("/test/still?s=5");
  a.gesamt_s = 0.3;
  EXPECT_THROW(http_sende(a), HttpZeitFehler);
}

TEST_F(HttpKlient, SocketsSchliessenBeimExec) {
  // While a request is held open by the camera, every network socket of
  // this process must carry close-on-exec.
  std::atomic<bool> fertig{false};
  std::thread t([&] {
    try {
      http_sende(get("/test/still?s=1"));
    } catch (...) {
    }
    fertig = true;
  });
  int gesehen = 0;
  while (!fertig && gesehen == 0) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      // libcurl's own wake-up socket pair is local and beyond reach of its
      // options; spawning code closes every other descriptor in the child.
      sockaddr_storage a{};
      socklen_t n = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
          (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        continue;
      ++gesehen;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  EXPECT_GT(gesehen, 0);
}

TEST_F(HttpKlient, DigestAnmeldung) {
  auto a = get("/test/digest");
  a.benutzer = BENUTZER;
  a.passwort = PASSWORT;
  auto r = http_sende(a);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.inhalt, "bild");
  // The 401 of the first round does not leak its headers into the answer.
  EXPECT_FALSE(r.kopfwert("www-authenticate").has_value());

  a.passwort = "falsch";
  EXPECT_EQ(http_sende(a).status, 401);
  // Only Digest is ever offered: never a Basic header with the password in it.
  for (const auto& e : kamera->protokoll())
    if (e.contains("kopf")) {
      EXPECT_NE(e["kopf"], "Basic");
    }
}

TEST_F(HttpKlient, NurHttpUndHttps) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/"}) {
    HttpAnfrage a;
    a.url = url;
    EXPECT_THROW(http_sende(a), HttpFehler) << url;
  }
}

TEST(HttpKlientOhneServer, VerbindungsfehlerOhneAdresseUndZugangsdaten) {
  ToterPort tot;
  HttpAnfrage a;
  a.url = "http://nutzer7:Geheim-123@127.0.0.1:" + std::to_string(tot.port) + "/x";
  a.benutzer = "nutzer7";
  a.passwort = "Geheim-123";
  try {
    http_sende(a);
    FAIL() << "keine Ausnahme";
  } catch (const HttpVerbindungsFehler& e) {
    std::string t = e.what();
    EXPECT_EQ(t.find("Geheim-123"), std::string::npos) << t;
    EXPECT_EQ(t.find("nutzer7"), std::string::npos) << t;
    EXPECT_EQ(t.find("127.0.0.1"), std::string::npos) << t;
    EXPECT_EQ(art(e), "HttpVerbindungsFehler");
  }
}

TEST(HttpKlientOhneServer, KopfzeilenOhneZeilenumbruch) {
  HttpAnfrage a;
  a.url = "http://127.0.0.1:9/";
  a.kopf = {{"X-Wert", "a\r\nX-Boese: 1"}};
  EXPECT_THROW(http_sende(a), HttpFehler);
  a.kopf = {{"X-Boese:\r\n", "a"}};
  EXPECT_THROW(http_sende(a), HttpFehler);
}

}  // namespace
}  // namespace tarnello
