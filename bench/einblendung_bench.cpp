// The display path as the client runs it, and the client's memory in test
// mode. Build without sanitizers and run under an X display:
//   cmake -S . -B build/bench -DTARNELLO_BENCH=ON -DTARNELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target einblendung_bench
//   scripts/testumgebung build/bench/bench/einblendung_bench [sekunden]
//
// 1. Display path: the overlay controller with the real window, shown at
//    1920x1080 bottom right 40 % (video area 768x432); a stand-in video
//    delivers a new 768x432 RGB24 frame every 40 ms from its own thread (as
//    the pipe's reader does), the 40 ms display tick draws the newest one on
//    the GLib main loop. Reported: CPU time of the UI thread per second of
//    wall time (controller tick + window + GTK painting; the X server is not
//    counted), and of the whole process including the frame thread.
// 2. The real tarnello_desktop --test: resident memory while the overlay
//    shows (at 10 s), its peak, and the CPU time of the whole 25 s run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "desktop/einblendung.h"
#include "overlay/fenster.h"
#include "overlay/zeitplan.h"

extern char** environ;

namespace {

using namespace tarnello;
namespace fs = std::filesystem;

double sekunden(clockid_t uhr) {
  timespec t{};
  clock_gettime(uhr, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Frames every 40 ms on a thread of its own, each a fresh buffer handed over
// by value, as the pipe's reader hands over what it read.
class Bildgeber : public VideoQuelle {
 public:
  Bildgeber(int b, int h, BildEmpfaenger e) : b_(b), h_(h), bei_bild_(std::move(e)) {}
  ~Bildgeber() override { stoppe(); }
  void starte() override {
    faden_ = std::thread([this] {
      std::vector<Bilddaten> muster(2, Bilddaten(static_cast<std::size_t>(b_) * h_ * 3));
      for (std::size_t i = 0; i < muster[0].size(); ++i) {
        muster[0][i] = static_cast<std::uint8_t>(i * 7);
        muster[1][i] = static_cast<std::uint8_t>(i * 13);
      }
      auto naechstes = std::chrono::steady_clock::now();
      for (std::size_t n = 0; !ende_; ++n) {
        bei_bild_(muster[n % 2]);
        gezaehlt_++;
        naechstes += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(naechstes);
      }
    });
  }
  void stoppe() override {
    ende_ = true;
    if (faden_.joinable()) faden_.join();
  }
  std::string zustand() const override { return std::string(VIDEO_LAEUFT); }
  long gezaehlt() const { return gezaehlt_; }

 private:
  int b_, h_;
  BildEmpfaenger bei_bild_;
  std::atomic<bool> ende_{false};
  std::atomic<long> gezaehlt_{0};
  std::thread faden_;
};

struct Lauf {
  Einblendung* e;
  GMainLoop* schleife;
  long ticks = 0;
};

void anzeigepfad(double dauer_s) {
  Wurzel wurzel;
  std::shared_ptr<Bildgeber> geber;
  Einblendung::Teile teile;
  teile.video = [&](const std::string&, int b, int h, BildEmpfaenger e) {
    geber = std::make_shared<Bildgeber>(b, h, std::move(e));
    return geber;
  };
  Einblendung e(&wurzel, "Haustür", std::string("rtsp://127.0.0.1:8554/bench"), Zeitplan(), std::nullopt,
                Platzierung{"unten-rechts", 40}, std::move(teile));
  e.bewegung(true, "person");
  e.tick();
  // Settle: the first map and the fonts are not part of the steady path.
  Lauf l{&e, g_main_loop_new(nullptr, FALSE)};
  const guint takt = g_timeout_add(
      40,
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Lauf*>(p);
        l->e->tick();
        ++l->ticks;
        return G_SOURCE_CONTINUE;
      },
      &l);
  auto laufe = [&](double s) {
    const guint ende = g_timeout_add(static_cast<guint>(s * 1000),
                                     [](gpointer p) -> gboolean {
                                       g_main_loop_quit(static_cast<GMainLoop*>(p));
                                       return G_SOURCE_REMOVE;
                                     },
                                     l.schleife);
    g_main_loop_run(l.schleife);
    (void)ende;
  };
  laufe(2.0);

  const long ticks0 = l.ticks, bilder0 = geber->gezaehlt();
  const double wand0 = sekunden(CLOCK_MONOTONIC), ui0 = sekunden(CLOCK_THREAD_CPUTIME_ID),
               proz0 = sekunden(CLOCK_PROCESS_CPUTIME_ID);
  laufe(dauer_s);
  const double wand = sekunden(CLOCK_MONOTONIC) - wand0, ui = sekunden(CLOCK_THREAD_CPUTIME_ID) - ui0,
               proz = sekunden(CLOCK_PROCESS_CPUTIME_ID) - proz0;
  const long ticks = l.ticks - ticks0, bilder = geber->gezaehlt() - bilder0;
  g_source_remove(takt);
  e.stoppe();
  g_main_loop_unref(l.schleife);

  std::printf("Anzeigepfad 768x432 bei 25 Bildern/s, %.1f s:\n", wand);
  std::printf("  Takte %ld (%.1f/s), gelieferte Bilder %ld (%.1f/s)\n", ticks, ticks / wand, bilder, bilder / wand);
  std::printf("  UI-Faden (Takt + Fenster + GTK): %.2f %% eines Kerns (%.0f us je Takt)\n", 100 * ui / wand,
              1e6 * ui / std::max(1L, ticks));
  std::printf("  ganzer Prozess (mit Bildfaden):   %.2f %% eines Kerns\n", 100 * proz / wand);
}

long status_kb(pid_t pid, const std::string& feld) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.rfind(feld + ":", 0) == 0) return std::strtol(zeile.c_str() + feld.size() + 1, nullptr, 10);
  return -1;
}

double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto klammer = text.rfind(')');
  if (klammer == std::string::npos) return -1;
  std::istringstream s(text.substr(klammer + 2));
  std::string feld;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> feld; ++i) {
    if (i == 14) utime = std::stoull(feld);
    if (i == 15) stime = std::stoull(feld);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void testmodus_speicher() {
  const std::string programm = TARNELLO_BIN "/pc/desktop/tarnello_desktop";
  char muster[] = "/tmp/einblendung_bench.XXXXXX";
  if (!mkdtemp(muster)) return;
  const fs::path ordner = muster;
  const fs::path konfig = ordner / "konfig.json";
  std::ofstream(konfig) << R"({"geraet_id": "pc-bench", "name": "Bench", "rang": 1, "kameras": [
      {"id": "tuer", "name": "Haustuer", "ip": "127.0.0.1", "port": 8000, "profil_id": "generic",
       "stream_uri": "rtsp://127.0.0.1:8554/s"}], "partner_ips": []})";
  const std::string zustand = "XDG_STATE_HOME=" + (ordner / "state").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_STATE_HOME=", 0) != 0) env_text.push_back(*e);
  env_text.push_back(zustand);
  env_text.push_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {programm, "--test", "--konfig", konfig.string()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, programm.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::printf("tarnello_desktop nicht startbar\n");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long rss = status_kb(pid, "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const long spitze = status_kb(pid, "VmHWM");
  const double cpu = cpu_s(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(ordner);
  std::printf("tarnello_desktop --test (Ende mit %d):\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("  Speicher bei 10 s (Overlay sichtbar): %.1f MiB resident, Spitze %.1f MiB\n", rss / 1024.0,
              spitze / 1024.0);
  std::printf("  CPU-Zeit der ersten 22 s: %.2f s (%.2f %% eines Kerns, mit Start und Testbild)\n", cpu,
              100 * cpu / 22.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double dauer = argc > 1 ? std::atof(argv[1]) : 20.0;
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in the measurement
  anzeigepfad(dauer > 0 ? dauer : 20.0);
  testmodus_speicher();
  return 0;
}
