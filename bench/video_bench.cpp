// First picture and CPU of the video pipe against the RTSP camera double in
// its live mode (1920x1080, 25 fps, H.264; the encoder runs on and a new
// viewer waits for its next key frame, as on a real camera), frames of the
// window size 768x432, every connection through its own relay like the
// product's:
//  (a) per key-frame interval 10, 25 and 50: the physical floor (RTSP connect
//      to the next key frame complete, no ffmpeg), the product's argument
//      list, the former list and the candidate lists; first frame (start of
//      ffmpeg to the first complete frame out of its pipe), ffmpeg's CPU while
//      showing and frames per second. All variants run in the same rounds,
//      interleaved; round r starts every variant at the same phase r/runden of
//      the GOP (taken from an observing viewer), so the rounds spread over it;
//  (b) ffplay showing the same stream at the window size in the same run, for
//      the CPU ratio;
//  (c) awkward cameras at interval 25: an audio track, an SDP without the
//      parameter sets, a camera that answers PLAY with a key frame;
//  (d) picture quality of the scaling chains: PSNR against a careful reference
//      scaling of the same recorded frames;
//  (e) the still picture: per key-frame interval 10, 25 and 50 and per
//      snapshot encoding time 0, 150 and 400 ms of the ONVIF camera double
//      (a 1920x1080 JPEG), event (the product's video and still picture fetch
//      started as a showing starts them) to the first picture of any kind
//      and to the first live frame, beside the floor of the same round.
// Usage: video_bench [runden] [sekunden] [intervals, e.g. 25 or 10,50: only
// those, only (a) and (b); c: only (c); s: only (e)]. The machine's load
// shows in the figures; compare only within one run.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/standbild.h"
#include "overlay/anmeldelage.h"
#include "overlay/video.h"
#include "overlay/vermittler.h"
#include "tests/fixtures/kamera_double.h"

extern "C" char** environ;

namespace {

using namespace tarnello;
using Uhr = std::chrono::steady_clock;

constexpr int BREITE = 768, HOEHE = 432;
const std::string BENUTZER = "bank-nutzer", PASSWORT = "bank-Passwort-1";
const std::string GROESSE = std::to_string(BREITE) + ":" + std::to_string(HOEHE);

double seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

struct RtspDouble {
  pid_t pid = -1;
  int ein = -1;
  int port = 0;
  RtspDouble(int abstand, const std::vector<std::string>& schalter) {
    int e[2], a[2];
    if (pipe2(e, O_CLOEXEC) != 0 || pipe2(a, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, e[0], 0);
    posix_spawn_file_actions_adddup2(&fa, a[1], 1);
    std::vector<std::string> arg = {"/usr/bin/python3",
                                    std::string(TARNELLO_QUELLE) + "/tests/fixtures/rtsp_kamera.py",
                                    "--benutzer", BENUTZER, "--passwort", PASSWORT, "--breite", "1920",
                                    "--hoehe", "1080", "--schluesselabstand", std::to_string(abstand),
                                    "--live"};
    arg.insert(arg.end(), schalter.begin(), schalter.end());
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
  ~RtspDouble() {
    ::close(ein);
    waitpid(pid, nullptr, 0);
  }
  std::string url() const {
    return "rtsp://" + BENUTZER + ":" + PASSWORT + "@127.0.0.1:" + std::to_string(port) + "/stream";
  }
};

// A minimal RTSP viewer over interleaved TCP: plays the first video track and
// reports each complete key frame (the RTP packet with the marker bit of an
// access unit that held an IDR slice).
class Betrachter {
 public:
  // connects to a relay's local address (no login needed there)
  explicit Betrachter(const std::string& url) : url_(url) {
    auto doppelpunkt = url.rfind(':');
    int port = std::atoi(url.c_str() + doppelpunkt + 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string sdp = frage("DESCRIBE " + url_ + " RTSP/1.0\r\nAccept: application/sdp\r\n");
    auto v = sdp.find("m=video");
    auto c = sdp.find("a=control:", v == std::string::npos ? 0 : v);
    if (c == std::string::npos) return;
    std::string ziel = sdp.substr(c + 10, sdp.find_first_of("\r\n", c) - c - 10);
    if (ziel.rfind("rtsp://", 0) != 0) ziel = url_ + "/" + ziel;
    std::string s = frage("SETUP " + ziel + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    auto p = s.find("Session:");
    if (p == std::string::npos) return;
    std::string sitzung = s.substr(p + 8, s.find_first_of(";\r\n", p) - p - 8);
    sitzung.erase(0, sitzung.find_first_not_of(' '));
    frage("PLAY " + url_ + " RTSP/1.0\r\nSession: " + sitzung + "\r\n");
    bereit_ = true;
  }
  ~Betrachter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until a key frame is complete or `bis` passes; true if one came.
  bool naechstes_schluesselbild(Uhr::time_point bis) {
    while (bereit_ && Uhr::now() < bis) {
      while (puffer_.size() >= 4 && puffer_[0] == '$') {
        std::size_t n = 4 + ((static_cast<unsigned char>(puffer_[2]) << 8) | static_cast<unsigned char>(puffer_[3]));
        if (puffer_.size() < n) break;
        bool fertig = puffer_[1] == 0 && rtp(reinterpret_cast<const unsigned char*>(puffer_.data()) + 4, n - 4);
        puffer_.erase(0, n);
        if (fertig) return true;
      }
      if (!puffer_.empty() && puffer_[0] != '$') {  // an RTSP message in between
        auto e = puffer_.find("\r\n\r\n");
        if (e == std::string::npos) {
          if (!lies(bis)) return false;
          continue;
        }
        puffer_.erase(0, e + 4);
        continue;
      }
      if (!lies(bis)) return false;
    }
    return false;
  }

 private:
  bool lies(Uhr::time_point bis) {
    int rest = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (rest <= 0 || ::poll(&p, 1, rest) <= 0) return false;
    char b[65536];
    ssize_t r = ::read(fd_, b, sizeof b);
    if (r <= 0) return false;
    puffer_.append(b, static_cast<std::size_t>(r));
    return true;
  }
  std::string frage(const std::string& anfrage) {
    std::string t = anfrage + "CSeq: " + std::to_string(++cseq_) + "\r\n\r\n";
    if (::send(fd_, t.data(), t.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(t.size())) return {};
    auto bis = Uhr::now() + std::chrono::seconds(10);
    while (true) {
      while (!puffer_.empty() && puffer_[0] == '$' && puffer_.size() >= 4) {
        std::size_t n = 4 + ((static_cast<unsigned char>(puffer_[2]) << 8) | static_cast<unsigned char>(puffer_[3]));
        if (puffer_.size() < n) break;
        puffer_.erase(0, n);
      }
      auto e = puffer_.find("\r\n\r\n");
      if (!puffer_.empty() && puffer_[0] != '$' && e != std::string::npos) {
        std::string kopf = puffer_.substr(0, e + 4);
        std::size_t laenge = 0;
        auto cl = kopf.find("Content-Length:");
        if (cl == std::string::npos) cl = kopf.find("Content-length:");
        if (cl != std::string::npos) laenge = std::strtoul(kopf.c_str() + cl + 15, nullptr, 10);
        while (puffer_.size() < e + 4 + laenge)
          if (!lies(bis)) return {};
        std::string ganz = puffer_.substr(0, e + 4 + laenge);
        puffer_.erase(0, e + 4 + laenge);
        return ganz;
      }
      if (!lies(bis)) return {};
    }
  }
  // one RTP packet of the video track; true when it completes a key frame
  bool rtp(const unsigned char* d, std::size_t n) {
    if (n < 13) return false;
    std::size_t kopf = 12 + 4 * (d[0] & 0x0f);
    if (d[0] & 0x10) {  // header extension
      if (n < kopf + 4) return false;
      kopf += 4 + 4 * ((d[kopf + 2] << 8) | d[kopf + 3]);
    }
    if (n <= kopf) return false;
    const bool marke = d[1] & 0x80;
    const uint32_t zeit = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
    const unsigned char* p = d + kopf;
    std::size_t m = n - kopf;
    int typ = p[0] & 0x1f;
    auto idr = [&](int t) {
      if (t == 5) {
        idr_zeit_ = zeit;
        idr_ = true;
      }
    };
    if (typ == 28 && m >= 2) {
      idr(p[1] & 0x1f);
    } else if (typ == 24) {
      for (std::size_t i = 1; i + 2 < m;) {
        std::size_t l = (p[i] << 8) | p[i + 1];
        if (i + 2 < m) idr(p[i + 2] & 0x1f);
        i += 2 + l;
      }
    } else {
      idr(typ);
    }
    if (marke && idr_ && idr_zeit_ == zeit) {
      idr_ = false;
      return true;
    }
    return false;
  }

  std::string url_;
  int fd_ = -1;
  int cseq_ = 0;
  bool bereit_ = false;
  std::string puffer_;
  bool idr_ = false;
  uint32_t idr_zeit_ = 0;
};

// Watches the stream's key frames so that runs can start at a chosen phase of
// the GOP.
class Taktgeber {
 public:
  Taktgeber(const std::string& url, double gop_s)
      : vermittler_(Vermittler::aus_url(url)), gop_s_(gop_s) {
    faden_ = std::thread([this] {
      Betrachter b(vermittler_->lokale_url());
      while (!ende_) {
        if (b.naechstes_schluesselbild(Uhr::now() + std::chrono::milliseconds(200))) {
          std::lock_guard<std::mutex> g(mx_);
          letztes_ = Uhr::now();
        }
      }
    });
  }
  ~Taktgeber() {
    ende_ = true;
    faden_.join();
    vermittler_->schliesse();
  }
  // waits until `phase` (0..1) of the GOP after a key frame
  void warte_auf_phase(double phase) {
    for (int i = 0; i < 200; ++i) {
      std::optional<Uhr::time_point> t;
      {
        std::lock_guard<std::mutex> g(mx_);
        t = letztes_;
      }
      if (t) {
        auto gop = std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(gop_s_));
        auto ziel = *t + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(phase * gop_s_));
        while (ziel < Uhr::now()) ziel += gop;
        std::this_thread::sleep_until(ziel);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::unique_ptr<Vermittler> vermittler_;
  double gop_s_;
  std::atomic<bool> ende_{false};
  std::mutex mx_;
  std::optional<Uhr::time_point> letztes_;
  std::thread faden_;
};

// CPU seconds (user + system) of a process so far
double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string feld;
  double u = 0, k = 0;
  for (int i = 3; i <= 15 && in >> feld; ++i) {
    if (i == 14) u = std::atof(feld.c_str());
    if (i == 15) k = std::atof(feld.c_str());
  }
  return (u + k) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Messung {
  double erstes_bild = -1;  // seconds, -1 when none arrived
  double cpu = -1;          // share of one core from the first frame to the end
  double bilder_s = 0;      // frames per second after the first
};

// Runs ffmpeg with these arguments until the first frame, then `dauer` more
// seconds; every frame must have exactly the window's size.
Messung lauf(const std::vector<std::string>& argumente, double dauer) {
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
  // the window for CPU and frame rate opens 1 s after the first frame, past
  // the catch-up on what ffmpeg read while it opened the stream
  int bilder = 0, im_fenster = -1;
  Uhr::time_point erst{}, fenster{};
  double cpu_fenster = 0;
  while (true) {
    double t = seit(beginn);
    if (bilder == 0 && t > 15) break;
    if (im_fenster >= 0 && seit(fenster) >= dauer) break;
    if (bilder > 0 && im_fenster < 0 && seit(erst) >= 1.0) {
      im_fenster = 0;
      fenster = Uhr::now();
      cpu_fenster = cpu_s(k.pid);
    }
    pollfd p{k.aus, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t r = ::read(k.aus, puffer.data() + da, groesse - da);
    if (r <= 0) break;
    da += static_cast<std::size_t>(r);
    if (da == groesse) {
      da = 0;
      if (bilder == 0) {
        m.erstes_bild = seit(beginn);
        erst = Uhr::now();
      }
      ++bilder;
      if (im_fenster >= 0) ++im_fenster;
    }
  }
  if (im_fenster >= 0) {
    double wand = seit(fenster);
    m.cpu = (cpu_s(k.pid) - cpu_fenster) / wand;
    m.bilder_s = im_fenster / wand;
  }
  ::kill(k.pid, SIGKILL);
  waitpid(k.pid, nullptr, 0);
  fehler.join();
  ::close(k.aus);
  ::close(k.fehler);
  return m;
}

double boden(const std::string& lokal) {
  auto beginn = Uhr::now();
  Betrachter b(lokal);
  if (!b.naechstes_schluesselbild(beginn + std::chrono::seconds(15))) return -1;
  return seit(beginn);
}

// ffplay showing the stream at the window size: CPU share over `dauer`
// seconds once it has had 3 s to start
double ffplay_cpu(const std::string& lokal, double dauer) {
  Kindprozess k = detail::spawne({"ffplay", "-loglevel", "error", "-rtsp_transport", "tcp", "-x",
                                  std::to_string(BREITE), "-y", std::to_string(HOEHE), "-an", lokal});
  std::thread leere([fd = k.fehler, aus = k.aus] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
    (void)aus;
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double c0 = cpu_s(k.pid);
  auto t0 = Uhr::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(dauer));
  double r = (cpu_s(k.pid) - c0) / seit(t0);
  ::kill(k.pid, SIGKILL);
  waitpid(k.pid, nullptr, 0);
  leere.join();
  ::close(k.aus);
  ::close(k.fehler);
  return r;
}

double median(std::vector<double> v) {
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string bereich(std::vector<double> v, const char* format = "%.2f") {
  const auto fehlt = std::count(v.begin(), v.end(), -1.0);
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) return "-";
  char a[32], b[32], c[32], r[128];
  std::snprintf(a, sizeof a, format, median(v));
  std::snprintf(b, sizeof b, format, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, format, *std::max_element(v.begin(), v.end()));
  std::snprintf(r, sizeof r, "%s (%s-%s)%s", a, b, c, fehlt ? " !" : "");
  return r;
}

struct Variante {
  std::string name;
  std::function<std::vector<std::string>(const std::string&)> befehl;
};

std::vector<std::string> liste(const std::string& url, std::vector<std::string> eingang,
                               std::vector<std::string> ausgang) {
  std::vector<std::string> a = {ffmpeg_programm(), "-loglevel", "error", "-rtsp_transport", "tcp"};
  a.insert(a.end(), eingang.begin(), eingang.end());
  a.insert(a.end(), {"-timeout", "5000000", "-i", url, "-an"});
  a.insert(a.end(), ausgang.begin(), ausgang.end());
  a.insert(a.end(), {"-f", "rawvideo", "pipe:1"});
  return a;
}

const std::vector<std::string> KLEIN = {"-allowed_media_types", "video", "-probesize", "32", "-flags",
                                        "low_delay"};
const std::vector<std::string> DURCH = {"-fps_mode", "passthrough"};

std::vector<std::string> mit(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string AREA = "scale=" + GROESSE + ":flags=area,format=yuv420p";
const std::string YUV444 = "scale=" + GROESSE + ",format=yuv444p";

std::vector<Variante> varianten() {
  return {
      {"Produkt (standard_befehl)", [](const std::string& u) { return standard_befehl(u, BREITE, HOEHE); }},
      {"bisher (mit -fflags nobuffer)",
       [](const std::string& u) {
         return liste(u, {"-allowed_media_types", "video", "-fflags", "nobuffer", "-flags", "low_delay"},
                      {"-vf", "scale=" + GROESSE, "-pix_fmt", "rgb24"});
       }},
      {"ohne nobuffer",
       [](const std::string& u) {
         return liste(u, {"-allowed_media_types", "video", "-flags", "low_delay"},
                      {"-vf", "scale=" + GROESSE, "-pix_fmt", "rgb24"});
       }},
      {"probesize 32, passthrough",
       [](const std::string& u) {
         return liste(u, KLEIN, mit(DURCH, {"-vf", "scale=" + GROESSE, "-pix_fmt", "rgb24"}));
       }},
      {"  ... ohne low_delay",
       [](const std::string& u) {
         return liste(u, {"-allowed_media_types", "video", "-probesize", "32"},
                      mit(DURCH, {"-vf", "scale=" + GROESSE, "-pix_fmt", "rgb24"}));
       }},
      {"  ... area,yuv420p -> rgb24",
       [](const std::string& u) {
         return liste(u, KLEIN, mit(DURCH, {"-filter_threads", "1", "-vf", AREA, "-pix_fmt", "rgb24"}));
       }},
      {"  ... area,yuv420p, 1 decoder thread",
       [](const std::string& u) {
         return liste(u, mit(KLEIN, {"-threads", "1"}),
                      mit(DURCH, {"-filter_threads", "1", "-vf", AREA, "-pix_fmt", "rgb24"}));
       }},
      {"  ... bicubic,yuv444p -> rgb24",
       [](const std::string& u) {
         return liste(u, KLEIN, mit(DURCH, {"-filter_threads", "1", "-vf", YUV444, "-pix_fmt", "rgb24"}));
       }},
  };
}

// PSNR (average over the frames, dB) of a scaling chain against lanczos with
// full chroma and accurate rounding, on recorded frames of the stream
double psnr(const std::vector<std::string>& eingang, const std::string& kette) {
  std::vector<std::string> a = {ffmpeg_programm(), "-hide_banner", "-nostats"};
  a.insert(a.end(), eingang.begin(), eingang.end());
  a.insert(a.end(), {"-filter_complex",
       "[0:v]split[a][b];[a]scale=" + GROESSE +
           ":flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24[ref];[b]" + kette +
           ",format=rgb24[v];[v][ref]psnr",
       "-f", "null", "-"});
  Kindprozess k = detail::spawne(a);
  std::thread leere([fd = k.aus] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  std::string text;
  char b[4096];
  ssize_t r;
  while ((r = ::read(k.fehler, b, sizeof b)) > 0) text.append(b, static_cast<std::size_t>(r));
  waitpid(k.pid, nullptr, 0);
  leere.join();
  ::close(k.aus);
  ::close(k.fehler);
  auto p = text.find("average:");
  return p == std::string::npos ? -1 : std::atof(text.c_str() + p + 8);
}

}  // namespace

// One showing as the overlay controller starts it: the product's video,
// then the still picture fetch; seconds from that moment to the still
// picture's arrival (-1: none) and to the first live frame (-1: none in 15 s).
struct Zeigung {
  double standbild = -1;
  double live = -1;
};
Zeigung zeigung(const std::string& url, Standbildholer* holer) {
  struct Stand {
    std::mutex mx;
    std::condition_variable cv;
    Uhr::time_point beginn;
    double standbild = -1, live = -1;
  };
  auto st = std::make_shared<Stand>();
  st->beginn = Uhr::now();
  VideoOptionen o;
  o.rtsp_url = url;
  o.breite = BREITE;
  o.hoehe = HOEHE;
  o.bei_bild = [st](Bild) {
    std::lock_guard<std::mutex> g(st->mx);
    if (st->live < 0) st->live = seit(st->beginn);
    st->cv.notify_all();
  };
  auto video = std::make_shared<Video>(std::move(o));
  video->starte();
  if (holer)
    holer->hole(
      BREITE, HOEHE,
      [st] {
        std::lock_guard<std::mutex> g(st->mx);
        return st->live < 0;
      },
      [st](Bilddaten) {
        std::lock_guard<std::mutex> g(st->mx);
        if (st->live < 0 && st->standbild < 0) st->standbild = seit(st->beginn);
      });
  Zeigung z;
  {
    std::unique_lock<std::mutex> g(st->mx);
    st->cv.wait_for(g, std::chrono::seconds(15), [&] { return st->live >= 0; });
    z.standbild = st->standbild;
    z.live = st->live;
  }
  video->stoppe();
  if (holer) holer->abwarten(10);
  videos_abwarten();
  return z;
}

void standbild_messung(int runden) {
  std::printf("(e) still picture: event to first picture (still or live) and to first live frame [s],\n"
              "    median (min-max) over %d GOP phases; 1920x1080 JPEG from the ONVIF double; the tick\n"
              "    paints within 40 ms after arrival; the first showing of a run is shown apart as\n"
              "    \"kalt\" (still/live), after the client's start learned the snapshot address, and as\n"
              "    \"kalt ungelernt\" for a start that did not reach the camera (it waits for the\n"
              "    relay's login before the still picture's)\n",
              runden);
  test::KameraDouble onvif(BENUTZER, PASSWORT);
  onvif.steuere({{"snapshot_groesse", "1920x1080"}});
  for (int abstand : {10, 25, 50}) {
    RtspDouble k(abstand, {});
    onvif.steuere({{"stream_uri", "rtsp://127.0.0.1:" + std::to_string(k.port) + "/stream"}});
    tarnello::Kamera kam;
    kam.id = "bank";
    kam.name = "Bank";
    kam.ip = "127.0.0.1";
    kam.port = onvif.port;
    kam.pfad = "/onvif/device_service";
    kam.benutzer = BENUTZER;
    kam.stream_uri = "rtsp://127.0.0.1:" + std::to_string(k.port) + "/stream";
    const double gop_s = abstand / 25.0;
    Taktgeber takt(k.url(), gop_s);
    for (double verzoegerung : {0.0, 0.15, 0.4}) {
      onvif.steuere({{"snapshot_verzoegerung", verzoegerung}});
      // a new run for each setting: the address is learned anew, the first showing is cold
      register_leeren();
      anmeldelage_leeren();
      Zeigung ungelernt;
      {
        Standbildholer erster(kam, PASSWORT);
        takt.warte_auf_phase(0);
        ungelernt = zeigung(k.url(), &erster);
      }
      register_leeren();
      anmeldelage_leeren();
      Standbildholer holer(kam, PASSWORT);
      // as the client does at its start, long before the first event
      holer.lerne_adresse();
      holer.abwarten(10);
      takt.warte_auf_phase(0);
      const Zeigung kalt = zeigung(k.url(), &holer);
      std::vector<double> boden_s, erst_s, live_s, ueber_schnapp, ohne_s;
      for (int r = 0; r < runden; ++r) {
        const double phase = static_cast<double>(r) / runden;
        {
          takt.warte_auf_phase(phase);
          auto v = Vermittler::aus_url(k.url());
          boden_s.push_back(boden(v->lokale_url()));
          v->schliesse();
        }
        // the same showing without still picture: what the live frame took before
        takt.warte_auf_phase(phase);
        ohne_s.push_back(zeigung(k.url(), nullptr).live);
        takt.warte_auf_phase(phase);
        const Zeigung z = zeigung(k.url(), &holer);
        const double erstes = z.standbild >= 0 && (z.live < 0 || z.standbild < z.live) ? z.standbild : z.live;
        erst_s.push_back(erstes);
        live_s.push_back(z.live);
        ueber_schnapp.push_back(erstes < 0 ? -1 : erstes - verzoegerung);
      }
      std::vector<double> live_ueber, ohne_ueber;
      for (std::size_t r = 0; r < live_s.size(); ++r) {
        live_ueber.push_back(live_s[r] < 0 || boden_s[r] < 0 ? -1 : live_s[r] - boden_s[r]);
        ohne_ueber.push_back(ohne_s[r] < 0 || boden_s[r] < 0 ? -1 : ohne_s[r] - boden_s[r]);
      }
      std::printf("  GOP %2d snapshot %3.0f ms  floor %-18s first picture %-18s (-snapshot %s)  live %-18s "
                  "(-floor %s)  without still: live -floor %s  kalt %.3f/%.3f  kalt ungelernt %.3f/%.3f\n",
                  abstand, verzoegerung * 1000, bereich(boden_s, "%.3f").c_str(), bereich(erst_s, "%.3f").c_str(),
                  bereich(ueber_schnapp, "%.3f").c_str(), bereich(live_s, "%.3f").c_str(),
                  bereich(live_ueber, "%.3f").c_str(), bereich(ohne_ueber, "%.3f").c_str(), kalt.standbild, kalt.live,
                  ungelernt.standbild, ungelernt.live);
      std::fflush(stdout);
    }
  }
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int runden = argc > 1 ? std::atoi(argv[1]) : 5;
  const double sekunden = argc > 2 ? std::atof(argv[2]) : 3.0;
  const auto alle = varianten();
  const bool nur_c = argc > 3 && std::string(argv[3]) == "c";
  if (argc > 3 && std::string(argv[3]) == "s") {
    standbild_messung(runden);
    return 0;
  }

  if (!nur_c)
    std::printf("(a) live camera double 1080p25, frames %dx%d, %d rounds (GOP phases 0/%d..%d/%d), CPU over %.0f s\n"
                "    from 1 s after the first frame; first frame [s] and CPU [%% of a core]: median (min-max); frames/s median\n",
                BREITE, HOEHE, runden, runden, runden - 1, runden, sekunden);
  std::vector<double> produkt_cpu_25;
  double ffplay_25 = -1;
  std::vector<int> abstaende = {10, 25, 50};
  if (nur_c) abstaende.clear();
  if (argc > 3 && !nur_c) {  // e.g. "25" or "10,50": only these intervals, only (a) and (b)
    abstaende.clear();
    for (const char* p = argv[3]; *p;) {
      abstaende.push_back(std::atoi(p));
      p += std::strcspn(p, ",");
      if (*p) ++p;
    }
  }
  for (int abstand : abstaende) {
    RtspDouble k(abstand, {});
    const double gop_s = abstand / 25.0;
    Taktgeber takt(k.url(), gop_s);
    std::vector<double> boden_s, start_s;
    std::vector<std::vector<double>> erst(alle.size()), cpu(alle.size()), fps(alle.size());
    for (int r = 0; r < runden; ++r) {
      const double phase = static_cast<double>(r) / runden;
      {
        takt.warte_auf_phase(phase);
        auto v = Vermittler::aus_url(k.url());
        boden_s.push_back(boden(v->lokale_url()));
        v->schliesse();
      }
      // what ffmpeg costs before any network: process start and filter set-up
      // on a local source with the product's output side
      {
        auto a = standard_befehl("X", BREITE, HOEHE);
        auto i = std::find(a.begin(), a.end(), "-i");
        a.erase(std::find(a.begin(), a.end(), "-rtsp_transport"), i + 2);
        a.insert(a.begin() + 3, {"-re", "-f", "lavfi", "-i", "nullsrc=s=1920x1080:r=25,format=yuv420p"});
        start_s.push_back(lauf(a, 0.1).erstes_bild);
      }
      for (std::size_t i = 0; i < alle.size(); ++i) {
        takt.warte_auf_phase(phase);
        auto v = Vermittler::aus_url(k.url());
        Messung m = lauf(alle[i].befehl(v->lokale_url()), sekunden);
        v->schliesse();
        erst[i].push_back(m.erstes_bild);
        cpu[i].push_back(m.cpu < 0 ? -1 : m.cpu * 100);
        fps[i].push_back(m.erstes_bild < 0 ? -1 : m.bilder_s);
      }
    }
    std::printf("  GOP %2d (%.1f s)  floor (connect to key frame complete)  %s\n", abstand, gop_s,
                bereich(boden_s).c_str());
    std::printf("    %-32s first %s\n", "ffmpeg start alone (no network)", bereich(start_s).c_str());
    // above the floor: each run against the floor of its own round (same phase)
    auto ueber = [&](const std::vector<double>& v) {
      std::vector<double> d;
      for (std::size_t r = 0; r < v.size(); ++r)
        d.push_back(v[r] < 0 || boden_s[r] < 0 ? -1 : v[r] - boden_s[r]);
      return median(d);
    };
    for (std::size_t i = 0; i < alle.size(); ++i)
      std::printf("    %-32s first %-20s +floor %5.2f  CPU %-20s fps %.1f\n", alle[i].name.c_str(),
                  bereich(erst[i]).c_str(), ueber(erst[i]), bereich(cpu[i], "%.1f").c_str(), median(fps[i]));
    if (abstand == 25) {
      produkt_cpu_25 = cpu[0];
      auto v = Vermittler::aus_url(k.url());
      ffplay_25 = ffplay_cpu(v->lokale_url(), sekunden + 2) * 100;
      v->schliesse();
      std::printf("    (b) ffplay showing the same stream at %dx%d: CPU %.1f %%; product's ffmpeg %.1f %% = %.2f x ffplay\n",
                  BREITE, HOEHE, ffplay_25, median(produkt_cpu_25), median(produkt_cpu_25) / ffplay_25);
    }
    std::fflush(stdout);
  }

  if (argc > 3 && !nur_c) return 0;
  std::printf("(c) awkward cameras, GOP 25, %d rounds: first frame [s], fps (must stay 25: no flood, no loss)\n",
              runden);
  const std::vector<std::pair<std::string, std::vector<std::string>>> kameras = {
      {"audio track", {"--ton"}},
      {"SDP without parameter sets", {"--ohne-parametersaetze"}},
      {"key frame on PLAY", {"--schluessel-bei-play"}},
  };
  // the product, the former list, and the short probe without passthrough
  // (floods the pipe with repeated frames when the frame rate stays unknown)
  std::vector<Variante> pruef = {alle[0], alle[1],
                                 {"probesize 32 without passthrough", [](const std::string& u) {
                                    return liste(u, KLEIN, {"-vf", "scale=" + GROESSE, "-pix_fmt", "rgb24"});
                                  }}};
  for (const auto& [name, schalter] : kameras) {
    RtspDouble k(25, schalter);
    Taktgeber takt(k.url(), 1.0);
    std::vector<double> boden_s;
    std::vector<std::vector<double>> erst(pruef.size()), fps(pruef.size());
    for (int r = 0; r < runden; ++r) {
      const double phase = static_cast<double>(r) / runden;
      {
        takt.warte_auf_phase(phase);
        auto v = Vermittler::aus_url(k.url());
        boden_s.push_back(boden(v->lokale_url()));
        v->schliesse();
      }
      for (std::size_t i = 0; i < pruef.size(); ++i) {
        takt.warte_auf_phase(phase);
        auto v = Vermittler::aus_url(k.url());
        Messung m = lauf(pruef[i].befehl(v->lokale_url()), 2.0);
        v->schliesse();
        erst[i].push_back(m.erstes_bild);
        fps[i].push_back(m.erstes_bild < 0 ? -1 : m.bilder_s);
      }
    }
    std::printf("  %-28s floor %s\n", name.c_str(), bereich(boden_s).c_str());
    for (std::size_t i = 0; i < pruef.size(); ++i)
      std::printf("    %-32s first %-20s fps %s\n", pruef[i].name.c_str(), bereich(erst[i]).c_str(),
                  bereich(fps[i], "%.1f").c_str());
    std::fflush(stdout);
  }

  if (nur_c) return 0;
  std::printf("(d) picture quality: PSNR [dB] against lanczos with full chroma; 5 s of the stream (ball on\n"
              "    black: mostly flat) and 2 s of a detailed 1080p 4:2:0 test picture (testsrc2)\n");
  {
    RtspDouble k(25, {});
    auto v = Vermittler::aus_url(k.url());
    char vorlage[] = "/tmp/video-bench-XXXXXX";
    if (!mkdtemp(vorlage)) return 1;
    const std::string aufnahme = std::string(vorlage) + "/aufnahme.mkv";
    Kindprozess rec = detail::spawne({ffmpeg_programm(), "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                      v->lokale_url(), "-an", "-c", "copy", "-t", "5", "-y", aufnahme});
    std::thread leere([fd = rec.fehler] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
    });
    waitpid(rec.pid, nullptr, 0);
    leere.join();
    ::close(rec.aus);
    ::close(rec.fehler);
    v->schliesse();
    for (const std::string& kette : {"scale=" + GROESSE, AREA, YUV444, "scale=" + GROESSE + ":flags=area",
                                     "scale=" + GROESSE + ":flags=fast_bilinear"})
      std::printf("    %-42s stream %.1f  testsrc2 %.1f\n", kette.c_str(), psnr({"-i", aufnahme}, kette),
                  psnr({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=2,format=yuv420p"}, kette));
    std::filesystem::remove_all(vorlage);
  }
  standbild_messung(runden);
  return 0;
}
