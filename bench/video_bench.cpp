// End-to-end measurement against the RTSP camera double on loopback
// (1920x1080, 25 fps, H.264), frames of the window size 768x432:
//  (b) time from Video::starte to the first frame, next to ffmpeg run
//      directly on the same stream in the same run;
//  (c) first-frame time and ffmpeg's CPU share for the product's argument
//      list and variants, at key-frame intervals of 10, 25 and 50 frames.
// Usage: video_bench [runden] [sekunden]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay/video.h"
#include "overlay/vermittler.h"

extern "C" char** environ;

namespace {

using namespace tarnello;
using Uhr = std::chrono::steady_clock;

constexpr int BREITE = 768, HOEHE = 432;
const std::string BENUTZER = "bank-nutzer", PASSWORT = "bank-Passwort-1";

double seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

struct Kamera {
  pid_t pid = -1;
  int ein = -1;
  int port = 0;
  explicit Kamera(int abstand) {
    int e[2], a[2];
    if (pipe2(e, O_CLOEXEC) != 0 || pipe2(a, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, e[0], 0);
    posix_spawn_file_actions_adddup2(&fa, a[1], 1);
    std::vector<std::string> arg = {"/usr/bin/python3",
                                    std::string(TARNELLO_QUELLE) + "/tests/fixtures/rtsp_kamera.py",
                                    "--benutzer", BENUTZER, "--passwort", PASSWORT, "--breite", "1920",
                                    "--hoehe", "1080", "--schluesselabstand", std::to_string(abstand)};
    std::vector<char*> argv;
    for (auto& s : arg) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(e[0]);
    ::close(a[1]);
    ein = e[1];
    std::string z;
    char c;
    while (::read(a[0], &c, 1) == 1 && c != '\n') z += c;
    ::close(a[0]);
    if (z.rfind("PORT ", 0) != 0) std::exit(1);
    port = std::atoi(z.c_str() + 5);
  }
  ~Kamera() {
    ::close(ein);
    waitpid(pid, nullptr, 0);
  }
  std::string url(bool zugang) const {
    return "rtsp://" + (zugang ? BENUTZER + ":" + PASSWORT + "@" : std::string()) +
           "127.0.0.1:" + std::to_string(port) + "/stream";
  }
};

struct Messung {
  double erstes_bild = -1;  // seconds, -1 when none arrived
  double cpu = 0;           // share of one core over the whole run
};

// Runs ffmpeg with these arguments for `dauer` seconds (or until its end, or
// until the first frame).
Messung lauf(const std::vector<std::string>& argumente, double dauer, bool nur_erstes = false) {
  Messung m;
  auto beginn = Uhr::now();
  Kindprozess k = detail::spawne(argumente);
  std::thread fehler([fd = k.fehler] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  const std::size_t groesse = static_cast<std::size_t>(BREITE) * HOEHE * 3;
  std::vector<char> puffer(groesse);
  std::size_t da = 0;
  bool erstes = false;
  while (seit(beginn) < dauer) {
    pollfd p{k.aus, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::read(k.aus, puffer.data() + da, groesse - da);
    if (r <= 0) break;
    da += static_cast<std::size_t>(r);
    if (da == groesse) {
      da = 0;
      if (!erstes) m.erstes_bild = seit(beginn);
      erstes = true;
      if (nur_erstes) break;
    }
  }
  double wand = seit(beginn);
  ::kill(k.pid, SIGKILL);
  int status;
  rusage ru{};
  wait4(k.pid, &status, 0, &ru);
  fehler.join();
  ::close(k.aus);
  ::close(k.fehler);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  m.cpu = cpu / wand;
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string bereich(const std::vector<double>& v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return b;
}

double video_erstes_bild(const std::string& url) {
  register_leeren();
  std::mutex mx;
  std::condition_variable cv;
  std::optional<double> t;
  auto beginn = Uhr::now();
  VideoOptionen o;
  o.rtsp_url = url;
  o.breite = BREITE;
  o.hoehe = HOEHE;
  o.bei_bild = [&](Bild) {
    std::lock_guard<std::mutex> g(mx);
    if (!t) t = seit(beginn);
    cv.notify_all();
  };
  Video v(o);
  beginn = Uhr::now();
  v.starte();
  {
    std::unique_lock<std::mutex> g(mx);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return t.has_value(); });
  }
  v.stoppe();
  std::lock_guard<std::mutex> g(mx);
  return t.value_or(-1);
}

std::vector<std::string> variante(const std::string& url, int art) {
  auto a = standard_befehl(url, BREITE, HOEHE);
  if (art == 1 || art == 3) {
    auto i = std::find(a.begin(), a.end(), "-i");
    a.insert(i, {"-analyzeduration", "500000"});
  }
  if (art == 2 || art == 3) {
    auto i = std::find(a.begin(), a.end(), "-vf");
    *(i + 1) += ":flags=fast_bilinear";
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int runden = argc > 1 ? std::atoi(argv[1]) : 3;
  const double sekunden = argc > 2 ? std::atof(argv[2]) : 6.0;

  {
    Kamera k(25);
    std::vector<double> video, direkt;
    for (int i = 0; i < runden; ++i) {
      video.push_back(video_erstes_bild(k.url(true)));
      direkt.push_back(lauf(standard_befehl(k.url(true), BREITE, HOEHE), 20.0, true).erstes_bild);
    }
    std::printf("(b) erstes Bild [s], Median (min-max) aus %d, Schluesselbild alle 25:\n", runden);
    std::printf("    Video::starte ueber Vermittler: %s\n", bereich(video).c_str());
    std::printf("    ffmpeg direkt (eigene Anmeldung): %s\n", bereich(direkt).c_str());
  }

  const char* namen[] = {"Befehl (mit -timeout)", "+ -analyzeduration 500000",
                         "+ flags=fast_bilinear", "beide"};
  std::printf("(c) %d Laeufe je Zeile, je %.0f s; erstes Bild [s] und CPU [%% eines Kerns], Median (min-max)\n",
              runden, sekunden);
  for (int abstand : {10, 25, 50}) {
    Kamera k(abstand);
    for (int art = 0; art < 4; ++art) {
      std::vector<double> erst, cpu;
      for (int i = 0; i < runden; ++i) {
        auto v = Vermittler::aus_url(k.url(true));
        Messung m = lauf(variante(v->lokale_url(), art), sekunden);
        v->schliesse();
        erst.push_back(m.erstes_bild);
        cpu.push_back(m.cpu * 100);
      }
      std::printf("    Abstand %2d  %-27s erstes Bild %s  CPU %s\n", abstand, namen[art],
                  bereich(erst).c_str(), bereich(cpu).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
