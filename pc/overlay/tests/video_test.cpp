#include "overlay/video.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/basis/log.h"
#include "rtsp_kamera_double.h"
#include "tests/fixtures/stummer_namensdienst.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;

constexpr const char* BENUTZER = "kamera-nutzer";
constexpr const char* PASSWORT = "geheim-Passwort-42";

// ------------------------------------------------------------ pure parts

TEST(VideoModul, Schluessel) {
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"rtsp://u:p@Cam.Local:554/stream1?x=1", "cam.local:554/stream1"},
      {"rtsp://cam.local:554/stream1?y=2", "cam.local:554/stream1"},
      {"rtsp://CAM/s", "cam:-/s"},
      {"rtsps://a:b@[FE80::1]:322/x", "fe80::1:322/x"},
      {"rtsp://h:8554", "h:8554"},
      {"rtsp://u:p@h:abc/s", "?"},
      {"rtsp://h:99999/s", "?"},
      {"rtsp://[fe80::1/s", "?"},
      {"", "?"},
      {"kein-url", "?"},
  };
  for (const auto& [url, erwartet] : faelle) EXPECT_EQ(schluessel(url), erwartet) << url;
}

TEST(VideoModul, StandardBefehl) {
  EXPECT_EQ(standard_befehl("rtsp://127.0.0.1:9000/s?x=1", 768, 432),
            (std::vector<std::string>{"ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp",
                                      "-allowed_media_types", "video", "-probesize", "32",
                                      "-flags", "low_delay", "-timeout", "5000000", "-i",
                                      "rtsp://127.0.0.1:9000/s?x=1", "-an", "-fps_mode", "passthrough",
                                      "-filter_threads", "1", "-vf",
                                      "scale=768:432:flags=area,format=yuv420p", "-pix_fmt", "rgb24",
                                      "-f", "rawvideo", "pipe:1"}));
}

TEST(VideoModul, NurRtspAdressen) {
  for (const char* gut : {"rtsp://h/s", "RTSP://h:554/s", "rtsps://u:p@h/s"})
    EXPECT_TRUE(rtsp_schema(gut)) << gut;
  for (const char* schlecht : {"", "file:///etc/passwd", "/etc/passwd", "http://h/s", "rtspx://h/",
                               "rtsp:h/s", "rtmp://h/s", "concat:rtsp://h/a|rtsp://h/b",
                               "subfile,,start,0,end,0,,:rtsp://h/"})
    EXPECT_FALSE(rtsp_schema(schlecht)) << schlecht;
}

TEST(VideoModul, Bereinige) {
  const std::string url = "rtsp://us%65r:p%40ss@h:554/s";
  auto g = detail::geheimnisse(url);
  EXPECT_EQ(g, (std::vector<std::string>{"us%65r", "p%40ss", "user", "p@ss"}));
  struct Fall {
    std::string url, text, erwartet;
  };
  const std::vector<Fall> faelle = {
      {url, "Fehler bei " + url + " heute", "Fehler bei rtsp://*** heute"},
      {url, "user p@ss p%40ss us%65r", "*** *** *** ***"},
      {url, "siehe HTTP://jemand:x@anderer/ und rtsp_2://a@b", "siehe HTTP://***@anderer/ und rtsp_2://***@b"},
      {url, "rtsp://h/ohne-zugang x://y z", "rtsp://h/ohne-zugang x://y z"},
      // a one-character password stays, but the whole address and user-info go
      {"rtsp://al:x@h/s", "x rtsp://al:x@h/s rtsp://al:x@h/t", "x rtsp://*** rtsp://***@h/t"},
      {"rtsp://[kaputt", "rtsp://a:b@c", "rtsp://***@c"},
      {"", "nichts", "nichts"},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(detail::bereinige(f.text, f.url, detail::geheimnisse(f.url)), f.erwartet) << f.text;
  EXPECT_TRUE(detail::geheimnisse("rtsp://a:b@h/").empty());
  EXPECT_TRUE(detail::geheimnisse("rtsp://h:x/").empty());
}

TEST(VideoModul, Ablehnung) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> faelle = {
      {"method describe failed: 401 unauthorized", "401"},
      {"server returned 403 forbidden (access denied)", "403"},
      {"forbidden, code 403", "401"},
      {"unauthorised access", "401"},
      {"rtsp authorization failed", "401"},
      {"port 14010 und 4031 und 1403", std::nullopt},
      {"x4013", std::nullopt},
      {"403", "403"},
      {"connection refused", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, code] : faelle) EXPECT_EQ(detail::ablehnung(text), code) << text;
}

TEST(VideoModul, KindBekommtNurSeineDreiKanaele) {
  // a descriptor without close-on-exec, as libraries leave them
  int offen = ::fcntl(0, F_DUPFD, 200);
  ASSERT_GE(offen, 200);
  Kindprozess k = detail::spawne({"/bin/sh", "-c", "readlink /proc/self/fd/0; ls /proc/self/fd; echo fehler >&2"});
  std::string aus = test::lies_pipe(k.aus, 1 << 16);
  std::string fehler = test::lies_pipe(k.fehler, 1 << 16);
  int status = 0;
  ASSERT_EQ(waitpid(k.pid, &status, 0), k.pid);
  ::close(k.aus);
  ::close(k.fehler);
  ::close(offen);
  EXPECT_EQ(aus.rfind("/dev/null\n", 0), 0u) << aus;
  std::istringstream zeilen(aus.substr(10));
  std::string z;
  while (std::getline(zeilen, z)) EXPECT_LT(std::stoi(z), 4) << "descriptor " << z << " leaked";
  EXPECT_EQ(fehler, "fehler\n");
  EXPECT_THROW(detail::spawne({"/gibt/es/nicht"}), ProzessFehler);
}

// ------------------------------------------------------------ driven clock and timers

// The clock stands still unless the test moves it; timers are only recorded
// and fire when the test says so.
struct Takt {
  struct Plan {
    double s;
    std::function<void()> aufgabe;
    std::shared_ptr<std::atomic<bool>> abgebrochen;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Plan> plaene;
  std::atomic<double> jetzt{1000.0};
  std::atomic<int> gestartet{0};
  std::vector<pid_t> pids;

  VideoUmgebung umgebung() {
    VideoUmgebung u;
    u.uhr = [this] { return jetzt.load(); };
    u.zeitgeber = [this](double s, std::function<void()> f) -> VideoUmgebung::Abbruch {
      auto ab = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard<std::mutex> g(m);
        plaene.push_back({s, std::move(f), ab});
      }
      cv.notify_all();
      return [ab] { ab->store(true); };
    };
    u.starter = [this](const std::vector<std::string>& a) {
      Kindprozess k = detail::spawne(a);
      std::lock_guard<std::mutex> g(m);
      pids.push_back(k.pid);
      ++gestartet;
      return k;
    };
    return u;
  }
  // Waits (without a time limit of its own: ctest has one) for the n-th plan.
  Plan plan(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return plaene.size() > n; });
    return plaene[n];
  }
  std::size_t anzahl() {
    std::lock_guard<std::mutex> g(m);
    return plaene.size();
  }
  std::vector<pid_t> alle_pids() {
    std::lock_guard<std::mutex> g(m);
    return pids;
  }
};

bool kein_kind_uebrig(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  return p == std::string::npos || s.size() < p + 3 || s[p + 2] != 'Z';
}

Video::Befehl skript(std::string text) {
  return [text](const std::string&, int, int) {
    return std::vector<std::string>{"/bin/sh", "-c", text};
  };
}

struct Bilder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> groessen;
  std::function<void(Bild)> empfaenger() {
    return [this](Bild b) {
      std::lock_guard<std::mutex> g(m);
      groessen.push_back(b.size());
      cv.notify_all();
    };
  }
  void warte(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return groessen.size() >= n; });
  }
  std::vector<std::size_t> alle() {
    std::lock_guard<std::mutex> g(m);
    return groessen;
  }
};

// The product's waits; the command line and the timer are the test's.
VideoOptionen optionen(std::string url, int breite, int hoehe, std::function<void(Bild)> bei_bild,
                       Video::Befehl befehl, VideoUmgebung umgebung) {
  VideoOptionen o;
  o.rtsp_url = std::move(url);
  o.breite = breite;
  o.hoehe = hoehe;
  o.bei_bild = std::move(bei_bild);
  o.befehl = std::move(befehl);
  o.umgebung = std::move(umgebung);
  return o;
}

class VideoTakt : public ::testing::Test {
 protected:
  void SetUp() override { register_leeren(); }
  void TearDown() override { register_leeren(); }
  Takt takt;
  Bilder bilder;
};

TEST_F(VideoTakt, AbgelehnteAnmeldungVerdoppeltBisFuenfzehnMinuten) {
  log::Mitschnitt m;
  const std::string url = std::string("rtsp://h.example:554/s");
  Video v(optionen(url, 2, 2, bilder.empfaenger(),
          skript("echo '[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized' >&2; exit 1"), takt.umgebung()));
  v.starte();
  const std::vector<double> pausen = {60, 120, 240, 480, 900, 900};
  for (std::size_t i = 0; i < pausen.size(); ++i) {
    auto p = takt.plan(i);
    EXPECT_EQ(p.s, pausen[i]);
    EXPECT_EQ(v.zustand(), "anmeldung_abgelehnt");
    EXPECT_EQ(v.wartezeit_s(), pausen[i]);
    takt.jetzt = takt.jetzt + p.s;
    p.aufgabe();
  }
  takt.plan(pausen.size());
  v.stoppe();
  EXPECT_EQ(v.starts(), 7);
  EXPECT_NE(m.alles().find("Kamera lehnt die Anmeldung ab (401) \xe2\x80\x93 naechster Versuch in 60 s"),
            std::string::npos);
  EXPECT_NE(m.alles().find("naechster Versuch in 900 s"), std::string::npos);
  for (pid_t p : takt.alle_pids()) EXPECT_TRUE(kein_kind_uebrig(p)) << p;
}

TEST_F(VideoTakt, SchnelleFehlerVerdoppelnBisDreissigSekunden) {
  log::Mitschnitt m;
  const std::string url = "rtsp://kamera:geheim-Passwort-42@127.0.0.1:1/s";
  Video v(optionen(url, 2, 2, bilder.empfaenger(),
          skript("echo 'Connection to tcp://kamera:geheim-Passwort-42@127.0.0.1:1 failed: Connection refused (4031)' >&2; exit 3"), takt.umgebung()));
  v.starte();
  const std::vector<double> pausen = {1.5, 3, 6, 12, 24, 30, 30};
  for (std::size_t i = 0; i < pausen.size(); ++i) {
    auto p = takt.plan(i);
    EXPECT_EQ(p.s, pausen[i]);
    EXPECT_EQ(v.zustand(), "fehler");
    takt.jetzt = takt.jetzt + p.s;
    p.aufgabe();
  }
  takt.plan(pausen.size());
  v.stoppe();
  EXPECT_NE(m.alles().find("ffmpeg beendet (Code 3, 0.0 s, ohne Bild), neuer Versuch in 1.5 s: "
                           "Connection to tcp://***@127.0.0.1:1 failed: Connection refused (4031)"),
            std::string::npos)
      << m.alles();
  EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  EXPECT_EQ(m.alles().find("kamera:"), std::string::npos);
}

TEST_F(VideoTakt, LangsamerFehlerHebtDiePauseNicht) {
  char vorlage[] = "/tmp/video-fifo-XXXXXX";
  ASSERT_TRUE(mkdtemp(vorlage));
  const std::string fifo = std::string(vorlage) + "/f";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Video v(optionen("rtsp://h/s", 2, 2, bilder.empfaenger(), skript("read x < " + fifo + "; exit 1"), takt.umgebung()));
  for (int runde = 0; runde < 2; ++runde) {
    if (runde == 0) v.starte();
    else takt.plan(0).aufgabe();
    takt.jetzt = takt.jetzt + 3.5;  // the run lasts longer than 3 s
    std::ofstream(fifo) << "los\n";
    EXPECT_EQ(takt.plan(runde).s, 1.5);
  }
  v.stoppe();
  fs::remove_all(vorlage);
}

TEST_F(VideoTakt, BildLaufSetztPausenZurueckUndVerwirftRest) {
  log::Mitschnitt m;
  const std::string url = "rtsp://h/s";
  // 2 x 2 pixels: 12 bytes per frame; 30 bytes are two frames and a piece
  std::atomic<int> runde{0};
  Video::Befehl befehl = [&](const std::string&, int, int) {
    int r = runde++;
    std::string text = r < 2 ? "echo 'method DESCRIBE failed: 403 Forbidden' >&2; exit 1"
                             : "head -c 30 /dev/zero; echo '401 Unauthorized' >&2";
    return std::vector<std::string>{"/bin/sh", "-c", text};
  };
  Video v(optionen(url, 2, 2, bilder.empfaenger(), befehl, takt.umgebung()));
  v.starte();
  EXPECT_EQ(takt.plan(0).s, 60);
  takt.plan(0).aufgabe();
  EXPECT_EQ(takt.plan(1).s, 120);
  takt.plan(1).aufgabe();
  // frames: a refusal text after frames is a normal end
  auto p = takt.plan(2);
  EXPECT_EQ(p.s, 1.5);
  EXPECT_EQ(v.zustand(), "verbinde");
  EXPECT_EQ(bilder.alle(), (std::vector<std::size_t>{12, 12}));
  EXPECT_NE(m.alles().find("ffmpeg beendet (Code 0) nach 2 Bildern, neuer Versuch in 1.5 s"),
            std::string::npos);
  EXPECT_NE(m.alles().find("Kamera lehnt die Anmeldung ab (403)"), std::string::npos);
  // the refusal pause starts afresh
  runde = 0;
  p.aufgabe();
  EXPECT_EQ(takt.plan(3).s, 60);
  v.stoppe();
}

TEST_F(VideoTakt, NeuesObjektWartetDieRestpauseAb) {
  const std::string url = "rtsp://u:falsch@127.0.0.1:1/s";
  {
    Video v(optionen("rtsp://andere:daten@127.0.0.1:1/s?q=1", 2, 2, bilder.empfaenger(),
            skript("echo 401 >&2; exit 1"), takt.umgebung()));
    v.starte();
    EXPECT_EQ(takt.plan(0).s, 60);
    takt.jetzt = takt.jetzt + 60;
    takt.plan(0).aufgabe();
    EXPECT_EQ(takt.plan(1).s, 120);
    v.stoppe();
  }
  takt.jetzt = takt.jetzt + 100;
  int vorher = takt.gestartet;
  // same camera, other credentials and query: the same register entry
  Video w(optionen(url, 2, 2, bilder.empfaenger(), skript("exit 1"), takt.umgebung()));
  w.starte();
  EXPECT_EQ(w.zustand(), "anmeldung_abgelehnt");
  auto p = takt.plan(2);
  EXPECT_DOUBLE_EQ(p.s, 20.0);
  EXPECT_EQ(takt.gestartet, vorher);
  EXPECT_EQ(w.starts(), 0);
  // stopping during the pause: a timer that fires anyway starts nothing
  w.stoppe();
  EXPECT_TRUE(p.abgebrochen->load());
  takt.jetzt = takt.jetzt + 20;
  p.aufgabe();
  EXPECT_EQ(takt.gestartet, vorher);
  EXPECT_EQ(takt.anzahl(), 3u);
  EXPECT_EQ(w.starts(), 0);
}

TEST_F(VideoTakt, NichtStartbarWartetMitWachstum) {
  log::Mitschnitt m;
  Video v(optionen("rtsp://u:geheim-Passwort-42@127.0.0.1:1/s", 2, 2, bilder.empfaenger(),
          [](const std::string&, int, int) { return std::vector<std::string>{"/gibt/es/nicht"}; }, takt.umgebung()));
  v.starte();
  EXPECT_EQ(takt.plan(0).s, 1.5);
  EXPECT_EQ(v.zustand(), "fehler");
  EXPECT_FALSE(v.prozess());
  takt.plan(0).aufgabe();
  EXPECT_EQ(takt.plan(1).s, 3.0);
  EXPECT_EQ(v.starts(), 0);
  v.stoppe();
  EXPECT_NE(m.alles().find("ffmpeg nicht startbar: ProzessFehler"), std::string::npos);
  // an address that cannot be read never becomes readable: no retry
  Video w(optionen("rtsp://u:geheim-Passwort-42@h:abc/s", 2, 2, bilder.empfaenger(), nullptr, takt.umgebung()));
  w.starte();
  EXPECT_EQ(w.zustand(), "fehler");
  EXPECT_EQ(takt.anzahl(), 2u);
  EXPECT_NE(m.alles().find("ffmpeg nicht startbar: AdressFehler"), std::string::npos);
  w.stoppe();
  EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  EXPECT_EQ(takt.gestartet, 0);
}

TEST_F(VideoTakt, AndereAdressenStartenNichts) {
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "http://u:p@h/s", "concat:rtsp://h/a"}) {
    Video v(optionen(url, 2, 2, bilder.empfaenger(), nullptr, takt.umgebung()));
    v.starte();
    EXPECT_EQ(v.zustand(), "fehler") << url;
    EXPECT_FALSE(v.prozess());
    v.stoppe();
  }
  EXPECT_EQ(takt.gestartet, 0);
  EXPECT_EQ(takt.anzahl(), 0u);
}

// A child that closes its output but goes on running is killed and reaped
// before the restart is planned.
TEST_F(VideoTakt, HaengenderProzessWirdVorDemNeustartGeerntet) {
  log::Mitschnitt m;
  Video v(optionen("rtsp://h/s", 2, 2, bilder.empfaenger(), skript("exec 1>&- 2>&-; exec sleep 300"), takt.umgebung()));
  v.starte();
  EXPECT_EQ(takt.plan(0).s, 1.5);
  ASSERT_EQ(takt.alle_pids().size(), 1u);
  EXPECT_TRUE(kein_kind_uebrig(takt.alle_pids()[0]));
  EXPECT_EQ(::kill(takt.alle_pids()[0], 0), -1);
  EXPECT_NE(m.alles().find("ffmpeg beendet (Code keiner, 0.0 s, ohne Bild)"), std::string::npos);
  EXPECT_FALSE(v.prozess());
  v.stoppe();
}

TEST_F(VideoTakt, StoppeToetetUndErntet) {
  Video v(optionen("rtsp://h/s", 2, 2, bilder.empfaenger(), skript("head -c 12 /dev/zero; exec sleep 300"), takt.umgebung()));
  v.starte();
  bilder.warte(1);
  EXPECT_EQ(v.zustand(), "laeuft");
  auto pid = v.prozess();
  ASSERT_TRUE(pid);
  v.stoppe();
  v.stoppe();
  // the child is reaped in the background, before the program ends
  videos_abwarten();
  EXPECT_TRUE(kein_kind_uebrig(*pid));
  EXPECT_EQ(::kill(*pid, 0), -1);
  EXPECT_FALSE(v.prozess());
  EXPECT_EQ(takt.anzahl(), 0u);  // no restart after stopping
}

// An ffmpeg 4.1 found on PATH, as the Windows build's ffmpeg.exe is: it
// refuses "-fps_mode" (which came with 5.1), and its "-timeout" on an RTSP
// input would make it listen for the camera instead of calling it.
// Otherwise it writes three frames of 2 x 2 pixels and waits to be stopped.
class FfmpegAufDemPfad {
 public:
  explicit FfmpegAufDemPfad(const std::string& version_zeile) {
    char vorlage[] = "/tmp/video-ffmpeg-XXXXXX";
    ordner_ = ::mkdtemp(vorlage);
    const fs::path programm = fs::path(ordner_) / "ffmpeg";
    std::ofstream(programm) << "#!/bin/sh\n"
                            << "if [ \"$1\" = -version ]; then printf '%s\\n' '" << version_zeile
                            << "'; echo 'libavformat    58. 20.100 / 58. 20.100'; exit 0; fi\n"
                            << "for a in \"$@\"; do case \"$a\" in\n"
                            << "  -fps_mode) echo \"Unrecognized option 'fps_mode'.\" >&2; exit 1 ;;\n"
                            << "  -timeout) echo 'listening instead of calling' >&2; exit 1 ;;\n"
                            << "esac; done\n"
                            << "echo \"$*\" > " << (fs::path(ordner_) / "argumente").string() << "\n"
                            << "head -c 36 /dev/zero; exec sleep 300\n";
    fs::permissions(programm, fs::perms::owner_all);
    const char* alt = std::getenv("PATH");
    pfad_ = alt ? alt : "";
    ::setenv("PATH", (ordner_ + ":" + pfad_).c_str(), 1);
  }
  ~FfmpegAufDemPfad() {
    ::setenv("PATH", pfad_.c_str(), 1);
    fs::remove_all(ordner_);
  }
  std::string argumente() const {
    std::ifstream f(fs::path(ordner_) / "argumente");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 private:
  std::string ordner_, pfad_;
};

TEST_F(VideoTakt, Ffmpeg41BekommtSeineOptionen) {
  FfmpegAufDemPfad ffmpeg("ffmpeg version 4.1 Copyright (c) 2000-2018 the FFmpeg developers");
  Video v(optionen("rtsp://127.0.0.1:1/s", 2, 2, bilder.empfaenger(), nullptr, takt.umgebung()));
  v.starte();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return bilder.alle().size() >= 3 || takt.anzahl() > 0; }, 60.0));
  EXPECT_EQ(bilder.alle(), (std::vector<std::size_t>{12, 12, 12}));
  EXPECT_EQ(v.zustand(), "laeuft");
  EXPECT_NE(ffmpeg.argumente().find(" -stimeout 5000000 -i rtsp://127.0.0.1:1/s -an -vsync passthrough "),
            std::string::npos)
      << ffmpeg.argumente();
  v.stoppe();
  videos_abwarten();
  EXPECT_EQ(takt.anzahl(), 0u);
}

// The caller of starte() is the window's thread: reading the version of an
// ffmpeg not asked yet happens on another one, and the child starts after it.
TEST_F(VideoTakt, FassungWirdNichtAufDemAufruferGelesen) {
  std::mutex m;
  std::condition_variable cv;
  bool los = false;
  std::atomic<int> fragen{0};
  auto u = takt.umgebung();
  u.fassungen = std::make_shared<FfmpegFassungen>([&](const std::string&) -> std::optional<std::string> {
    ++fragen;
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return los; });
    return "ffmpeg version 4.1 Copyright";
  });
  std::vector<std::vector<std::string>> gestartet;
  u.starter = [&](const std::vector<std::string>& a) {
    {
      std::lock_guard<std::mutex> g(m);
      gestartet.push_back(a);
    }
    return detail::spawne({"/bin/sh", "-c", "head -c 12 /dev/zero; exec sleep 300"});
  };
  Video v(optionen("rtsp://127.0.0.1:1/s", 2, 2, bilder.empfaenger(), nullptr, u));
  auto start = std::async(std::launch::async, [&] { v.starte(); });
  // the bound only keeps a wrong start from hanging the test until ctest's limit
  if (start.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    {
      std::lock_guard<std::mutex> g(m);
      los = true;
    }
    cv.notify_all();
    start.wait();
    FAIL() << "starte() waited for the version";
  }
  EXPECT_EQ(v.zustand(), "verbinde");
  EXPECT_FALSE(v.prozess());
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(gestartet.empty());
    los = true;
  }
  cv.notify_all();
  start.wait();
  bilder.warte(1);
  EXPECT_EQ(v.zustand(), "laeuft");
  EXPECT_EQ(fragen, 1);
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(gestartet.size(), 1u);
    const auto& a = gestartet[0];
    EXPECT_NE(std::find(a.begin(), a.end(), "-stimeout"), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), "-vsync"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "-fps_mode"), a.end());
  }
  v.stoppe();
  // a later showing finds the version known and starts at once
  Video w(optionen("rtsp://127.0.0.1:1/s", 2, 2, bilder.empfaenger(), nullptr, u));
  w.starte();
  EXPECT_TRUE(w.prozess());
  w.stoppe();
  videos_abwarten();
  EXPECT_EQ(fragen, 1);
  EXPECT_EQ(takt.anzahl(), 0u);
}

// An ffmpeg older than 4.0 is refused: the state says "fehler", nothing is
// started or retried, and the log says so once, not once per showing.
TEST_F(VideoTakt, ZuAltesFfmpegEinmalAbgelehnt) {
  log::Mitschnitt m;
  std::atomic<int> fragen{0};
  auto u = takt.umgebung();
  u.fassungen = std::make_shared<FfmpegFassungen>([&](const std::string&) -> std::optional<std::string> {
    ++fragen;
    return "ffmpeg version 3.4.11-0ubuntu0.1 Copyright (c) 2000-2022 the FFmpeg developers";
  });
  for (int zeigung = 0; zeigung < 3; ++zeigung) {
    Video v(optionen("rtsp://127.0.0.1:1/s", 2, 2, bilder.empfaenger(), nullptr, u));
    v.starte();
    EXPECT_TRUE(testhilfe::warte_bis([&] { return v.zustand() == "fehler"; }, 60.0)) << v.zustand();
    v.stoppe();
  }
  videos_abwarten();
  EXPECT_EQ(takt.gestartet, 0);
  EXPECT_EQ(takt.anzahl(), 0u);
  EXPECT_EQ(fragen, 1);
  int zeilen = 0;
  for (const auto& e : m.eintraege())
    if (e.text.find("ffmpeg 3.4 ist zu alt") != std::string::npos) ++zeilen;
  EXPECT_EQ(zeilen, 1) << m.alles();
}

// ------------------------------------------------------------ real ffmpeg, real camera double

std::string kommandozeile(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

constexpr int BREITE = 160, HOEHE = 120;

TEST_F(VideoTakt, FfmpegUeberDenVermittlerMitDigest) {
  log::Mitschnitt m;
  test::KameraDouble kamera(BENUTZER, PASSWORT, {"--algorithmus", "SHA-256"});
  ASSERT_GT(kamera.port, 0);
  const std::string url = std::string("rtsp://") + BENUTZER + ":" + PASSWORT + "@127.0.0.1:" +
                          std::to_string(kamera.port) + "/stream?x=1";
  Video v(optionen(url, BREITE, HOEHE, bilder.empfaenger(), nullptr, takt.umgebung()));
  v.starte();
  // the first start reads ffmpeg's version first, off this thread
  bilder.warte(3);
  auto pid = v.prozess();
  ASSERT_TRUE(pid);
  // read once ffmpeg delivers frames: right after the spawn the kernel may
  // still show the command line of the process before its exec
  std::string zeile = kommandozeile(*pid);
  EXPECT_EQ(v.zustand(), "laeuft");
  EXPECT_NE(zeile.find(" -timeout 5000000 -i rtsp://127.0.0.1:"), std::string::npos) << zeile;
  EXPECT_NE(zeile.find("/stream?x=1 -an"), std::string::npos) << zeile;
  EXPECT_EQ(zeile.find(PASSWORT), std::string::npos);
  EXPECT_EQ(zeile.find(BENUTZER), std::string::npos);
  v.stoppe();
  videos_abwarten();
  for (std::size_t g : bilder.alle()) EXPECT_EQ(g, static_cast<std::size_t>(BREITE * HOEHE * 3));
  EXPECT_TRUE(kein_kind_uebrig(*pid));
  EXPECT_EQ(takt.anzahl(), 0u);
  EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  EXPECT_EQ(m.alles().find(BENUTZER), std::string::npos);
}

TEST_F(VideoTakt, FalschesPasswortMitFfmpeg) {
  log::Mitschnitt m;
  test::KameraDouble kamera(BENUTZER, PASSWORT, {});
  ASSERT_GT(kamera.port, 0);
  const std::string url = std::string("rtsp://") + BENUTZER + ":falsch-Passwort-7@127.0.0.1:" +
                          std::to_string(kamera.port) + "/stream";
  Video v(optionen(url, BREITE, HOEHE, bilder.empfaenger(), nullptr, takt.umgebung()));
  v.starte();
  auto mit_anmeldung = [&] {
    std::size_t n = 0;
    for (const auto& a : kamera.anfragen()) n += a.second;
    return n;
  };
  auto p = takt.plan(0);
  EXPECT_EQ(p.s, 60);
  EXPECT_EQ(v.zustand(), "anmeldung_abgelehnt");
  EXPECT_EQ(mit_anmeldung(), 1u);
  EXPECT_EQ(kamera.anfragen().size(), 2u);
  takt.jetzt = takt.jetzt + 60;
  p.aufgabe();
  EXPECT_EQ(takt.plan(1).s, 120);
  EXPECT_EQ(mit_anmeldung(), 2u);
  EXPECT_EQ(kamera.anfragen().size(), 4u);
  v.stoppe();
  EXPECT_TRUE(bilder.alle().empty());
  EXPECT_NE(m.alles().find("Kamera lehnt die Anmeldung ab (401) \xe2\x80\x93 naechster Versuch in 120 s"),
            std::string::npos);
  EXPECT_EQ(m.alles().find("falsch-Passwort-7"), std::string::npos);
  EXPECT_EQ(m.alles().find(BENUTZER), std::string::npos);
  for (pid_t pid : takt.alle_pids()) EXPECT_TRUE(kein_kind_uebrig(pid));
}

// Without credentials ffmpeg gets the address itself; its own error text
// carries the refusal.
TEST_F(VideoTakt, OhneZugangKeinVermittler) {
  test::KameraDouble kamera(BENUTZER, PASSWORT, {});
  ASSERT_GT(kamera.port, 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(kamera.port) + "/stream";
  std::vector<std::string> gesehen;
  Video v(optionen(url, BREITE, HOEHE, bilder.empfaenger(),
          [&](const std::string& u, int b, int h) {
            gesehen.push_back(u);
            return standard_befehl(u, b, h);
          }, takt.umgebung()));
  v.starte();
  EXPECT_EQ(takt.plan(0).s, 60);
  EXPECT_EQ(gesehen, std::vector<std::string>{url});
  EXPECT_EQ(v.zustand(), "anmeldung_abgelehnt");
  v.stoppe();
}

// Credentials in the query never reach the command line: with or without
// user-info the address goes through the relay, whose local address lacks them.
TEST_F(VideoTakt, ZugangsparameterNichtAufDerKommandozeile) {
  log::Mitschnitt m;
  for (const std::string url : {"rtsp://cam:8554/s?user=admin&password=Geheim-Quer-7&ch=1",
                                "rtsp://u:p@cam:8554/s?ch=1&pwd=Geheim-Quer-7"}) {
    std::vector<std::string> gesehen;
    Video v(optionen(url, 2, 2, bilder.empfaenger(),
                     [&](const std::string& u, int, int) {
                       gesehen.push_back(u);
                       return std::vector<std::string>{"/bin/sh", "-c", "echo " + u + " >&2; exit 1"};
                     },
                     takt.umgebung()));
    v.starte();
    takt.plan(takt.anzahl() == 0 ? 0 : takt.anzahl() - 1);
    ASSERT_EQ(gesehen.size(), 1u) << url;
    EXPECT_EQ(gesehen[0].rfind("rtsp://127.0.0.1:", 0), 0u) << gesehen[0];
    EXPECT_NE(gesehen[0].find("/s?ch=1"), std::string::npos) << gesehen[0];
    EXPECT_EQ(gesehen[0].find("Geheim"), std::string::npos) << gesehen[0];
    // redaction knows the query's values too
    EXPECT_EQ(v.bereinige("x Geheim-Quer-7 y"), "x *** y");
    v.stoppe();
    register_leeren();
  }
  videos_abwarten();
  EXPECT_EQ(m.alles().find("Geheim"), std::string::npos);
}

bool faden_lebt(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    if (n == name) return true;
  }
  return false;
}

// A camera addressed by host name whose name server never answers: ffmpeg
// reaches the relay, the relay's session thread sits in the name lookup, and
// stopping the video returns while that lookup still waits (the query is
// unanswered and the thread that asked is still there). Only once the name
// server answers does the rest finish, in the background, and
// videos_abwarten joins it.
TEST_F(VideoTakt, StoppeWartetNichtAufDieNamensaufloesung) {
  testhilfe::StummerNamensdienst dns;
  ASSERT_TRUE(dns.bereit()) << dns.grund();
  Video v(optionen(std::string("rtsp://") + BENUTZER + ":" + PASSWORT + "@kamera.test:554/stream", BREITE,
                   HOEHE, bilder.empfaenger(), nullptr, takt.umgebung()));
  v.starte();
  ASSERT_TRUE(testhilfe::warte_bis([&] { return dns.anfragen() > 0; }, 30.0))
      << "ffmpeg never reached the relay's name lookup";
  ASSERT_TRUE(faden_lebt("hin-vermittler"));
  v.stoppe();
  // the lookup is still pending: nothing answered it, its thread still waits
  EXPECT_GT(dns.unbeantwortet(), 0u);
  EXPECT_TRUE(faden_lebt("hin-vermittler"));
  dns.verneine_alle();
  videos_abwarten();
  EXPECT_FALSE(faden_lebt("hin-vermittler"));
  EXPECT_FALSE(faden_lebt("video-bilder"));
  for (pid_t pid : takt.alle_pids()) EXPECT_TRUE(kein_kind_uebrig(pid));
  EXPECT_TRUE(bilder.alle().empty());
}

}  // namespace
}  // namespace tarnello
