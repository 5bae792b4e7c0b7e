#include "overlay/video.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/basis/log.h"
#include "core/konfig/pfade.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "core/system/prozess.h"
#include "core/basis/stopp.h"
#include "core/basis/utf8.h"
#include "core/basis/uhr.h"
#include "core/basis/faden.h"
#include "core/basis/ascii.h"
#include "core/kamera/zugangsparameter.h"
#include "overlay/rtsp_adresse.h"
#include "overlay/vermittler.h"

namespace tarnello {
namespace {

constexpr std::string_view LOGGER = "tarnello.video";
// An error-output line longer than this is cut: ffmpeg's lines are short,
// and a child that never writes a line feed must not grow the buffer.
constexpr std::size_t ZEILE_MAX = 4096;

using ascii::klein;
bool ziffer(char c) { return c >= '0' && c <= '9'; }
bool wortzeichen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ziffer(c) || c == '_';
}
bool leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void ersetze_alle(std::string& text, std::string_view was, std::string_view durch) {
  if (was.empty()) return;
  std::string r;
  std::size_t pos = 0;
  for (std::size_t f = text.find(was); f != std::string::npos; f = text.find(was, pos)) {
    r.append(text, pos, f - pos).append(durch);
    pos = f + was.size();
  }
  if (pos == 0) return;
  r.append(text, pos, std::string::npos);
  text = std::move(r);
}

std::string zahl1(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f", x);
  return b;
}

// ---------------------------------------------------------------- register

struct Eintrag {
  double naechster = 0.0;
  double pause_auth = AUTH_S;
  double pause_fehler = NEUSTART_S;
  std::string zustand{VERBINDE};
};

std::mutex register_lock;
std::map<std::string, std::shared_ptr<Eintrag>>& eintraege() {
  static auto* m = new std::map<std::string, std::shared_ptr<Eintrag>>();
  return *m;
}

std::shared_ptr<Eintrag> eintrag_fuer(const std::string& schl, double auth_s, double neustart_s) {
  std::lock_guard<std::mutex> g(register_lock);
  auto& e = eintraege()[schl];
  if (!e) {
    e = std::make_shared<Eintrag>();
    e->pause_auth = auth_s;
    e->pause_fehler = neustart_s;
  }
  return e;
}

// ---------------------------------------------------------------- one run

// One started child with what its readers share. The child is signalled and
// reaped only under the lock, so a child that was already reaped (whose pid
// may belong to another process by now) is never killed.
struct Lauf {
  explicit Lauf(const Kindprozess& k) : kind(sys::Kindprozess::uebernimm({k.pid, -1, k.aus, k.fehler})) {}
  sys::Kindprozess kind;
  std::uint64_t generation = 0;
  double beginn = 0.0;
  std::shared_ptr<Vermittler> vermittler;
  // the two readers; joined by the finisher (Nachlauf), never by the caller of stoppe
  std::thread fehler_thread;
  std::thread bilder_thread;
  std::mutex faden_lock;  // held while the two are started and stored

  std::mutex lock;
  bool geerntet = false;
  std::optional<int> code;
  std::deque<std::string> zeilen;
  bool fehler_fertig = false;
  std::condition_variable cv;

  // With the lock held.
  bool ernte_jetzt() {
    if (geerntet) return true;
    const auto a = kind.warte(0.0);
    if (!a) return false;
    geerntet = true;
    if (a->code)
      code = a->code;
    else if (a->signal)
      code = -a->signal;
    return true;
  }

  void toete() {
    std::lock_guard<std::mutex> g(lock);
    if (!ernte_jetzt()) kind.toete();
  }

  // True once the child has been reaped within the time.
  bool warte(double sekunden) {
    auto frist = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekunden);
    while (true) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (ernte_jetzt()) return true;
      }
      if (std::chrono::steady_clock::now() >= frist) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void toete_und_ernte() {
    while (true) {
      toete();
      if (warte(1.0)) return;
    }
  }

  bool warte_auf_fehlerleser(double sekunden) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::duration<double>(sekunden), [this] { return fehler_fertig; });
  }
};

void fehler_leser(const std::shared_ptr<Lauf>& lauf) {
  std::string zeile;
  auto nimm_auf = [&] {
    std::string z = utf8::repariere(zeile);
    while (!z.empty() && leer(z.back())) z.pop_back();
    std::lock_guard<std::mutex> g(lauf->lock);
    lauf->zeilen.push_back(std::move(z));
    while (lauf->zeilen.size() > STDERR_ZEILEN) lauf->zeilen.pop_front();
    zeile.clear();
  };
  char puffer[4096];
  bool zuletzt_offen = false;
  while (true) {
    const std::size_t n = lauf->kind.lies(sys::Strom::fehler, puffer, sizeof puffer).value_or(0);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (puffer[i] == '\n') {
        nimm_auf();
        zuletzt_offen = false;
      } else {
        if (zeile.size() < ZEILE_MAX) zeile += puffer[i];
        zuletzt_offen = true;
      }
    }
  }
  if (zuletzt_offen) nimm_auf();
}

// Reads exactly n bytes unless the output ends first; true when complete.
bool lies_ganz(sys::Kindprozess& kind, std::uint8_t* p, std::size_t n) {
  std::size_t da = 0;
  while (da < n) {
    const std::size_t r = kind.lies(sys::Strom::ausgabe, p + da, n - da).value_or(0);
    if (r == 0) return false;
    da += r;
  }
  return true;
}

// What is left of a run once its output has ended or the pipe was stopped:
// joining its readers (the frame reader may still be closing a relay whose
// session thread sits in a name lookup for the resolver's whole time-out)
// and reaping its child. It runs on one background thread, "video-nachlauf",
// so that stopping a video never waits on the network or a child; every run
// that started readers is counted until its work here is done, so that
// videos_abwarten() can wait for all of them before the program ends.
class Nachlauf {
 public:
  // A run is about to start its readers.
  void anmelden() {
    std::lock_guard<std::mutex> g(m_);
    ++offen_;
  }
  // Once per registered run: its readers are ending (or never started).
  void einreihen(std::shared_ptr<Lauf> lauf) {
    std::lock_guard<std::mutex> g(m_);
    auftraege_.push_back(Auftrag{[lauf = std::move(lauf)]() mutable {
                                   // the starter has stored both threads
                                   { std::lock_guard<std::mutex> f(lauf->faden_lock); }
                                   if (lauf->fehler_thread.joinable()) lauf->fehler_thread.join();
                                   if (lauf->bilder_thread.joinable()) lauf->bilder_thread.join();
                                   lauf->toete_und_ernte();
                                   // a relay still held is closed here, off the caller's thread
                                   lauf.reset();
                                 },
                                 true});
    wecke();
  }
  // Any other work that may block (closing a relay nobody else closes,
  // joining a restart timer); abmelden: it ends something that anmelden()
  // counted.
  void einreihen(std::function<void()> arbeit, bool abmelden = false) {
    std::lock_guard<std::mutex> g(m_);
    auftraege_.push_back(Auftrag{std::move(arbeit), abmelden});
    wecke();
  }
  void abwarten() {
    std::thread t;
    {
      std::unique_lock<std::mutex> g(m_);
      fertig_.wait(g, [&] { return offen_ == 0 && auftraege_.empty() && !beschaeftigt_; });
      ende_ = true;
      cv_.notify_all();
      t = std::move(arbeiter_);
    }
    if (t.joinable()) t.join();
  }

 private:
  struct Auftrag {
    std::function<void()> arbeit;
    bool abmelden = false;
  };
  // With the lock held.
  void wecke() {
    if (!laeuft_) {
      // a worker that ended after abwarten(): joined at once, it has left
      if (arbeiter_.joinable()) arbeiter_.join();
      ende_ = false;
      laeuft_ = true;
      arbeiter_ = std::thread([this] { schleife(); });
    }
    cv_.notify_all();
  }
  void schleife() {
    setze_fadenname("video-nachlauf");
    std::unique_lock<std::mutex> g(m_);
    while (true) {
      cv_.wait(g, [&] { return ende_ || !auftraege_.empty(); });
      if (auftraege_.empty()) {
        laeuft_ = false;
        return;
      }
      Auftrag a = std::move(auftraege_.front());
      auftraege_.pop_front();
      beschaeftigt_ = true;
      g.unlock();
      try {
        a.arbeit();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, "Nachlauf");
      }
      a.arbeit = nullptr;
      g.lock();
      beschaeftigt_ = false;
      if (a.abmelden) --offen_;
      fertig_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable fertig_;
  std::deque<Auftrag> auftraege_;
  std::size_t offen_ = 0;
  bool beschaeftigt_ = false;
  bool ende_ = false;
  bool laeuft_ = false;
  std::thread arbeiter_;
};

// Lives for the whole process (never destroyed: a reader may still hand in
// its run while static objects are torn down).
Nachlauf& nachlauf() {
  static auto* n = new Nachlauf();
  return *n;
}

// Runs the work once on a thread of its own that the finisher joins, so none
// outlives videos_abwarten(). Throws when no thread can be started.
void im_hintergrund(const char* name, std::function<void()> arbeit) {
  struct Faden {
    std::mutex lock;  // held while the thread is started and stored
    std::thread t;
  };
  auto faden = std::make_shared<Faden>();
  nachlauf().anmelden();
  std::lock_guard<std::mutex> g(faden->lock);
  try {
    faden->t = std::thread([faden, name, arbeit = std::move(arbeit)] {
      setze_fadenname(name);
      try {
        arbeit();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, name);
      }
      nachlauf().einreihen(
          [faden] {
            std::lock_guard<std::mutex> f(faden->lock);
            if (faden->t.joinable()) faden->t.join();
          },
          true);
    });
  } catch (...) {
    nachlauf().einreihen([] {}, true);
    throw;
  }
}

}  // namespace

void videos_abwarten() { nachlauf().abwarten(); }

// ---------------------------------------------------------------- module functions

std::string schluessel(std::string_view url) {
  auto a = zerlege_adresse(url);
  if (!a || a->host.empty()) return "?";
  return a->host + ":" + (a->port ? std::to_string(*a->port) : std::string(OHNE_PORT)) + a->pfad;
}

void register_leeren() {
  std::lock_guard<std::mutex> g(register_lock);
  eintraege().clear();
}

std::vector<std::string> standard_befehl(std::string_view url, int breite, int hoehe) {
  std::string programm = ffmpeg_programm();
  const FfmpegFassung f = ffmpeg_fassungen()->ermittle(programm);
  return standard_befehl(url, breite, hoehe, f, std::move(programm));
}

std::vector<std::string> standard_befehl(std::string_view url, int breite, int hoehe, FfmpegFassung fassung,
                                         std::string programm) {
  // Before 5.0 "-timeout" on an RTSP input makes ffmpeg listen for the
  // camera; the socket time-out was "-stimeout". "-fps_mode" came with 5.1.
  const bool timeout = fassung >= FFMPEG_TIMEOUT;
  const bool fps_mode = fassung >= FFMPEG_FPS_MODE;
  return {std::move(programm),
          "-loglevel", "error",
          "-rtsp_transport", "tcp",
          "-allowed_media_types", "video",
          // The first frame waits for the stream's next key frame. Probing
          // only the first packet opens the stream at once; "-fflags nobuffer"
          // would throw away what was read while opening, so the picture
          // waited for a later key frame still (bench/video_bench.cpp).
          "-probesize", "32",
          "-flags", "low_delay",
          timeout ? "-timeout" : "-stimeout", std::string(RTSP_ZEITLIMIT_US),
          "-i", std::string(url),
          "-an",
          // With so short a probe the frame rate stays unknown (90000 fps
          // when the SDP lacks the parameter sets): pass every frame through
          // as it comes, never duplicated or dropped.
          fps_mode ? "-fps_mode" : "-vsync", "passthrough",
          // Scaling is most of ffmpeg's work: area averaging in YUV, turned
          // into RGB only at the window size, costs a third of scaling in RGB.
          "-filter_threads", "1",
          "-vf",
          "scale=" + std::to_string(breite) + ":" + std::to_string(hoehe) + ":flags=area,format=yuv420p",
          "-pix_fmt", "rgb24",
          "-f", "rawvideo",
          "pipe:1"};
}

bool rtsp_schema(std::string_view url) {
  auto a = zerlege_adresse(url);
  return a && (a->schema == "rtsp" || a->schema == "rtsps") && url.size() > a->schema.size() + 3 &&
         url.substr(a->schema.size(), 3) == "://";
}

namespace detail {

Kindprozess spawne(const std::vector<std::string>& argumente) {
  sys::Kindfehler warum = sys::Kindfehler::system;
  auto kind = sys::Kindprozess::starte(argumente, {sys::Kanal::nichts, sys::Kanal::rohr, sys::Kanal::rohr}, &warum);
  if (!kind) {
    switch (warum) {
      case sys::Kindfehler::argumente: throw ProzessFehler("kein Programm");
      case sys::Kindfehler::system: throw ProzessFehler("keine Pipe");
      case sys::Kindfehler::nicht_startbar: break;
    }
    throw ProzessFehler("Programm nicht startbar");
  }
  const sys::Kindgriffe g = kind->gib_frei();
  return {static_cast<int>(g.prozess), static_cast<int>(g.ausgabe), static_cast<int>(g.fehler)};
}

std::vector<std::string> geheimnisse(std::string_view url) {
  std::vector<std::string> r;
  auto a = zerlege_adresse(url);
  if (!a) return r;
  std::vector<std::string> kandidaten;
  if (a->zugang) kandidaten = {a->benutzer_roh, prozent_dekodiert(a->benutzer_roh)};
  if (a->zugang && a->passwort_roh) {
    kandidaten.push_back(*a->passwort_roh);
    kandidaten.push_back(prozent_dekodiert(*a->passwort_roh));
  }
  // credentials in the query, as some cameras take them, are secrets as well
  for (auto& w : zugangsparameter::werte(a->query)) {
    kandidaten.push_back(w);
    kandidaten.push_back(prozent_dekodiert(w));
  }
  for (auto& k : kandidaten) {
    auto cps = utf8::dekodiere(k);
    std::size_t laenge = cps ? cps->size() : k.size();
    if (laenge < 2) continue;
    if (std::find(r.begin(), r.end(), k) == r.end()) r.push_back(std::move(k));
  }
  std::stable_sort(r.begin(), r.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  return r;
}

std::string bereinige(std::string_view text, std::string_view url,
                      const std::vector<std::string>& geheimnisse) {
  std::string t(text);
  if (!url.empty()) ersetze_alle(t, url, "rtsp://***");
  for (const auto& g : geheimnisse) ersetze_alle(t, g, "***");
  // every scheme://user-info@, whatever the scheme
  std::string r;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = t.find("://", pos);
    if (f == std::string::npos) break;
    std::size_t s = f;
    while (s > pos && wortzeichen(t[s - 1])) --s;
    std::size_t q = f + 3;
    while (q < t.size() && t[q] != '/' && t[q] != '@' && !leer(t[q])) ++q;
    if (s < f && q > f + 3 && q < t.size() && t[q] == '@') {
      r.append(t, pos, f + 3 - pos).append("***@");
      pos = q + 1;
    } else {
      r.append(t, pos, f + 3 - pos);
      pos = f + 3;
    }
  }
  r.append(t, pos, std::string::npos);
  return r;
}

std::optional<std::string> ablehnung(std::string_view t) {
  static constexpr std::string_view worte[] = {"unauthorized", "unauthorised",
                                                "authorization failed", "forbidden"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i + 3 <= t.size() && t[i] == '4' && t[i + 1] == '0' && (t[i + 2] == '1' || t[i + 2] == '3') &&
        (i == 0 || !ziffer(t[i - 1])) && (i + 3 == t.size() || !ziffer(t[i + 3])))
      return std::string(t.substr(i, 3));
    for (auto w : worte)
      if (t.substr(i, w.size()) == w) return std::string("401");
  }
  return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------- collaborators

VideoUmgebung VideoUmgebung::standard() {
  VideoUmgebung u;
  u.uhr = monoton_jetzt;
  u.zeitgeber = [](double sekunden, std::function<void()> aufgabe) -> Abbruch {
    auto signal = std::make_shared<Stoppsignal>();
    im_hintergrund("video-neustart", [signal, sekunden, aufgabe = std::move(aufgabe)] {
      if (!signal->warte(sekunden)) aufgabe();
    });
    return [signal] { signal->setze(); };
  };
  u.starter = detail::spawne;
  u.fassungen = ffmpeg_fassungen();
  return u;
}

// ---------------------------------------------------------------- the pipe

struct Video::Kern : std::enable_shared_from_this<Video::Kern> {
  std::string url;
  int breite = 0, hoehe = 0;
  std::function<void(Bild)> bei_bild;
  Befehl befehl;
  // the standard command line: its ffmpeg and whose version it needs
  bool standard = false;
  std::string programm;
  double neustart_s, neustart_max_s, auth_s, auth_max_s, schnell_s;
  VideoUmgebung umgebung;
  std::shared_ptr<Eintrag> eintrag;
  std::vector<std::string> geheim;

  // the object's lock
  mutable std::mutex lock;
  std::string zustand{VERBINDE};
  int starts = 0;
  double wartezeit_s = 0.0;
  bool laeuft = false;
  std::uint64_t generation = 0;
  VideoUmgebung::Abbruch zeitgeber;
  std::shared_ptr<Lauf> prozess;
  std::shared_ptr<Vermittler> vermittler;

  std::string bereinige(std::string_view text) const { return detail::bereinige(text, url, geheim); }

  // With the object's lock held.
  void plane(double s) {
    wartezeit_s = s;
    if (zeitgeber) zeitgeber();
    std::weak_ptr<Kern> schwach = shared_from_this();
    std::uint64_t gen = generation;
    zeitgeber = umgebung.zeitgeber(s, [schwach, gen] {
      if (auto k = schwach.lock()) k->neustart(gen);
    });
  }

  // The version, when the command line needs one not read yet, is read
  // here, before the lock: reading may take seconds.
  void neustart(std::uint64_t gen) {
    if (standard && !umgebung.fassungen->bekannt(programm)) umgebung.fassungen->ermittle(programm);
    std::lock_guard<std::mutex> g(lock);
    if (!laeuft || gen != generation) return;
    zeitgeber = nullptr;
    starte_prozess();
  }

  void setze_zustand(std::string_view z) {
    zustand = std::string(z);
    std::lock_guard<std::mutex> r(register_lock);
    eintrag->zustand = std::string(z);
  }

  // With the object's lock held: the first start of a standard command
  // line whose version is still unknown goes to a background thread.
  void starte_bald() {
    if (!standard || umgebung.fassungen->bekannt(programm) || !rtsp_schema(url)) {
      starte_prozess();
      return;
    }
    std::weak_ptr<Kern> schwach = shared_from_this();
    std::uint64_t gen = generation;
    try {
      im_hintergrund("video-fassung", [schwach, gen] {
        if (auto k = schwach.lock()) k->neustart(gen);
      });
    } catch (...) {
      // no thread left: the version is taken as the newest, not waited for
      log::verschluckt(log::Stufe::fehler, LOGGER, "ffmpeg-Fassung");
      starte_prozess();
    }
  }

  // With the object's lock held.
  void starte_prozess() {
    zustand = std::string(VERBINDE);
    wartezeit_s = 0.0;
    if (!rtsp_schema(url)) {
      // Nothing else is handed to ffmpeg, and retrying cannot change the address.
      log::info(LOGGER, "ffmpeg nicht startbar: AdressFehler");
      setze_zustand(FEHLER);
      return;
    }
    std::optional<FfmpegFassung> fassung;
    if (standard) {
      fassung = umgebung.fassungen->bekannt(programm).value_or(FFMPEG_NEUESTE);
      if (*fassung < FFMPEG_MINDESTENS) {
        // logged once when the version was read; another try cannot help
        setze_zustand(FEHLER);
        return;
      }
    }
    std::shared_ptr<Vermittler> v;
    std::shared_ptr<Lauf> lauf;
    try {
      std::string ziel = url;
      if (hat_zugang(url)) {
        v = Vermittler::aus_url(url);
        ziel = v->lokale_url();
      }
      auto argumente = fassung ? standard_befehl(ziel, breite, hoehe, *fassung, programm)
                               : befehl(ziel, breite, hoehe);
      Kindprozess k = umgebung.starter(argumente);
      lauf = std::make_shared<Lauf>(k);
      lauf->generation = generation;
      lauf->beginn = umgebung.uhr();
      lauf->vermittler = v;
      auto selbst = shared_from_this();
      // A reader that cannot be started (no threads left) must not leave the
      // child running unread: it is killed and reaped before the failure is
      // handled like any other start failure.
      nachlauf().anmelden();
      std::lock_guard<std::mutex> faeden(lauf->faden_lock);
      try {
        lauf->fehler_thread = std::thread([lauf] {
          setze_fadenname("video-fehler");
          try {
            fehler_leser(lauf);
          } catch (...) {
            log::verschluckt(log::Stufe::fehler, LOGGER, "Fehlerleser");
          }
          std::lock_guard<std::mutex> g(lauf->lock);
          lauf->fehler_fertig = true;
          lauf->cv.notify_all();
        });
        lauf->bilder_thread = std::thread([selbst, lauf] {
          setze_fadenname("video-bilder");
          try {
            selbst->bilder_leser(lauf);
          } catch (...) {
            log::verschluckt(log::Stufe::fehler, LOGGER, "Bildleser");
            selbst->leser_abgebrochen(lauf);
          }
          nachlauf().einreihen(lauf);
        });
      } catch (...) {
        lauf->toete();
        nachlauf().einreihen(lauf);
        throw;
      }
    } catch (const std::exception& e) {
      log::info(LOGGER, "ffmpeg nicht startbar: " + art(e));
      if (v) v->schliesse();
      prozess.reset();
      vermittler.reset();
      setze_zustand(FEHLER);
      double s;
      {
        std::lock_guard<std::mutex> r(register_lock);
        s = eintrag->pause_fehler;
        eintrag->pause_fehler = std::min(2 * s, neustart_max_s);
        eintrag->naechster = umgebung.uhr() + s;
      }
      plane(s);
      return;
    }
    vermittler = std::move(v);
    prozess = lauf;
    ++starts;
  }

  // The frame reader failed (out of memory): the child is killed and reaped,
  // and the pipe retries as after an exit without pictures instead of going
  // quiet with a window that never gets another frame.
  void leser_abgebrochen(const std::shared_ptr<Lauf>& lauf) {
    try {
      lauf->toete_und_ernte();
      if (lauf->vermittler) lauf->vermittler->schliesse();
      std::lock_guard<std::mutex> g(lock);
      if (lauf->vermittler && vermittler == lauf->vermittler) vermittler.reset();
      if (generation != lauf->generation || prozess != lauf) return;
      prozess.reset();
      setze_zustand(FEHLER);
      plane(neustart_s);
    } catch (...) {
      log::verschluckt(log::Stufe::fehler, LOGGER, "Bildleser");
    }
  }

  void bilder_leser(const std::shared_ptr<Lauf>& lauf) {
    const std::size_t groesse = static_cast<std::size_t>(breite) * static_cast<std::size_t>(hoehe) * 3;
    long bilder = 0;
    while (groesse > 0) {
      Bild bild(groesse);
      if (!lies_ganz(lauf->kind, bild.data(), groesse)) break;
      if (bilder == 0) {
        std::lock_guard<std::mutex> g(lock);
        if (generation == lauf->generation) {
          zustand = std::string(LAEUFT);
          std::lock_guard<std::mutex> r(register_lock);
          eintrag->pause_auth = auth_s;
          eintrag->pause_fehler = neustart_s;
          eintrag->naechster = 0.0;
          eintrag->zustand = std::string(LAEUFT);
        }
      }
      ++bilder;
      {
        // nothing is handed on once the pipe was stopped
        std::lock_guard<std::mutex> g(lock);
        if (generation != lauf->generation) continue;
      }
      try {
        bei_bild(std::move(bild));
      } catch (const std::exception& e) {
        log::fehler(LOGGER, "Bildempfaenger: " + art(e));
      } catch (...) {
        log::fehler(LOGGER, "Bildempfaenger fehlgeschlagen");
      }
    }
    std::optional<std::string> abgelehnt;
    if (lauf->vermittler) {
      abgelehnt = lauf->vermittler->abgelehnt();
      lauf->vermittler->schliesse();
      std::lock_guard<std::mutex> g(lock);
      if (vermittler == lauf->vermittler) vermittler.reset();
    }
    bool vorbei;
    {
      std::lock_guard<std::mutex> g(lock);
      vorbei = generation != lauf->generation || prozess != lauf;
    }
    if (vorbei) {
      // stopped or replaced: no classification, no restart, but no child left behind
      lauf->toete_und_ernte();
      return;
    }
    lauf->warte_auf_fehlerleser(NACHLAUF_S);
    std::optional<int> code;
    if (lauf->warte(NACHLAUF_S)) {
      std::lock_guard<std::mutex> g(lauf->lock);
      code = lauf->code;
    } else {
      // still running although its output closed: it must not linger beside
      // the next run; its code stays unknown
      lauf->toete_und_ernte();
    }
    std::vector<std::string> zeilen;
    {
      std::lock_guard<std::mutex> g(lauf->lock);
      zeilen.assign(lauf->zeilen.begin(), lauf->zeilen.end());
    }
    std::string text;
    for (std::size_t i = 0; i < zeilen.size(); ++i) text += (i ? "\n" : "") + zeilen[i];
    text = bereinige(text);
    for (char& c : text) c = klein(c);
    auto treffer = detail::ablehnung(text);
    const double jetzt = umgebung.uhr();
    const double dauer = jetzt - lauf->beginn;
    const std::string code_text = code ? std::to_string(*code) : std::string(KEIN_CODE);
    double s;
    std::string_view neu;
    if (bilder == 0 && (treffer || abgelehnt)) {
      {
        std::lock_guard<std::mutex> r(register_lock);
        s = eintrag->pause_auth;
        eintrag->pause_auth = std::min(2 * s, auth_max_s);
      }
      neu = ABGELEHNT;
      std::string grund = abgelehnt ? *abgelehnt : *treffer;
      log::warnung(LOGGER, "Kamera lehnt die Anmeldung ab (" + grund +
                               ") \xe2\x80\x93 naechster Versuch in " +
                               std::to_string(static_cast<long long>(std::nearbyint(s))) + " s");
    } else if (bilder > 0) {
      s = neustart_s;
      neu = VERBINDE;
      log::info(LOGGER, "ffmpeg beendet (Code " + code_text + ") nach " + std::to_string(bilder) +
                            " Bildern, neuer Versuch in " + zahl1(s) + " s");
    } else {
      {
        std::lock_guard<std::mutex> r(register_lock);
        s = eintrag->pause_fehler;
        if (dauer <= schnell_s) eintrag->pause_fehler = std::min(2 * s, neustart_max_s);
      }
      neu = FEHLER;
      std::string letzte = zeilen.empty() ? std::string() : utf8::kuerze(bereinige(zeilen.back()), 200);
      log::info(LOGGER, "ffmpeg beendet (Code " + code_text + ", " + zahl1(dauer) +
                            " s, ohne Bild), neuer Versuch in " + zahl1(s) + " s: " + letzte);
    }
    std::lock_guard<std::mutex> g(lock);
    {
      std::lock_guard<std::mutex> r(register_lock);
      eintrag->zustand = std::string(neu);
      eintrag->naechster = umgebung.uhr() + s;
    }
    if (generation != lauf->generation) return;
    zustand = std::string(neu);
    if (prozess == lauf) prozess.reset();
    plane(s);
  }
};

Video::Video(VideoOptionen o) : kern_(std::make_shared<Kern>()) {
  auto& k = *kern_;
  auto& umgebung = o.umgebung;
  k.url = std::move(o.rtsp_url);
  k.breite = std::max(o.breite, 0);
  k.hoehe = std::max(o.hoehe, 0);
  k.bei_bild = std::move(o.bei_bild);
  k.standard = !o.befehl;
  if (k.standard) k.programm = ffmpeg_programm();
  k.befehl = std::move(o.befehl);
  k.neustart_s = o.neustart_s;
  k.neustart_max_s = o.neustart_max_s;
  k.auth_s = o.auth_s;
  k.auth_max_s = o.auth_max_s;
  k.schnell_s = o.schnell_s;
  VideoUmgebung standard = VideoUmgebung::standard();
  if (!umgebung.uhr) umgebung.uhr = standard.uhr;
  if (!umgebung.zeitgeber) umgebung.zeitgeber = standard.zeitgeber;
  if (!umgebung.starter) umgebung.starter = standard.starter;
  if (!umgebung.fassungen) umgebung.fassungen = ffmpeg_fassungen();
  k.umgebung = std::move(umgebung);
  k.eintrag = eintrag_fuer(schluessel(k.url), o.auth_s, o.neustart_s);
  k.geheim = detail::geheimnisse(k.url);
}

Video::~Video() {
  try {
    stoppe();
  } catch (...) {
  }
}

void Video::starte() {
  auto& k = *kern_;
  std::lock_guard<std::mutex> g(k.lock);
  // A second start while running would leave the first child without owner.
  if (k.laeuft) return;
  k.laeuft = true;
  ++k.generation;
  double rest;
  std::string zustand;
  {
    std::lock_guard<std::mutex> r(register_lock);
    rest = k.eintrag->naechster - k.umgebung.uhr();
    zustand = k.eintrag->zustand;
  }
  if (rest > 0) {
    k.zustand = zustand;
    k.plane(rest);
  } else {
    k.starte_bald();
  }
}

void Video::stoppe() {
  auto& k = *kern_;
  VideoUmgebung::Abbruch zeitgeber;
  std::shared_ptr<Lauf> lauf;
  std::shared_ptr<Vermittler> v;
  {
    std::lock_guard<std::mutex> g(k.lock);
    k.laeuft = false;
    ++k.generation;
    zeitgeber = std::move(k.zeitgeber);
    k.zeitgeber = nullptr;
    lauf = std::move(k.prozess);
    k.prozess.reset();
    v = std::move(k.vermittler);
    k.vermittler.reset();
  }
  // Nothing here waits: the killed child's output ends, its frame reader
  // closes the relay (whose session thread may sit in a name lookup) and the
  // finisher joins the readers and reaps the child, all off this thread.
  if (zeitgeber) zeitgeber();
  if (lauf) lauf->toete();
  if (v && !lauf) nachlauf().einreihen([v]() mutable { v->schliesse(); });
}

std::string Video::bereinige(std::string_view text) const { return kern_->bereinige(text); }

std::string Video::zustand() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  return kern_->zustand;
}

int Video::starts() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  return kern_->starts;
}

double Video::wartezeit_s() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  return kern_->wartezeit_s;
}

std::optional<int> Video::prozess() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  if (!kern_->prozess) return std::nullopt;
  return kern_->prozess->kind.kennung();
}

}  // namespace tarnello
