// The still picture against the camera doubles, with the real video pipe
// and relay beside it: what the camera sees of one wrong password, and a
// still picture that comes before the first live frame.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/einblendung.h"
#include "desktop/standbild.h"
#include "overlay/anmeldelage.h"
#include "overlay/video.h"
#include "tests/fixtures/kamera_double.h"
#include "tests/fixtures/warten.h"

extern "C" char** environ;

namespace tarnello {
namespace {

constexpr const char* BENUTZER = "admin";
constexpr const char* PASSWORT = "richtig-Passwort-3";
constexpr int BREITE = 160, HOEHE = 90;

// The RTSP camera double (tests/fixtures/rtsp_kamera.py) with its request log.
struct RtspDouble {
  pid_t pid = -1;
  int ein = -1, aus = -1;
  int port = 0;
  std::string log;
  RtspDouble() {
    char vorlage[] = "/tmp/rtsp-standbild-XXXXXX";
    ::close(mkstemp(vorlage));
    log = vorlage;
    std::vector<std::string> a = {"/usr/bin/python3", std::string(TARNELLO_QUELLE) + "/tests/fixtures/rtsp_kamera.py",
                                  "--log", log, "--benutzer", BENUTZER, "--passwort", PASSWORT};
    int p_ein[2], p_aus[2];
    EXPECT_EQ(pipe2(p_ein, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(p_aus, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p_ein[0], 0);
    posix_spawn_file_actions_adddup2(&fa, p_aus[1], 1);
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p_ein[0]);
    ::close(p_aus[1]);
    ein = p_ein[1];
    aus = p_aus[0];
    std::string zeile;
    char c;
    while (::read(aus, &c, 1) == 1 && c != '\n') zeile += c;
    if (zeile.rfind("PORT ", 0) == 0) port = std::stoi(zeile.substr(5));
  }
  ~RtspDouble() {
    ::close(ein);  // closing its standard input ends it
    ::close(aus);
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    ::unlink(log.c_str());
  }
  // requests that carried a login
  std::size_t mit_anmeldung() const {
    std::ifstream f(log);
    std::size_t n = 0;
    for (std::string z; std::getline(f, z);) n += z.find("\"mit_anmeldung\": true") != std::string::npos;
    return n;
  }
};

// What the ONVIF double saw: refused logins (SOAP or snapshot) and snapshot answers.
struct Gesehen {
  int abgelehnt = 0;
  int bilder = 0;
  int anfragen = 0;
};
Gesehen gesehen(const test::KameraDouble& k) {
  Gesehen g;
  for (const auto& e : k.protokoll()) {
    if (!e.contains("aktion")) continue;
    ++g.anfragen;
    const bool login = e.value("anmeldung", true);  // SOAP requests always carry their token
    const int status = e.value("status", 0);
    if (login && (status == 401 || status == 403 || (status == 400 && e.contains("benutzer")))) ++g.abgelehnt;
    if (e.value("aktion", "") == "snapshot" && status == 200) ++g.bilder;
  }
  return g;
}

class StandbildKamera : public ::testing::Test {
 protected:
  void SetUp() override {
    register_leeren();
    anmeldelage_leeren();
    ASSERT_GT(rtsp.port, 0);
    onvif.steuere({{"stream_uri", stream_uri()}});
  }
  void TearDown() override {
    register_leeren();
    anmeldelage_leeren();
  }
  std::string stream_uri() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp.port) + "/stream"; }
  Kamera kamera() const {
    Kamera k;
    k.id = "k1";
    k.name = "Haustür";
    k.ip = "127.0.0.1";
    k.port = onvif.port;
    k.pfad = "/onvif/device_service";
    k.benutzer = BENUTZER;
    k.stream_uri = stream_uri();
    return k;
  }
  // One showing: the video starts, then the still picture is asked for.
  struct Zeigung {
    std::shared_ptr<Video> video;
    std::atomic<bool> an{true};
    std::atomic<int> livebilder{0};
    std::mutex sperre;
    std::vector<std::string> folge;  // "standbild" / "live", in arrival order
  };
  void zeige(Zeigung& z, Standbildholer& h, const std::string& passwort) {
    VideoOptionen o;
    o.rtsp_url = rtsp_mit_zugang(stream_uri(), BENUTZER, passwort);
    o.breite = BREITE;
    o.hoehe = HOEHE;
    o.bei_bild = [&z](Bild) {
      std::lock_guard<std::mutex> g(z.sperre);
      if (z.livebilder++ == 0) z.folge.push_back("live");
    };
    z.video = std::make_shared<Video>(std::move(o));
    z.video->starte();
    h.hole(BREITE, HOEHE, [&z] { return z.an.load() && z.livebilder.load() == 0; },
           [&z](Bilddaten b) {
             EXPECT_EQ(b.size(), static_cast<std::size_t>(BREITE) * HOEHE * 3);
             std::lock_guard<std::mutex> g(z.sperre);
             z.folge.push_back("standbild");
           });
  }
  void beende(Zeigung& z, Standbildholer& h) {
    z.an = false;
    z.video->stoppe();
    h.abwarten(20);
    videos_abwarten();
  }

  test::KameraDouble onvif{BENUTZER, PASSWORT};
  RtspDouble rtsp;
};

TEST_F(StandbildKamera, FalschesPasswortMitLernenBeimStartNurEinmalAbgelehnt) {
  // The client's start learns the snapshot address, then two showings.
  Standbildholer h(kamera(), "falsch-Passwort-9");
  h.lerne_adresse();
  h.abwarten(20);
  for (int zeigung = 0; zeigung < 2; ++zeigung) {
    Zeigung z;
    zeige(z, h, "falsch-Passwort-9");
    if (zeigung == 0) {
      ASSERT_TRUE(testhilfe::warte_bis([&] { return z.video->zustand() == "anmeldung_abgelehnt"; }, 30))
          << z.video->zustand();
    }
    beende(z, h);
    EXPECT_TRUE(z.folge.empty());
  }
  // One refused login is all the camera saw of the wrong password, over
  // ONVIF at the start or over RTSP: neither the relay nor the snapshot
  // address got it after that. The second showing waits in the video's pause.
  const Gesehen g = gesehen(onvif);
  EXPECT_EQ(rtsp.mit_anmeldung() + static_cast<std::size_t>(g.abgelehnt), 1u)
      << "RTSP " << rtsp.mit_anmeldung() << ", ONVIF " << g.abgelehnt;
  EXPECT_EQ(g.bilder, 0);
}

TEST_F(StandbildKamera, FalschesPasswortWirdVonDerKameraNurEinmalAbgelehnt) {
  Standbildholer h(kamera(), "falsch-Passwort-9");
  for (int zeigung = 0; zeigung < 2; ++zeigung) {
    Zeigung z;
    zeige(z, h, "falsch-Passwort-9");
    if (zeigung == 0) {
      ASSERT_TRUE(testhilfe::warte_bis([&] { return z.video->zustand() == "anmeldung_abgelehnt"; }, 30))
          << z.video->zustand();
    }
    beende(z, h);
    EXPECT_TRUE(z.folge.empty());
  }
  // The relay's one refused login is all the camera saw of the wrong
  // password: the still picture sent it neither over ONVIF nor to the
  // snapshot address. The second showing waits in the video's pause.
  EXPECT_EQ(rtsp.mit_anmeldung(), 1u);
  const Gesehen g = gesehen(onvif);
  EXPECT_EQ(g.abgelehnt, 0);
  EXPECT_EQ(g.anfragen, 0);
}

TEST_F(StandbildKamera, StandbildVorDemErstenLivebild) {
  onvif.steuere({{"snapshot_verzoegerung", 0.15}});
  Standbildholer h(kamera(), PASSWORT);
  for (int zeigung = 0; zeigung < 2; ++zeigung) {
    Zeigung z;
    zeige(z, h, PASSWORT);
    ASSERT_TRUE(testhilfe::warte_bis([&] { return z.livebilder.load() > 0; }, 30)) << z.video->zustand();
    beende(z, h);
    std::lock_guard<std::mutex> g(z.sperre);
    EXPECT_EQ(z.folge, (std::vector<std::string>{"standbild", "live"})) << "Zeigung " << zeigung;
  }
  const Gesehen g = gesehen(onvif);
  EXPECT_EQ(g.abgelehnt, 0);
  EXPECT_EQ(g.bilder, 2);
}

}  // namespace
}  // namespace tarnello
