#include "core/basis/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/basis/faden.h"
#include "core/basis/ascii.h"
#include "core/basis/ipv4.h"
#include "core/system/netz.h"
#include "core/system/zeit.h"

namespace tarnello::http {

namespace {

// Request line and headers together; browsers send a few hundred bytes, a
// large cookie set for the host a few kilobytes.
constexpr std::size_t MAX_KOPF = 32 * 1024;
constexpr std::size_t BLOCK = 4096;
// After an answer the connection is closed for writing and what the client
// still sends is read and dropped for a moment: closing with unread bytes
// would reset the connection and could destroy the answer at the client.
constexpr double NACHLAUF_S = 2.0;
constexpr std::size_t NACHLAUF_MAX = 64 * 1024;
constexpr double ANNAHME_PAUSE_S = 0.1;
// How long, after the stop, a running event stream may still write its
// closing events (real seconds).
constexpr double ENDE_FRIST_S = 2.0;


const char* grund(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

bool ist_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of the list, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ist_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ist_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Header values: visible bytes, blanks, tabs and bytes above 0x7f.
bool wert_zulaessig(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string_view trimme(std::string_view s) {
  auto leer = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return s;
}

// The body length the frame reads (see inhaltslaenge): none without
// Content-Length; absent when the rule refuses it.
std::optional<std::size_t> rumpf_laenge(const Anfrage& a) {
  const Inhaltslaenge l = inhaltslaenge(a.kopf);
  switch (l.art) {
    case Inhaltslaenge::Art::keine: return 0;
    case Inhaltslaenge::Art::zahl: return static_cast<std::size_t>(l.wert);
    case Inhaltslaenge::Art::ungueltig: break;
  }
  return std::nullopt;
}

// The date of a Date line (IMF-fixdate, always in English and GMT).
std::string http_datum(std::time_t jetzt) {
  std::tm t{};
  sys::weltzeit(jetzt, t);  // a clock's time always converts; the tables' indices stay in range
  static constexpr const char* TAGE[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONATE[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", TAGE[t.tm_wday % 7], t.tm_mday,
                MONATE[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Builds the whole head, or nothing when the status does not have three digits or a field holds a
// forbidden byte; a CR or LF in a value could otherwise start a line of its own. Without laenge
// there is no Content-Length line, and the client reads until the connection closes, as for a
// stream.
std::optional<std::string> kopf_text(const Optionen& o, int status, const std::string& typ, const Kopfzeilen& kopf,
                                     std::optional<std::size_t> laenge) {
  if (status < 100 || status > 999 || !wert_zulaessig(typ)) return std::nullopt;
  std::string t = "HTTP/1.0 " + std::to_string(status) + " " + grund(status) + "\r\n";
  if (o.server) {
    if (!wert_zulaessig(*o.server)) return std::nullopt;
    t += "Server: " + *o.server + "\r\n";
    t += "Date: " + http_datum(std::time(nullptr)) + "\r\n";
  }
  t += "Content-Type: " + typ + "\r\n";
  for (const auto& [name, wert] : kopf) {
    if (!ist_token(name) || !wert_zulaessig(wert)) return std::nullopt;
    t += name + ": " + wert + "\r\n";
  }
  if (laenge) t += "Content-Length: " + std::to_string(*laenge) + "\r\n";
  t += "Connection: close\r\n\r\n";
  return t;
}

// Outcome of a wait. A failing poll is reported as stopp too, so that the caller gives up instead
// of spinning.
enum class Warten { bereit, frist, stopp };

// One open connection. The socket is the connection thread's; another
// thread only shuts it down (to displace it), and only under the server's
// lock while im_kopf holds, which the thread clears under that lock before
// it closes the socket.
struct Verbindung {
  sys::Socket socket;
  std::string adresse;
  bool im_kopf = true;     // still sending its head: may be displaced
  bool verdraengt = false;  // its place went to a newer connection
};

}  // namespace

struct Server::Impl {
  Optionen opt;
  Behandler behandler;
  sys::Socket lausch;
  sys::Wecker stopp;  // woken once the server stops
  int port = 0;
  std::atomic<bool> stoppt{false};
  std::atomic<double> stopp_ab{0.0};  // monotonic time of the stop
  std::thread annahme;

  std::mutex stopp_m;  // one stoppe() at a time
  bool gestoppt = false;

  std::mutex m;  // guards the places and the connection threads
  unsigned offen = 0;
  std::map<std::string, unsigned> pro_adresse;
  std::map<std::uint64_t, std::thread> faeden;
  std::map<std::uint64_t, std::shared_ptr<Verbindung>> offene;  // by age: ids only grow
  // Ids of threads that are done but for returning, so joining them takes only a moment.
  std::vector<std::uint64_t> fertig;
  std::uint64_t naechste = 0;

  // Real seconds left of the closing time after the stop.
  double ende_rest() const { return stopp_ab.load() + ENDE_FRIST_S - monoton_jetzt(); }

  // Waits until fd is ready for `ereignis`, the clock reaches `bis` or the
  // server stops. Readiness includes an error or hang-up: the following
  // read or write tells. nach_stopp: a stop only shortens the wait to the
  // closing time (an event stream's last events).
  Warten warte(const sys::Socket& s, bool schreiben, double bis, bool nach_stopp = false) {
    while (true) {
      const bool gestoppt = stoppt.load();
      if (gestoppt && !nach_stopp) return Warten::stopp;
      double rest_real = 3600.0;
      if (gestoppt) {
        rest_real = ende_rest();
        if (rest_real <= 0) return Warten::frist;
      }
      const double jetzt = opt.uhr();
      if (jetzt >= bis) return Warten::frist;
      double rest = std::min(bis - jetzt, rest_real);
      if (opt.pruef_takt_s > 0) rest = std::min(rest, opt.pruef_takt_s);
      sys::Posten p[2] = {sys::Posten(s, !schreiben, schreiben), sys::Posten(stopp)};
      // Once stopped the alarm stays set: wait on the socket alone.
      const sys::Ergebnis<int> r = sys::warte(std::span(p, gestoppt ? 1 : 2), std::max(rest, 0.001));
      if (!r && r.fehler->art != sys::Fehlerart::unterbrochen) return Warten::stopp;
      if (!r || r.wert == 0) continue;
      if (p[0].bereit()) return Warten::bereit;
      if (!gestoppt && p[1].bereit() && !nach_stopp) return Warten::stopp;
    }
  }

  // Reads what is there, at most `max` bytes, waiting within the overall
  // deadline `frist` and the inactivity limit since `letzte`. Absent: give
  // the connection up (deadline, limit, end of input, error, stop).
  std::optional<std::size_t> lies(const sys::Socket& s, char* ziel, std::size_t max, double frist,
                                  double& letzte) {
    while (true) {
      const double jetzt = opt.uhr();
      if (jetzt >= frist) return std::nullopt;
      const sys::Ergebnis<std::size_t> n = s.empfange(ziel, max);
      if (n && n.wert > 0) {
        // The clock again: a piece that came in after the deadline, while
        // this thread was between its look at the clock and the read, is
        // not taken.
        const double nach = opt.uhr();
        if (nach >= frist) return std::nullopt;
        letzte = nach;
        return n.wert;
      }
      if (n) return std::nullopt;
      if (n.fehler->art == sys::Fehlerart::unterbrochen) continue;
      if (n.fehler->art != sys::Fehlerart::blockiert) return std::nullopt;
      if (warte(s, false, std::min(frist, letzte + opt.timeout_s)) != Warten::bereit)
        return std::nullopt;
    }
  }

  bool schreibe(const sys::Socket& s, std::string_view daten, bool nach_stopp = false) {
    double letzte = opt.uhr();
    while (!daten.empty()) {
      const sys::Ergebnis<std::size_t> n = s.sende(daten.data(), daten.size());
      if (n && n.wert > 0) {
        daten.remove_prefix(n.wert);
        if (!daten.empty()) letzte = opt.uhr();
        continue;
      }
      if (!n && n.fehler->art == sys::Fehlerart::unterbrochen) continue;
      if (!n && n.fehler->art == sys::Fehlerart::blockiert) {
        if (warte(s, true, letzte + opt.timeout_s, nach_stopp) != Warten::bereit) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // The client has closed its side: a write still succeeds once after that,
  // so only this tells a stream that its last piece reached nobody. A client
  // of a stream sends nothing after its request; what it sends is dropped.
  bool gegangen(const sys::Socket& s) {
    char block[BLOCK];
    while (true) {
      const sys::Ergebnis<std::size_t> n = s.empfange(block, sizeof block);
      if (n && n.wert == 0) return true;
      if (n) return false;
      if (n.fehler->art == sys::Fehlerart::unterbrochen) continue;
      return n.fehler->art != sys::Fehlerart::blockiert;
    }
  }

  enum class Kopf { da, zu_gross, abbruch };

  // Reads up to the end of the head into `puffer`; `ende` is where the body
  // begins. The head must be complete by `beginn` + its deadline, however
  // steadily its bytes come.
  Kopf lies_kopf(const sys::Socket& fd, double beginn, std::string& puffer, std::size_t& ende) {
    const double frist = beginn + opt.kopf_frist_s;
    double letzte = beginn;
    char block[BLOCK];
    while (true) {
      const std::size_t ab = puffer.size() < 2 ? 0 : puffer.size() - 2;
      const std::optional<std::size_t> n = lies(fd, block, sizeof block, frist, letzte);
      if (!n) return Kopf::abbruch;
      puffer.append(block, *n);
      if (const auto e = detail::kopf_ende(puffer, ab)) {
        if (*e > MAX_KOPF) return Kopf::zu_gross;
        ende = *e;
        return Kopf::da;
      }
      if (puffer.size() > MAX_KOPF) return Kopf::zu_gross;
    }
  }

  // `laenge` bytes, starting with what came with the head; absent when they
  // do not come complete within the body deadline from `t_kopf`.
  std::optional<std::string> lies_rumpf(const sys::Socket& fd, std::string_view vorrat, std::size_t laenge,
                                        double t_kopf) {
    const double frist = t_kopf + opt.rumpf_frist_s;
    double letzte = t_kopf;
    std::string rumpf(vorrat.substr(0, laenge));
    char block[BLOCK];
    while (rumpf.size() < laenge) {
      const std::optional<std::size_t> n =
          lies(fd, block, std::min(sizeof block, laenge - rumpf.size()), frist, letzte);
      if (!n) return std::nullopt;
      rumpf.append(block, *n);
    }
    return rumpf;
  }

  bool sende_antwort(const sys::Socket& fd, const Anfrage& a, const Antwort& antwort) {
    std::optional<std::string> kopf =
        kopf_text(opt, antwort.status, antwort.typ, antwort.kopf, antwort.inhalt.size());
    if (!kopf) {
      log::warnung(opt.logger, "Antwort mit unzulaessiger Kopfzeile verworfen");
      const Antwort ersatz = text_antwort(500, "interner Fehler");
      kopf = kopf_text(opt, ersatz.status, ersatz.typ, ersatz.kopf, ersatz.inhalt.size());
      return schreibe(fd, *kopf) && (a.methode == "HEAD" || schreibe(fd, ersatz.inhalt));
    }
    // A HEAD request gets the head alone.
    if (a.methode == "HEAD") return schreibe(fd, *kopf);
    return schreibe(fd, *kopf + antwort.inhalt);
  }

  bool sende_strom(const sys::Socket& fd, const Anfrage& a, Strom& s) {
    const std::optional<std::string> kopf = s.quelle ? kopf_text(opt, s.status, s.typ, s.kopf, std::nullopt)
                                                     : std::nullopt;
    if (!kopf) {
      if (s.quelle) log::warnung(opt.logger, "Antwort mit unzulaessiger Kopfzeile verworfen");
      return sende_antwort(fd, a, text_antwort(500, "interner Fehler"));
    }
    if (!schreibe(fd, *kopf)) return true;
    if (a.methode == "HEAD") return true;
    try {
      // Every event is written as soon as the source returns it. At the
      // stop the source is told and written on for the closing time, so
      // that its end marker is not lost.
      bool endet = false;
      while (true) {
        double warte_s = 0.25;
        if (!endet && stoppt.load()) {
          if (!s.beim_stopp) break;
          endet = true;
          s.beim_stopp();
        }
        if (endet) {
          const double rest = ende_rest();
          if (rest <= 0) break;
          warte_s = std::min(warte_s, rest);
        }
        std::optional<std::string> teil = s.quelle(warte_s);
        if (!teil) break;
        if (!teil->empty() && (!schreibe(fd, *teil, true) || gegangen(fd))) break;
      }
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, opt.logger, "Ereignisstrom abgebrochen");
    }
    return true;
  }

  bool sende(const sys::Socket& fd, const Anfrage& a, Ergebnis&& e) {
    if (auto* antwort = std::get_if<Antwort>(&e)) return sende_antwort(fd, a, *antwort);
    return sende_strom(fd, a, std::get<Strom>(e));
  }

  // The frame's own answer with that status.
  Antwort eigene(int status) {
    if (opt.eigene_antwort) return opt.eigene_antwort(status);
    switch (status) {
      case 431: return text_antwort(431, "Anfragekopf zu gross");
      case 505: return text_antwort(505, "HTTP-Version nicht unterstuetzt");
      default: return text_antwort(status, "ungueltige Anfrage");
    }
  }

  // The head is in: from now on the connection is not displaced. False
  // when it was displaced already.
  bool kopf_fertig(Verbindung& v) {
    std::lock_guard<std::mutex> g(m);
    if (v.verdraengt) return false;
    v.im_kopf = false;
    return true;
  }

  // One request on one connection; true when an answer was written (or
  // begun), false when the connection is to be closed unanswered.
  bool bediene_anfrage(Verbindung& v, double beginn) {
    const sys::Socket& fd = v.socket;
    std::string puffer;
    std::size_t ende = 0;
    Anfrage a;
    a.adresse = v.adresse;
    switch (lies_kopf(fd, beginn, puffer, ende)) {
      case Kopf::abbruch:
        return false;
      case Kopf::zu_gross:
        if (!kopf_fertig(v)) return false;
        return sende_antwort(fd, a, eigene(431));
      case Kopf::da:
        if (!kopf_fertig(v)) return false;
        break;
    }
    // The body deadline counts from here, before the handler runs.
    const double t_kopf = opt.uhr();
    if (const int status = detail::zerlege_kopf(std::string_view(puffer).substr(0, ende), a)) {
      a.methode.clear();
      return sende_antwort(fd, a, eigene(status));
    }
    // Two Host lines: which one names the server would depend on the reader.
    if (a.anzahl("Host") > 1) return sende_antwort(fd, a, eigene(400));
    std::optional<Ergebnis> ergebnis;
    try {
      Schritt s = behandler(a);
      if (s.sofort) {
        ergebnis = std::move(*s.sofort);
      } else if (!s.nach_rumpf) {
        ergebnis = text_antwort(500, "interner Fehler");
      } else {
        std::optional<std::string> rumpf;
        const std::optional<std::size_t> laenge = rumpf_laenge(a);
        if (laenge) {
          // Longer than the handler allows: it was not meant to get this far.
          if (*laenge > s.max_rumpf) return false;
          rumpf = lies_rumpf(fd, std::string_view(puffer).substr(ende), *laenge, t_kopf);
        }
        if (!laenge && !s.bei_abbruch) {
          // The handler let through a length the frame cannot read: still
          // an answer rather than a silent close.
          ergebnis = eigene(400);
        } else if (rumpf) {
          ergebnis = s.nach_rumpf(std::move(*rumpf));
        } else if (s.bei_abbruch) {
          ergebnis = std::move(*s.bei_abbruch);
        } else {
          return false;
        }
      }
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, opt.logger, "Anfrage nicht verarbeitbar");
      ergebnis = text_antwort(500, "interner Fehler");
    }
    return sende(fd, a, std::move(*ergebnis));
  }

  void schliesse(Verbindung& v, bool beantwortet) {
    {
      // No displacing from here on: the socket is closed below.
      std::lock_guard<std::mutex> g(m);
      v.im_kopf = false;
    }
    sys::Socket& fd = v.socket;
    if (beantwortet && fd.beende(sys::Richtung::schreiben)) {
      const double ende = monoton_jetzt() + NACHLAUF_S;
      std::size_t gelesen = 0;
      char block[BLOCK];
      while (gelesen < NACHLAUF_MAX && !stoppt.load()) {
        const double rest = ende - monoton_jetzt();
        if (rest <= 0) break;
        sys::Posten p[2] = {sys::Posten(fd, true), sys::Posten(stopp)};
        const sys::Ergebnis<int> r = sys::warte(p, rest);
        if (!r && r.fehler->art == sys::Fehlerart::unterbrochen) continue;
        if (!r || r.wert == 0 || p[1].bereit()) break;
        const sys::Ergebnis<std::size_t> n = fd.empfange(block, sizeof block);
        if (n && n.wert > 0) {
          gelesen += n.wert;
        } else if (n || (n.fehler->art != sys::Fehlerart::blockiert &&
                         n.fehler->art != sys::Fehlerart::unterbrochen)) {
          break;
        }
      }
    }
    fd.schliesse();
  }

  void bediene(Verbindung& v, double beginn) {
    bool beantwortet = false;
    try {
      setze_fadenname(opt.name + "-verb");
      beantwortet = bediene_anfrage(v, beginn);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, opt.logger, "Verbindung abgebrochen");
    }
    schliesse(v, beantwortet);
  }

  // The caller must hold m. An address whose count falls to 0 is erased, so that the map holds
  // only addresses with open connections.
  void gib_frei(const std::string& adresse) {
    --offen;
    const auto it = pro_adresse.find(adresse);
    if (it != pro_adresse.end() && --it->second == 0) pro_adresse.erase(it);
  }

  // Joins the connection threads that have ended (all of them: every one).
  void raeume_auf(bool alle) {
    // The threads are moved out under the lock but joined after it: an ending thread takes m for
    // its last steps, so joining while holding m would deadlock.
    std::vector<std::thread> weg;
    {
      std::lock_guard<std::mutex> g(m);
      if (alle) {
        for (auto& [id, t] : faeden) weg.push_back(std::move(t));
        faeden.clear();
      } else {
        for (std::uint64_t id : fertig) {
          const auto it = faeden.find(id);
          if (it == faeden.end()) continue;
          weg.push_back(std::move(it->second));
          faeden.erase(it);
        }
      }
      fertig.clear();
    }
    for (std::thread& t : weg) t.join();
  }

  // Frees the place of the oldest connection still sending its head and
  // shuts its socket, which ends its thread's wait at once; false when
  // every connection is past its head. Under m.
  bool verdraenge_aeltesten() {
    for (auto& [id, v] : offene) {
      if (!v->im_kopf || v->verdraengt) continue;
      v->verdraengt = true;
      (void)v->socket.beende(sys::Richtung::beide);
      gib_frei(v->adresse);
      return true;
    }
    return false;
  }

  void nimm_an(sys::Socket fd, const std::string& adresse) {
    std::lock_guard<std::mutex> g(m);
    const auto zaehler = pro_adresse.find(adresse);
    const bool adresse_voll = zaehler != pro_adresse.end() && zaehler->second >= opt.max_pro_adresse;
    if (adresse_voll || (offen >= opt.max_verbindungen && !verdraenge_aeltesten()))
      return;  // no place: closed at once, nothing read or answered
    ++offen;
    ++pro_adresse[adresse];
    auto v = std::make_shared<Verbindung>();
    v->socket = std::move(fd);
    v->adresse = adresse;
    // The head deadline runs from here.
    const double beginn = opt.uhr();
    const std::uint64_t id = naechste++;
    offene.emplace(id, v);
    try {
      faeden.emplace(id, std::thread([this, v, beginn, id] {
                       bediene(*v, beginn);
                       std::lock_guard<std::mutex> l(m);
                       if (!v->verdraengt) gib_frei(v->adresse);
                       offene.erase(id);
                       fertig.push_back(id);
                     }));
    } catch (...) {
      offene.erase(id);
      gib_frei(adresse);  // the socket closes with v
      log::verschluckt(log::Stufe::warnung, opt.logger, "Verbindung nicht bedienbar");
    }
  }

  void annehmen() {
    try {
      setze_fadenname(opt.name);
    } catch (...) {
    }
    int gemeldet = 0;  // the last accept error logged, so that a burst gives one line
    while (!stoppt.load()) {
      raeume_auf(false);
      sys::Posten p[2] = {sys::Posten(lausch, true), sys::Posten(stopp)};
      const sys::Ergebnis<int> r = sys::warte(p, std::numeric_limits<double>::infinity());
      if (!r && r.fehler->art != sys::Fehlerart::unterbrochen) {
        sys::warte(std::span(&p[1], 1), ANNAHME_PAUSE_S);
        continue;
      }
      if (!r || r.wert == 0) continue;
      if (p[1].bereit()) break;
      // Non-blocking, so that a slow client cannot hold its thread in a
      // read or write beyond the frame's deadlines.
      sys::Ergebnis<sys::Angenommen> neu = lausch.nimm_an(sys::Modus::nicht_blockierend);
      if (!neu) {
        const sys::Netzfehler& e = *neu.fehler;
        // A connection given up before it was taken, or a signal.
        if (e.art == sys::Fehlerart::unterbrochen || e.art == sys::Fehlerart::blockiert ||
            e.art == sys::Fehlerart::abgebrochen)
          continue;
        // Out of descriptors or memory: try again after a short pause.
        if (e.code != gemeldet) {
          try {
            log::warnung(opt.logger, "Verbindung nicht annehmbar: " + e.name());
          } catch (...) {
          }
        }
        gemeldet = e.code;
        sys::Posten s(stopp);
        sys::warte(std::span(&s, 1), ANNAHME_PAUSE_S);
        continue;
      }
      gemeldet = 0;
      try {
        nimm_an(std::move(neu.wert.socket), sys::adresse_text(neu.wert.von));
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, opt.logger, "Verbindung nicht bedienbar");
      }
    }
  }
};

namespace detail {

// Finds a line feed followed by an empty line, ended by LF or CRLF, and returns the index just
// behind it. In "A\r\n\r\n" the first line feed is at 2, and 2 + 3 gives 5, the full length.
std::optional<std::size_t> kopf_ende(std::string_view p, std::size_t ab) {
  for (std::size_t i = p.find('\n', ab); i != std::string_view::npos; i = p.find('\n', i + 1)) {
    if (i + 1 < p.size() && p[i + 1] == '\n') return i + 2;
    if (i + 2 < p.size() && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// Returns 0, or the status to answer with. The request line is stored only once it is valid as a
// whole, but a bad header line after it leaves the Anfrage partly filled.
int zerlege_kopf(std::string_view kopf, Anfrage& a) {
  std::vector<std::string_view> zeilen;
  // The lines are views into the caller's buffer; what is kept is copied into strings further
  // down.
  while (!kopf.empty()) {
    const auto p = kopf.find('\n');
    std::string_view z = kopf.substr(0, p);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    zeilen.push_back(z);
    if (p == std::string_view::npos) break;
    kopf.remove_prefix(p + 1);
  }
  std::size_t i = 0;
  while (i < zeilen.size() && zeilen[i].empty()) ++i;
  if (i == zeilen.size()) return 400;
  const std::string_view erste = zeilen[i++];
  const auto l1 = erste.find(' ');
  const auto l2 = l1 == std::string_view::npos ? l1 : erste.find(' ', l1 + 1);
  // Exactly two blanks are allowed. "GET / HTTP/1.1" has them at 3 and 5, which leaves the one
  // character at 4 as the target.
  if (l2 == std::string_view::npos || erste.find(' ', l2 + 1) != std::string_view::npos) return 400;
  const std::string_view methode = erste.substr(0, l1);
  const std::string_view ziel = erste.substr(l1 + 1, l2 - l1 - 1);
  const std::string_view version = erste.substr(l2 + 1);
  if (!ist_token(methode) || ziel.empty()) return 400;
  for (char c : ziel) {
    // Compared as unsigned, so that bytes above 0x7f are not taken for negative values and
    // refused.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  // Only the first digit counts: HTTP/1.7 passes, while the well-formed HTTP/2.0 gets 505 instead
  // of 400.
  if (version[5] != '1') return 505;
  a.methode = std::string(methode);
  a.ziel = std::string(ziel);
  a.version = std::string(version);
  for (; i < zeilen.size(); ++i) {
    const std::string_view z = zeilen[i];
    if (z.empty()) break;  // the end of the head
    // Such a line would continue the header before it in the old folded form; it is refused rather
    // than joined.
    if (z.front() == ' ' || z.front() == '\t') return 400;
    const auto doppelpunkt = z.find(':');
    if (doppelpunkt == std::string_view::npos) return 400;
    const std::string_view name = z.substr(0, doppelpunkt);
    const std::string_view wert = trimme(z.substr(doppelpunkt + 1));
    // The token test also refuses an empty name and a blank between the name and the colon.
    if (!ist_token(name) || !wert_zulaessig(wert)) return 400;
    a.kopf.emplace_back(std::string(name), std::string(wert));
  }
  return 0;
}

}  // namespace detail

// With sofort set, the server sends this result without reading a body.
Schritt Schritt::antworte(Ergebnis e) {
  Schritt s;
  s.sofort = std::move(e);
  return s;
}

// The server calls danach with the complete body. A body longer than max closes the connection
// unanswered, even when bei_abbruch is given.
Schritt Schritt::lies_rumpf(std::size_t max, std::function<Ergebnis(std::string)> danach,
                            std::optional<Antwort> bei_abbruch) {
  Schritt s;
  s.max_rumpf = max;
  s.nach_rumpf = std::move(danach);
  s.bei_abbruch = std::move(bei_abbruch);
  return s;
}

std::string_view Anfrage::pfad() const {
  std::string_view z = ziel;
  // Without a '?' find returns npos and substr takes the whole target. The view points into ziel
  // and must not outlive it.
  return z.substr(0, z.find('?'));
}

// Gives the first match; where a repeated header matters, as in rumpf_laenge, anzahl has to be
// asked first.
std::optional<std::string> Anfrage::wert(std::string_view name) const {
  for (const auto& [k, w] : kopf)
    if (ascii::gleich_ohne_fall(k, name)) return w;
  return std::nullopt;
}

std::size_t Anfrage::anzahl(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, w] : kopf)
    if (ascii::gleich_ohne_fall(k, name)) ++n;
  return n;
}

std::optional<std::uint64_t> laengenwert(std::string_view w, std::uint64_t grenze) {
  grenze = std::min<std::uint64_t>(grenze, 1'000'000'000'000'000'000ULL);  // n * 10 stays in range
  w = trimme(w);
  if (w.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), grenze + 1);
  }
  return n;
}

Inhaltslaenge inhaltslaenge(const Kopfzeilen& kopf, std::uint64_t grenze) {
  Inhaltslaenge l;
  for (const auto& [name, wert] : kopf) {
    if (ascii::gleich_ohne_fall(name, "Transfer-Encoding")) return {Inhaltslaenge::Art::ungueltig, 0};
    if (!ascii::gleich_ohne_fall(name, "Content-Length")) continue;
    const std::optional<std::uint64_t> n = laengenwert(wert, grenze);
    if (!n || (l.art == Inhaltslaenge::Art::zahl && l.wert != *n)) return {Inhaltslaenge::Art::ungueltig, 0};
    l = {Inhaltslaenge::Art::zahl, *n};
  }
  return l;
}

namespace {

// What the user can act on: a port that another program holds by name,
// anything else with the system's own reason.
std::string nicht_belegbar(int port, const sys::Netzfehler& f) {
  const std::string p = "Port " + std::to_string(port);
  if (f.art == sys::Fehlerart::belegt) return p + " ist bereits belegt";
  return p + " nicht belegbar (" + f.text() + ")";
}

}  // namespace

// The nosniff header keeps browsers from guessing another type from the text.
Antwort text_antwort(int status, std::string text) {
  return Antwort{status, "text/plain; charset=utf-8", std::move(text),
                 {{"X-Content-Type-Options", "nosniff"}}};
}

Server::Server(Optionen optionen, Behandler behandler) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(optionen);
  impl_->behandler = std::move(behandler);
  if (!impl_->opt.uhr) impl_->opt.uhr = monoton_jetzt;
  const Optionen& o = impl_->opt;
  if (o.port < 0 || o.port > 65535) throw ServerFehler("Port ungueltig");

  const std::optional<std::uint32_t> ip = ipv4::lies(o.adresse);
  if (!ip) throw ServerFehler("Adresse ungueltig");

  // Non-blocking, so that a connection given up before it is taken cannot
  // block the loop (close-on-exec like every socket of the system layer).
  sys::Ergebnis<sys::Socket> neu = sys::Socket::tcp(sys::Adresse::Familie::v4, sys::Modus::nicht_blockierend);
  if (!neu) throw ServerFehler("Socket nicht erstellbar");
  sys::Socket& s = neu.wert;
  (void)s.adresse_wiederverwenden();
  if (const auto r = s.binde(sys::Adresse::v4(*ip, static_cast<std::uint16_t>(o.port))); !r)
    throw ServerFehler(nicht_belegbar(o.port, *r.fehler));
  if (const auto r = s.lausche(64); !r) throw ServerFehler(nicht_belegbar(o.port, *r.fehler));
  const sys::Ergebnis<sys::Adresse> gebunden = s.lokale_adresse();
  if (!gebunden) throw ServerFehler("Port nicht lesbar");
  impl_->port = gebunden.wert.port;
  if (!impl_->stopp.gueltig()) throw ServerFehler("Server nicht startbar");
  impl_->lausch = std::move(s);
  try {
    Impl* impl = impl_.get();
    impl_->annahme = std::thread([impl] { impl->annehmen(); });
  } catch (...) {
    throw ServerFehler("Server nicht startbar");  // the sockets close with impl_
  }
}

Server::~Server() { stoppe(); }

int Server::port() const { return impl_->port; }

void Server::stoppe() {
  std::lock_guard<std::mutex> g(impl_->stopp_m);
  if (impl_->gestoppt) return;
  impl_->gestoppt = true;
  impl_->stopp_ab.store(monoton_jetzt());
  impl_->stoppt.store(true);
  impl_->stopp.wecke();  // every wait of the server at once
  impl_->annahme.join();
  impl_->lausch.schliesse();
  impl_->raeume_auf(true);  // connections see the stop at their next wait
}

}  // namespace tarnello::http
