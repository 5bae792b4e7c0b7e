// The desktop client end to end in a household of network namespaces (the
// system tests' fixture, tests/fixtures/haus.h): a camera namespace with the
// ONVIF and RTSP camera doubles (1920x1080, 25 fps, H.264), two PCs each
// running the Release tarnello_desktop of this build folder on an X server of
// its own, a third PC running ffplay as the reference player. Build and run:
//   cmake -S . -B build/bench -DTARNELLO_BENCH=ON -DTARNELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench
//   scripts/testumgebung build/bench/bench/haus_bench [ereignisse] [leerlauf_s] [video_s]
// (defaults 20, 60, 20; needs root in the test environment's user namespace
// for ip netns, as the household system tests do).
//
// (c) idle: after the run-up (one client polls the camera, both see their
//     partner) and 5 s of calm, CPU time (utime+stime from /proc/<pid>/stat of
//     the client and any child) over the idle window, resident memory (VmRSS)
//     sampled every second: maximum and last. Once before any motion and once
//     more after (a) and (b), when the overlay has been shown.
// (a) motion: the release moment is the ONVIF double's own time stamp
//     (time.time(), CLOCK_REALTIME) of its answer to a waiting PullMessages
//     that carries the event (its request log entry with "ereignisse" > 0,
//     written just before the answer is sent). The mapping is the arrival of
//     MapNotify of an override-redirect window on each PC's X server, stamped
//     with CLOCK_REALTIME by a thread of this program blocked on that
//     connection. Between events motion goes off and both windows are hidden
//     again, then a random pause of 0.3 to 1 s.
// (b) video: motion on, ffplay on the third PC plays the same stream of the
//     same double at the size of the client's video area (-x W -y H, read
//     from the scale filter of the client's ffmpeg child). ffplay reaches the
//     camera through the product's RTSP relay running in this program, so the
//     camera password stays off every command line. Once both overlays show a
//     moving picture and ffplay's window is mapped, 2 s settle, then CPU time
//     of each client with its ffmpeg child and of ffplay over the same window.
//     The double repeats the motion report every 5 s meanwhile, as a camera
//     does while someone stands at the door (one report ends after 30 s).
// Environment: SDL_RENDER_DRIVER reaches ffplay (e.g. "software"; without it
// SDL picks its own renderer); HAUS_BENCH_FAEDEN=1 prints each client
// thread's CPU ticks and wake-ups per second of the idle windows;
// HAUS_BENCH_BEHALTEN=1 keeps the folder (logs, smaps of both clients).
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>

#include "core/konfig/geheimnis.h"
#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"
#include "overlay/vermittler.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // last: Xlib defines None and Bool

namespace {

using namespace tarnello;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HausKamera;
using testhilfe::Kartenwache;
using testhilfe::warte_bis;
namespace fs = std::filesystem;

const std::string KAMERA_PASSWORT = "Bank&Tuer#9/q?w@e";

double wand() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
void schlafe(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// ---------------------------------------------------------------- /proc

struct ProcStat {
  pid_t ppid = 0;
  long long ticks = 0;  // utime + stime
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string zeile;
  if (!std::getline(f, zeile)) return std::nullopt;
  const auto zu = zeile.rfind(')');
  if (zu == std::string::npos) return std::nullopt;
  std::istringstream rest(zeile.substr(zu + 2));
  std::vector<std::string> feld;
  std::string t;
  while (rest >> t) feld.push_back(t);
  if (feld.size() < 13) return std::nullopt;
  // after the name: state(3) ppid(4) ... utime(14) stime(15)
  return ProcStat{static_cast<pid_t>(std::stol(feld[1])), std::stoll(feld[11]) + std::stoll(feld[12])};
}

// A "kB" line of /proc/<pid>/status (VmRSS, RssAnon, RssFile, ...).
long status_kb(pid_t pid, const std::string& feld) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.rfind(feld + ":", 0) == 0) return std::atol(zeile.c_str() + feld.size() + 1);
  return -1;
}
long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

// CPU ticks per process of a tree at one moment.
std::map<pid_t, long long> ticks_baum(pid_t wurzel) {
  std::map<pid_t, long long> r;
  for (pid_t p : testhilfe::prozessbaum(wurzel))
    if (auto s = proc_stat(p)) r[p] = s->ticks;
  return r;
}
// Share of one core between two readings; processes that came or went in
// between count from or to their reading.
double cpu_prozent(const std::map<pid_t, long long>& a, const std::map<pid_t, long long>& b, double s) {
  long long d = 0;
  for (const auto& [p, t] : b) {
    const auto it = a.find(p);
    d += t - (it == a.end() ? 0 : it->second);
  }
  return 100.0 * static_cast<double>(d) / static_cast<double>(sysconf(_SC_CLK_TCK)) / s;
}

// ---------------------------------------------------------------- X

// ---------------------------------------------------------------- figures

double quantil(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // nearest rank
  const std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(i, 1, v.size()) - 1];
}

struct Leerlauf {
  double cpu = NAN;
  long rss_max = -1, rss_ende = -1;
  long anon_ende = -1, datei_ende = -1;  // of rss_ende: anonymous and file-backed (libraries)
  long eigen_ende = -1;                   // private pages, shared with no other process
};

// The private pages of a process (Private_Clean + Private_Dirty), kB.
long eigen_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string zeile;
  long r = 0;
  while (std::getline(f, zeile))
    if (zeile.rfind("Private_Clean:", 0) == 0 || zeile.rfind("Private_Dirty:", 0) == 0)
      r += std::atol(zeile.c_str() + 14);
  return r;
}

// Per thread of a process: name, CPU ticks and voluntary context switches.
std::map<pid_t, std::tuple<std::string, long long, long long>> faeden(pid_t pid) {
  std::map<pid_t, std::tuple<std::string, long long, long long>> r;
  std::error_code ec;
  const fs::path task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : fs::directory_iterator(task, ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    std::ifstream st(e.path() / "stat");
    std::string zeile;
    std::getline(st, zeile);
    const auto auf = zeile.find('('), zu = zeile.rfind(')');
    if (auf == std::string::npos || zu == std::string::npos) continue;
    std::istringstream rest(zeile.substr(zu + 2));
    std::vector<std::string> feld;
    std::string t;
    while (rest >> t) feld.push_back(t);
    if (feld.size() < 13) continue;
    long long wechsel = 0;
    std::ifstream status(e.path() / "status");
    while (std::getline(status, t))
      if (t.rfind("voluntary_ctxt_switches:", 0) == 0) wechsel = std::atoll(t.c_str() + 24);
    r[tid] = {zeile.substr(auf + 1, zu - auf - 1), std::stoll(feld[11]) + std::stoll(feld[12]), wechsel};
  }
  return r;
}

Leerlauf miss_leerlauf(pid_t pid, double sekunden) {
  Leerlauf r;
  const bool je_faden = std::getenv("HAUS_BENCH_FAEDEN") != nullptr;
  const auto fa = je_faden ? faeden(pid) : decltype(faeden(pid)){};
  const auto a = ticks_baum(pid);
  const double t0 = wand();
  while (wand() - t0 < sekunden) {
    schlafe(std::min(1.0, sekunden - (wand() - t0)));
    r.rss_ende = rss_kb(pid);
    r.rss_max = std::max(r.rss_max, r.rss_ende);
  }
  r.cpu = cpu_prozent(a, ticks_baum(pid), wand() - t0);
  r.anon_ende = status_kb(pid, "RssAnon");
  r.datei_ende = status_kb(pid, "RssFile");
  r.eigen_ende = eigen_kb(pid);
  if (je_faden) {
    std::string t = "Faeden von " + std::to_string(pid) + " (Ticks, Aufwachen/s):";
    for (const auto& [tid, f] : faeden(pid)) {
      const auto it = fa.find(tid);
      if (it == fa.end()) continue;
      t += " " + std::get<0>(f) + "=" + std::to_string(std::get<1>(f) - std::get<1>(it->second)) + "/" +
           std::to_string(static_cast<int>((std::get<2>(f) - std::get<2>(it->second)) / sekunden));
    }
    std::fprintf(stderr, "%s\n", t.c_str());
  }
  return r;
}

class Bank {
 public:
  Bank(int ereignisse, double leerlauf_s, double video_s)
      : ereignisse_(ereignisse), leerlauf_s_(leerlauf_s), video_s_(video_s) {}

  int lauf() {
    haus_ = std::make_unique<Haus>(3);
    if (!haus_->angelegt()) {
      std::fprintf(stderr, "keine Netz-Namensraeume: %s\n", haus_->fehler().c_str());
      return 2;
    }
    std::string muster = (fs::temp_directory_path() / "haus_bench.XXXXXX").string();
    if (!mkdtemp(muster.data())) return 2;
    ordner_ = muster;
    kamera_ = std::make_unique<HausKamera>(
        *haus_, ordner_ / "kamera",
        HausKamera::Plan{.passwort = KAMERA_PASSWORT, .breite = 1920, .hoehe = 1080, .schluesselabstand = 25,
                         .einzeln = false});
    if (!kamera_->bereit()) return scheitern("Kamera-Doubles starten nicht");
    setze_geheimnis("kamera:tuer", KAMERA_PASSWORT);
    setze_geheimnis("gruppe", hex(Gruppe::neuer_schluessel()));
    for (int i = 0; i < 3; ++i) {
      x_.push_back(std::make_unique<testhilfe::XServer>());
      wache_.push_back(std::make_unique<Kartenwache>(x_.back()->anzeige(), wand));
      bild_.push_back(std::make_unique<testhilfe::Bildschirm>(x_.back()->anzeige()));
      if (!bild_.back()->offen()) return scheitern("X nicht erreichbar");
    }
    for (int i = 0; i < 2; ++i)
      pcs_.push_back(std::make_unique<HausDesktop>(*haus_, i, x_[i]->anzeige(), konfig(i),
                                                  ordner_ / ("pc" + std::to_string(i))));
    if (!warte_bis([&] { return abrufer().size() == 1; }, 60, 0.25)) return scheitern("kein einzelner Abrufer");
    if (!warte_bis([&] {
          return pcs_[0]->status().find("Partner: 1") != std::string::npos &&
                 pcs_[1]->status().find("Partner: 1") != std::string::npos;
        }, 30, 0.25))
      return scheitern("Partner finden sich nicht");
    const auto l = abrufer();
    if (l.size() != 1) return scheitern("kein einzelner Abrufer");
    abrufer_ = l[0];
    std::fprintf(stderr, "Abrufer: PC %d; %s\n", abrufer_, (ordner_).c_str());

    schlafe(5);
    std::fprintf(stderr, "(c) Leerlauf %.0f s ...\n", leerlauf_s_);
    leer_vorher_ = leerlauf_beider();
    std::fprintf(stderr, "(a) %d Ereignisse ...\n", ereignisse_);
    if (int r = bewegung(); r != 0) return r;
    // The RTSP double's shared media is torn down when the last viewer goes;
    // GStreamer's RTSP server can abort when a new viewer comes during that.
    schlafe(3);
    std::fprintf(stderr, "(b) Video %.0f s ...\n", video_s_);
    if (int r = video(); r != 0) return r;
    schlafe(5);
    std::fprintf(stderr, "(c) Leerlauf nach dem Zeigen %.0f s ...\n", leerlauf_s_);
    leer_nachher_ = leerlauf_beider();
    if (std::getenv("HAUS_BENCH_BEHALTEN"))
      for (int i = 0; i < 2; ++i)
        std::ofstream(ordner_ / ("smaps" + std::to_string(i)))
            << std::ifstream("/proc/" + std::to_string(pcs_[i]->pid()) + "/smaps").rdbuf();
    tabelle();
    return 0;
  }

  ~Bank() {
    ffplay_.reset();
    relais_.reset();
    pcs_.clear();
    bild_.clear();
    wache_.clear();
    x_.clear();
    kamera_.reset();
    haus_.reset();
    if (!ordner_.empty() && !std::getenv("HAUS_BENCH_BEHALTEN")) fs::remove_all(ordner_);
  }

 private:
  nlohmann::json konfig(int pc) const {
    return {{"geraet_id", "pc-" + std::to_string(pc)},
            {"name", pc == 0 ? "Wohnzimmer" : "Buero"},
            {"rang", 10 - pc},
            {"kameras", {kamera_->konfig_eintrag("tuer", "Haustuer")}},
            {"partner_ips", nlohmann::json::array()},
            {"nachlauf_s", 1},
            {"mindestens_s", 1}};
  }
  // The clients polling the camera ("fragt"; the other one mirrors, "liest").
  std::vector<int> abrufer() const {
    std::vector<int> r;
    for (int i = 0; i < static_cast<int>(pcs_.size()); ++i)
      if (pcs_[i]->prozess().laeuft() && pcs_[i]->status().find("Kamera tuer: Rolle fragt") != std::string::npos)
        r.push_back(i);
    return r;
  }
  int scheitern(const std::string& was) {
    std::fprintf(stderr, "haus_bench: %s\n", was.c_str());
    for (const auto& p : pcs_)
      std::fprintf(stderr, "--- %s\n%s%s\n", p->ordner().c_str(), p->status().c_str(), p->log().c_str());
    if (kamera_) std::fprintf(stderr, "--- Kamera\n%s\n", kamera_->ausgabe().c_str());
    if (ffplay_) std::fprintf(stderr, "--- ffplay\n%s\n", ffplay_->ausgabe().c_str());
    if (relais_) std::fprintf(stderr, "--- Relais\n%s\n", relais_->ausgabe().c_str());
    return 1;
  }

  std::array<Leerlauf, 2> leerlauf_beider() {
    std::array<Leerlauf, 2> r;
    std::thread t([&] { r[1] = miss_leerlauf(pcs_[1]->pid(), leerlauf_s_); });
    r[0] = miss_leerlauf(pcs_[0]->pid(), leerlauf_s_);
    t.join();
    return r;
  }

  // (a) motion event to mapped overlay, on both clients.
  int bewegung() {
    std::mt19937 zufall(std::random_device{}());
    std::uniform_real_distribution<double> pause(0.3, 1.0);
    for (int n = 0; n < ereignisse_; ++n) {
      kamera_->steuere({{"protokoll_leeren", true}});
      const double vor = wand();
      if (!kamera_->steuere({{"ereignis", "person"}, {"wert", true}})) return scheitern("Steuerung abgelehnt");
      if (!warte_bis([&] { return wache_[0]->abbildung_nach(vor) && wache_[1]->abbildung_nach(vor); }, 15, 0.005))
        return scheitern("Einblendung " + std::to_string(n) + " erscheint nicht auf beiden");
      std::optional<double> frei;
      for (const auto& e : kamera_->protokoll())
        if (e.value("anfrage", "") == "PullMessages" && e.value("ereignisse", 0) > 0 &&
            e.value("zeit", 0.0) >= vor - 0.002) {
          frei = e.value("zeit", 0.0);
          break;
        }
      if (!frei) return scheitern("keine Antwort mit dem Ereignis im Protokoll des Doubles");
      for (int i = 0; i < 2; ++i) verzug_[i].push_back(wache_[i]->abbildung_nach(vor)->zeit - *frei);
      wartend_.push_back(*frei - vor);
      fenster_ = *wache_[0]->abbildung_nach(vor);
      if (!kamera_->steuere({{"ereignis", "person"}, {"wert", false}})) return scheitern("Steuerung abgelehnt");
      if (!warte_bis([&] { return wache_[0]->sichtbar() == 0 && wache_[1]->sichtbar() == 0; }, 20, 0.01))
        return scheitern("Einblendung " + std::to_string(n) + " verschwindet nicht");
      schlafe(pause(zufall));
    }
    return 0;
  }

  // The scale filter's size of the client's ffmpeg child.
  std::optional<std::pair<int, int>> videoflaeche(int pc) const {
    for (pid_t p : testhilfe::prozessbaum(pcs_[pc]->pid())) {
      const std::string z = testhilfe::befehlszeile(p);
      const auto s = z.find("scale=");
      if (z.find("ffmpeg") == std::string::npos || s == std::string::npos) continue;
      int b = 0, h = 0;
      if (std::sscanf(z.c_str() + s, "scale=%d:%d", &b, &h) == 2) return std::make_pair(b, h);
    }
    return std::nullopt;
  }

  // (b) the live picture, next to ffplay in the same run.
  int video() {
    const double vor = wand();
    if (!kamera_->steuere({{"ereignis", "person"}, {"wert", true}})) return scheitern("Steuerung abgelehnt");
    // A single report counts as ended after OHNE_MELDUNG_S: the double
    // repeats it, as a camera does while someone stands at the door.
    std::atomic<bool> fertig{false};
    std::thread wiederholer([&] {
      while (!fertig) {
        for (int i = 0; i < 50 && !fertig; ++i) schlafe(0.1);
        if (!fertig) kamera_->steuere({{"ereignis", "person"}, {"wert", true}});
      }
    });
    struct Ende {
      std::atomic<bool>& f;
      std::thread& t;
      ~Ende() {
        f = true;
        if (t.joinable()) t.join();
      }
    } ende{fertig, wiederholer};
    if (!warte_bis([&] { return bild_[0]->bild_bewegt() && bild_[1]->bild_bewegt(); }, 30, 0.1))
      return scheitern("kein bewegtes Bild");
    const auto flaeche = videoflaeche(abrufer_);
    if (!flaeche) return scheitern("kein ffmpeg-Kind mit Skalierung");
    groesse_ = *flaeche;
    // The relay checks who owns each connection in /proc/net/tcp, which shows
    // the namespace of the process, not of a thread: it runs as a process of
    // its own on the third PC, the login read from a private file.
    const fs::path zugang = ordner_ / "relais-zugang.json";
    std::ofstream(zugang) << nlohmann::json{{"host", Haus::kamera_ip()},
                                            {"port", kamera_->rtsp_port()},
                                            {"benutzer", "admin"},
                                            {"passwort", KAMERA_PASSWORT}}
                                 .dump();
    fs::permissions(zugang, fs::perms::owner_read | fs::perms::owner_write);
    relais_ = std::make_unique<testhilfe::Dienst>(
        Haus::in(haus_->pc_ns(2), {fs::read_symlink("/proc/self/exe").string(), "--relais", zugang.string()}),
        std::map<std::string, std::string>{}, (ordner_ / "relais.txt").string());
    std::string url;
    warte_bis([&] {
      const std::string a = relais_->ausgabe();
      const auto p = a.find("URL ");
      if (p == std::string::npos || a.find('\n', p) == std::string::npos) return false;
      url = a.substr(p + 4, a.find('\n', p) - p - 4);
      return true;
    }, 10, 0.02);
    if (url.empty()) return scheitern("Relais startet nicht");
    std::map<std::string, std::string> umgebung = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DISPLAY", x_[2]->anzeige()},
        {"HOME", (ordner_ / "kamera").string()},
        {"SDL_AUDIODRIVER", "dummy"},
    };
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) umgebung["XDG_RUNTIME_DIR"] = r;
    if (const char* r = std::getenv("SDL_RENDER_DRIVER")) umgebung["SDL_RENDER_DRIVER"] = r;
    ffplay_ = std::make_unique<testhilfe::Dienst>(
        Haus::in(haus_->pc_ns(2), {"ffplay", "-loglevel", "error", "-rtsp_transport", "tcp", "-fflags", "nobuffer",
                                   "-flags", "low_delay", "-an", "-x", std::to_string(groesse_.first), "-y",
                                   std::to_string(groesse_.second), "-window_title", "haus_bench", url}),
        umgebung, (ordner_ / "ffplay.txt").string());
    if (!warte_bis([&] { return wache_[2]->abbildung_nach(vor, false).has_value(); }, 30, 0.05))
      return scheitern("ffplay zeigt kein Fenster");
    schlafe(2);
    if (!ffplay_->laeuft()) return scheitern("ffplay endet");
    const pid_t ffplay = ffplay_->pid();
    const auto a0 = ticks_baum(pcs_[0]->pid()), a1 = ticks_baum(pcs_[1]->pid()), af = ticks_baum(ffplay);
    const double t0 = wand();
    schlafe(video_s_);
    const auto b0 = ticks_baum(pcs_[0]->pid()), b1 = ticks_baum(pcs_[1]->pid()), bf = ticks_baum(ffplay);
    const double s = wand() - t0;
    video_cpu_[0] = cpu_prozent(a0, b0, s);
    video_cpu_[1] = cpu_prozent(a1, b1, s);
    auto nur = [](const std::map<pid_t, long long>& m, pid_t p) {
      std::map<pid_t, long long> r;
      if (m.count(p)) r[p] = m.at(p);
      return r;
    };
    for (int i = 0; i < 2; ++i) {
      const pid_t p = pcs_[i]->pid();
      klient_cpu_[i] = cpu_prozent(nur(i == 0 ? a0 : a1, p), nur(i == 0 ? b0 : b1, p), s);
    }
    ffplay_cpu_ = cpu_prozent(af, bf, s);
    kinder_ = {b0.size(), b1.size()};
    if (wache_[0]->sichtbar() != 1 || wache_[1]->sichtbar() != 1) return scheitern("Einblendung ging waehrend der Messung zu");
    ffplay_->beende(SIGTERM, 5);
    ffplay_.reset();
    relais_.reset();
    fertig = true;
    if (wiederholer.joinable()) wiederholer.join();
    kamera_->steuere({{"ereignis", "person"}, {"wert", false}});
    if (!warte_bis([&] { return wache_[0]->sichtbar() == 0 && wache_[1]->sichtbar() == 0; }, 20, 0.01))
      return scheitern("Einblendung verschwindet nicht");
    return 0;
  }

  void tabelle() const {
    const char* rolle[2] = {abrufer_ == 0 ? "fragt" : "liest", abrufer_ == 1 ? "fragt" : "liest"};
    std::printf("\nhaus_bench: 2 clients (Release tarnello_desktop), camera 1920x1080 25 fps, overlay %dx%d, video %dx%d\n",
                fenster_.breite, fenster_.hoehe, groesse_.first, groesse_.second);
    std::printf("\n(a) motion released at the camera -> overlay mapped, %zu events (goal < 100 ms)\n",
                verzug_[0].size());
    std::printf("  %-16s %10s %10s %10s %10s\n", "client", "median ms", "p95 ms", "min ms", "max ms");
    for (int r = 0; r < 2; ++r) {
      const int i = r == 0 ? abrufer_ : 1 - abrufer_;
      const auto& v = verzug_[i];
      std::printf("  PC %d (%-8s)   %10.1f %10.1f %10.1f %10.1f\n", i, rolle[i], 1000 * quantil(v, 0.5),
                  1000 * quantil(v, 0.95), 1000 * *std::min_element(v.begin(), v.end()),
                  1000 * *std::max_element(v.begin(), v.end()));
    }
    std::printf("  (control POST sent -> release: median %.1f ms, max %.1f ms: the pull was waiting)\n",
                1000 * quantil(wartend_, 0.5), 1000 * *std::max_element(wartend_.begin(), wartend_.end()));
    std::printf("\n(b) CPU while showing the stream, %.0f s, %% of one core (goal ratio <= 1.0)\n", video_s_);
    for (int r = 0; r < 2; ++r) {
      const int i = r == 0 ? abrufer_ : 1 - abrufer_;
      std::printf("  PC %d (%-8s) client+ffmpeg %5.1f %% (client %4.1f, %zu processes)   ffplay %5.1f %%   ratio %.2f\n",
                  i, rolle[i], video_cpu_[i], klient_cpu_[i], kinder_[i], ffplay_cpu_, video_cpu_[i] / ffplay_cpu_);
    }
    auto leer = [&](const char* titel, const std::array<Leerlauf, 2>& l) {
      std::printf("\n(c) idle %.0f s, %s (goal < 0.2 %% CPU, < 30 MB)\n", leerlauf_s_, titel);
      for (int r = 0; r < 2; ++r) {
        const int i = r == 0 ? abrufer_ : 1 - abrufer_;
        std::printf("  PC %d (%-8s) CPU %6.3f %%   RSS max %5.1f MB, end %5.1f MB (anon %.1f, files %.1f; private %.1f)\n",
                    i, rolle[i], l[i].cpu, l[i].rss_max / 1024.0, l[i].rss_ende / 1024.0, l[i].anon_ende / 1024.0,
                    l[i].datei_ende / 1024.0, l[i].eigen_ende / 1024.0);
      }
    };
    leer("before any motion", leer_vorher_);
    leer("after (a) and (b)", leer_nachher_);
  }

  int ereignisse_;
  double leerlauf_s_, video_s_;
  std::unique_ptr<Haus> haus_;
  fs::path ordner_;
  std::unique_ptr<HausKamera> kamera_;
  std::vector<std::unique_ptr<testhilfe::XServer>> x_;
  std::vector<std::unique_ptr<Kartenwache>> wache_;
  std::vector<std::unique_ptr<testhilfe::Bildschirm>> bild_;
  std::vector<std::unique_ptr<HausDesktop>> pcs_;
  std::unique_ptr<testhilfe::Dienst> relais_;
  std::unique_ptr<testhilfe::Dienst> ffplay_;
  int abrufer_ = 0;
  std::array<std::vector<double>, 2> verzug_;
  std::vector<double> wartend_;
  Kartenwache::Eintrag fenster_{};
  std::pair<int, int> groesse_{0, 0};
  std::array<double, 2> video_cpu_{NAN, NAN}, klient_cpu_{NAN, NAN};
  double ffplay_cpu_ = NAN;
  std::array<std::size_t, 2> kinder_{0, 0};
  std::array<Leerlauf, 2> leer_vorher_, leer_nachher_;
};

}  // namespace

// The relay for ffplay, as a process of its own: runs until its standard
// input closes.
int relais(const char* datei) {
  std::ifstream f(datei);
  const auto z = nlohmann::json::parse(f, nullptr, false);
  if (z.is_discarded()) return 2;
  VermittlerOptionen o;
  o.host = z.at("host").get<std::string>();
  o.port = z.at("port").get<int>();
  o.benutzer = z.at("benutzer").get<std::string>();
  o.passwort = z.at("passwort").get<std::string>();
  o.pfad = "/stream";
  Vermittler v(o);
  std::printf("URL %s\n", v.lokale_url().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  v.schliesse();
  return 0;
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--relais") return relais(argv[2]);
  const int ereignisse = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const double leerlauf_s = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 60;
  const double video_s = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 20;
  try {
    Bank b(ereignisse, leerlauf_s, video_s);
    return b.lauf();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "haus_bench: %s\n", e.what());
    return 1;
  }
}
