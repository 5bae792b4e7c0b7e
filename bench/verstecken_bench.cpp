// Display ticks while the overlay shows and hides cameras that never give a
// picture. Build without sanitizers and run in the test environment (it
// needs its own network and mount namespace for the silent name server):
//   cmake -S . -B build/bench -DTARNELLO_BENCH=ON -DTARNELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target verstecken_bench
//   scripts/testumgebung build/bench/bench/verstecken_bench [zyklen]
//
// The desktop's overlay controller with its real video pipe (ffmpeg and the
// local relay; only the window is a stand-in) runs the 40 ms display tick on
// this thread, as the client's main loop does. For each camera, `zyklen`
// (default 20) showings of 1 s and hidings of 0.2 s, each showing with a new
// video (the pause register is emptied first, so every showing starts
// ffmpeg and a relay):
//   eingefroren   the camera accepts the TCP connection and never answers;
//   stummer DNS   the camera is addressed by a host name and the name server
//                 never answers (the resolver's standard 5 s x 2 attempts);
//   abweisend     nothing listens on the camera's port (connection refused).
// Reported: the longest and the median gap between the starts of two ticks
// (goal: longest under 100 ms), and how long the program end then waits for
// the stopped videos' background work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/einblendung.h"
#include "desktop/start.h"
#include "overlay/video.h"
#include "overlay/zeitplan.h"
#include "tests/fixtures/stummer_namensdienst.h"

namespace {

using namespace tarnello;
using Uhr = std::chrono::steady_clock;

class OhneFenster : public Anzeige {
 public:
  Rechteck arbeitsbereich(const std::optional<std::string>&) override { return {0, 0, 1920, 1080}; }
  void setze_text(std::string_view) override {}
  void zeige(int, int, int, int) override { sichtbar_ = true; }
  void verstecke() override { sichtbar_ = false; }
  void zeichne(const std::optional<RgbBild>&) override {}
  bool sichtbar() const override { return sichtbar_; }

 private:
  bool sichtbar_ = false;
};

int lausche(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts every connection and keeps it open without a byte in return.
struct EingefroreneKamera {
  int fd = -1, port = 0;
  std::atomic<bool> ende{false};
  std::vector<int> offen;
  std::thread t;
  EingefroreneKamera() {
    fd = lausche(port);
    t = std::thread([this] {
      while (!ende) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        offen.push_back(c);
      }
    });
  }
  ~EingefroreneKamera() {
    ende = true;
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    for (int c : offen) ::close(c);
    ::close(fd);
  }
};

struct Ergebnis {
  double laengste_ms = 0, median_ms = 0;
  long takte = 0;
};

Ergebnis miss(const std::string& url, int zyklen) {
  Einblendung::Teile teile;
  teile.anzeige = [] { return std::make_unique<OhneFenster>(); };
  teile.video = standard_videofabrik();
  Einblendung e(nullptr, "Bench", url, Zeitplan(), std::nullopt, Platzierung{"unten-rechts", 40}, std::move(teile));
  e.konfiguriere(Platzierung{"unten-rechts", 40, 0, 0, 3600});
  std::vector<double> abstaende;
  auto naechster = Uhr::now();
  std::optional<Uhr::time_point> vorher;
  auto takt = [&] {
    naechster += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(naechster);
    const auto jetzt = Uhr::now();
    if (vorher) abstaende.push_back(std::chrono::duration<double, std::milli>(jetzt - *vorher).count());
    vorher = jetzt;
    e.tick();
  };
  takt();  // takes over the times
  for (int z = 0; z < zyklen; ++z) {
    register_leeren();
    e.bewegung(true, "person");
    for (int i = 0; i < 25; ++i) takt();
    e.bewegung(false);
    for (int i = 0; i < 5; ++i) takt();
  }
  Ergebnis r;
  r.takte = static_cast<long>(abstaende.size());
  std::sort(abstaende.begin(), abstaende.end());
  if (!abstaende.empty()) {
    r.laengste_ms = abstaende.back();
    r.median_ms = abstaende[abstaende.size() / 2];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int zyklen = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // before any thread: every thread started from here resolves through it
  testhilfe::StummerNamensdienst dns(5, 2);
  if (!dns.bereit()) {
    std::fprintf(stderr, "stummer Namensdienst nicht einrichtbar: %s\n", dns.grund().c_str());
    return 1;
  }
  EingefroreneKamera eingefroren;
  int frei_port = 0;
  ::close(lausche(frei_port));  // nothing listens there any more

  struct Fall {
    const char* name;
    std::string url;
  };
  const Fall faelle[] = {
      {"eingefroren", "rtsp://nutzer:geheim@127.0.0.1:" + std::to_string(eingefroren.port) + "/stream"},
      {"stummer DNS", "rtsp://nutzer:geheim@kamera.test:554/stream"},
      {"abweisend", "rtsp://nutzer:geheim@127.0.0.1:" + std::to_string(frei_port) + "/stream"},
  };
  std::printf("Abstand zweier Anzeigetakte (Soll 40 ms) bei %d Zeigen/Verstecken je Kamera:\n", zyklen);
  double gesamt = 0;
  for (const auto& f : faelle) {
    Ergebnis r = miss(f.url, zyklen);
    gesamt = std::max(gesamt, r.laengste_ms);
    std::printf("  %-12s laengster %7.1f ms, Median %5.1f ms (%ld Takte), DNS-Anfragen bisher %zu\n", f.name,
                r.laengste_ms, r.median_ms, r.takte, dns.anfragen());
  }
  const auto ende0 = Uhr::now();
  videos_abwarten();
  std::printf("  laengster Abstand insgesamt: %.1f ms (Ziel < 100 ms)\n", gesamt);
  std::printf("  Programmende wartet danach auf die gestoppten Videos: %.1f s\n",
              std::chrono::duration<double>(Uhr::now() - ende0).count());
  return 0;
}
