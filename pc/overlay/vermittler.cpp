#include "overlay/vermittler.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/basis/ascii.h"
#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/kamera/zugangsparameter.h"
#include "core/system/netz.h"
#include "core/system/signale.h"
#include "core/system/verbindungseigner.h"
#include "overlay/anmeldelage.h"
#include "overlay/rtsp_adresse.h"
#include "overlay/rtsp_anmeldung.h"
#include "overlay/rtsp_leser.h"

namespace tarnello {

TARNELLO_FEHLERART(ZeitFehler, SocketFehler);
TARNELLO_FEHLERART(TlsFehler, SocketFehler);

namespace {

constexpr std::string_view LOGGER = "tarnello.vermittler";

using ascii::klein;

// The send time-out of a blocking socket shows as blockiert or zeit.
void sende_alles(const sys::Socket& s, const char* p, std::size_t n) {
  while (n > 0) {
    const sys::Ergebnis<std::size_t> r = s.sende(p, n);
    if (!r) {
      const sys::Fehlerart a = r.fehler->art;
      if (a == sys::Fehlerart::unterbrochen) continue;
      if (a == sys::Fehlerart::blockiert || a == sys::Fehlerart::zeit) throw ZeitFehler("Senden dauert zu lange");
      throw SocketFehler("Senden fehlgeschlagen");
    }
    p += r.wert;
    n -= r.wert;
  }
}

// The bytes read, 0 at the end of the stream, -1 on a failure.
long empfange(const sys::Socket& s, char* p, std::size_t n) {
  while (true) {
    const sys::Ergebnis<std::size_t> r = s.empfange(p, n);
    if (r) return static_cast<long>(r.wert);
    if (r.fehler->art != sys::Fehlerart::unterbrochen) return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------- relay

namespace {
// Declared ahead because Kern keeps pointers to sessions while Sitzung uses Kern's members.
struct Sitzung;
}

struct Vermittler::Kern : std::enable_shared_from_this<Vermittler::Kern> {
  std::string host;
  int port = 554;
  std::string benutzer;
  std::string passwort;
  std::string pfad;
  std::string kamera_pfad;  // pfad with what ffmpeg must not see, towards the camera
  std::string kamera_basis;
  double verbinde_s = VERBINDE_S;
  double sende_s = SENDE_S;
  bool tls = false;
  // Encrypted but not verified: cameras carry self-signed certificates, and
  // the point is that the login does not travel in the clear.
  std::shared_ptr<SSL_CTX> tls_kontext;

  // the relay lock: open flag, listening socket, current session, refusal
  mutable std::mutex lock;
  bool offen = false;
  bool geschlossen = false;
  sys::Socket lausch;
  int lokaler_port = 0;
  // The one session that occupies the relay; while it is set, further connections are turned away.
  // Its threads are still tracked in alle after this is cleared.
  std::shared_ptr<Sitzung> sitzung;
  // Holds the first refusal code and is not reset, which blocks new sessions and further requests
  // for the life of this relay.
  std::optional<std::string> abgelehnt;
  // Created in starte(), since it needs the local port; const, so both directions may use it
  // without a lock.
  std::shared_ptr<const Umschreiber> umschreiber;
  // sessions whose threads still have to be joined
  std::vector<std::shared_ptr<Sitzung>> alle;
  std::thread annahme;
  std::mutex schliess_lock;  // serialises schliesse() calls

  void annahme_schleife();
  void raeume_auf(bool alle_jetzt);
  void vergiss(const Sitzung* s);
  bool ist_abgelehnt() const {
    std::lock_guard<std::mutex> g(lock);
    return abgelehnt.has_value();
  }
  void ablehnen(const std::string& code) {
    std::lock_guard<std::mutex> g(lock);
    if (abgelehnt) return;
    abgelehnt = code;
    log::info(LOGGER, "Vermittler: Kamera hat die Zugangsdaten abgelehnt (" + code +
                          "), kein weiterer Versuch");
    melde_rtsp_anmeldung(host, benutzer, passwort, false);
  }
  // The still picture's ONVIF login with this password was refused in this
  // run: the camera would refuse it again and count that against a lock-out.
  // The refusal is passed on to ffmpeg as the camera's own would be.
  bool anderswo_abgelehnt() const {
    if (benutzer.empty() && passwort.empty()) return false;
    // The relay's own refusals keep the video's pause rules.
    if (anmeldelage(host, benutzer, passwort).onvif != Anmeldestand::abgelehnt) return false;
    log::info(LOGGER, "Vermittler: diese Zugangsdaten hat die Kamera in diesem Lauf schon abgelehnt");
    return true;
  }
  // The camera answered a request with the login: the still picture may use it too.
  void angenommen() {
    if (gemeldet.exchange(true)) return;
    melde_rtsp_anmeldung(host, benutzer, passwort, true);
  }
  std::atomic<bool> gemeldet{false};
};

namespace {

struct Sitzung : std::enable_shared_from_this<Sitzung> {
  Sitzung(std::shared_ptr<Vermittler::Kern> k, sys::Socket s, std::shared_ptr<const Umschreiber> u)
      : kern(std::move(k)), umschreiber(std::move(u)), lokal(std::move(s)) {}
  ~Sitzung() {
    if (hin.joinable()) hin.detach();
    if (zurueck.joinable()) zurueck.detach();
    if (ssl) SSL_free(ssl);  // before its socket closes with the members
  }

  std::shared_ptr<Vermittler::Kern> kern;
  std::shared_ptr<const Umschreiber> umschreiber;
  const sys::Socket lokal;
  // Closing must never wait for a thread blocked in send: the ended flag is
  // an atomic, and the camera socket is set once under a lock of its own that
  // no send holds, so closing shuts the sockets down at once.
  std::mutex kamera_lock;
  sys::Socket kamera;
  std::atomic<bool> beendet{false};

  std::mutex lock;        // table of open requests, login, order of sending
  // Where several locks are needed, the order is lock, sende_lock, tls_lock. Media frames and the
  // client's replies skip the first one, so they do not wait for the request table.
  std::mutex sende_lock;  // writes to the camera socket
  // With TLS both threads share one SSL object on a non-blocking socket:
  // every SSL call runs under tls_lock, waiting for the socket runs outside it.
  SSL* ssl = nullptr;
  std::mutex tls_lock;
  // Requests waiting for their answer, keyed by CSeq, oldest first. They are kept whole so that
  // one can be sent again with a login.
  std::deque<std::pair<std::string, detail::Anfrage>> offene;
  // Empty until a camera challenge has been judged; from then on requests go out with an
  // Authorization line. Guarded by lock.
  std::optional<detail::Anmeldung> anmeldung;

  std::thread hin;
  std::thread zurueck;
  std::atomic<bool> hin_fertig{false};
  std::atomic<bool> zurueck_fertig{false};

  // hin_fertig must be read first: the forward thread is the one that assigns zurueck, so
  // joinable() may be asked only once that thread has finished.
  bool fertig() const {
    if (!hin_fertig.load()) return false;
    return !zurueck.joinable() || zurueck_fertig.load();
  }

  void starte() {
    auto selbst = shared_from_this();
    hin = std::thread([selbst] {
      setze_fadenname("hin-vermittler");
      // OpenSSL writes to its socket without MSG_NOSIGNAL: a camera that
      // closed must give an error here, not a SIGPIPE for the program.
      sys::sperre_sigpipe_im_faden();
      try {
        selbst->vorwaerts();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Sitzung (hin)");
      }
      try {
        selbst->schliesse();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Sitzung (hin) schliessen");
      }
      selbst->hin_fertig.store(true);
    });
  }

  void schliesse() {
    if (beendet.exchange(true)) return;
    lokal.beende(sys::Richtung::beide);
    {
      std::lock_guard<std::mutex> g(kamera_lock);
      if (kamera.gueltig()) kamera.beende(sys::Richtung::beide);
    }
    kern->vergiss(this);
  }

  void sende_kamera(const std::string& daten) {
    std::lock_guard<std::mutex> g(sende_lock);
    if (ssl)
      tls_sende(daten.data(), daten.size());
    else
      sende_alles(kamera, daten.data(), daten.size());
  }

  // One SSL call under the TLS lock: its result and, when it failed, the reason.
  template <class F>
  std::pair<int, int> tls_ruf(F f) {
    std::lock_guard<std::mutex> g(tls_lock);
    // SSL_get_error also looks at the thread's error queue, so an old entry there would falsify
    // the reason for this call.
    ERR_clear_error();
    int r = f();
    return {r, r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r)};
  }

  // Waits for the socket as the failed SSL call asks; false when it cannot go on.
  bool tls_warte(int grund, std::chrono::steady_clock::time_point frist) {
    const bool lesen = grund == SSL_ERROR_WANT_READ;
    const bool schreiben = grund == SSL_ERROR_WANT_WRITE;
    if ((!lesen && !schreiben) || beendet.load()) return false;
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - std::chrono::steady_clock::now()).count();
    if (rest <= 0) return false;
    sys::Posten p(kamera, lesen, schreiben);
    const sys::Ergebnis<int> n = sys::warte(std::span(&p, 1), static_cast<double>(std::min<long long>(rest, 200)) / 1000.0);
    return n || n.fehler->art == sys::Fehlerart::unterbrochen;
  }

  static std::chrono::steady_clock::time_point in(double s) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  }

  // The deadline starts anew after each accepted piece, so it limits a standstill and not the
  // whole transfer. On a retry p and stueck are unchanged, and the caller's sende_lock keeps
  // another write from coming in between, as OpenSSL requires.
  void tls_sende(const char* p, std::size_t n) {
    auto frist = in(kern->sende_s);
    while (n > 0) {
      // SSL_write takes an int, so a piece is limited to 1 MiB.
      int stueck = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
      auto [r, grund] = tls_ruf([&] { return SSL_write(ssl, p, stueck); });
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
        frist = in(kern->sende_s);
        continue;
      }
      if (!tls_warte(grund, frist)) {
        if (grund == SSL_ERROR_WANT_WRITE && !beendet.load()) throw ZeitFehler("Senden dauert zu lange");
        throw TlsFehler("TLS-Senden fehlgeschlagen");
      }
    }
  }

  // Same results as empfange(): a positive count, 0 when the camera ended TLS properly, -1 for
  // anything else.
  long tls_empfange(char* p, std::size_t n) {
    int stueck = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    while (true) {
      auto [r, grund] = tls_ruf([&] { return SSL_read(ssl, p, stueck); });
      if (r > 0) return r;
      if (grund == SSL_ERROR_ZERO_RETURN) return 0;
      // reading waits as long as the camera is silent: only closing ends it
      if (!tls_warte(grund, in(3600.0))) return -1;
    }
  }

  // TLS handshake on the connected non-blocking camera socket, within the connect time.
  void tls_verbinde() {
    ssl = SSL_new(kern->tls_kontext.get());
    if (!ssl) throw TlsFehler("TLS nicht verfuegbar");
    // OpenSSL takes the system's handle as an int on every platform.
    SSL_set_fd(ssl, static_cast<int>(kamera.roh()));
    // A camera addressed by its number gets no server name.
    if (!sys::lies_adresse(kern->host)) SSL_set_tlsext_host_name(ssl, kern->host.c_str());
    auto frist = in(kern->verbinde_s);
    while (true) {
      auto [r, grund] = tls_ruf([&] { return SSL_connect(ssl); });
      if (r == 1) return;
      if (!tls_warte(grund, frist)) throw TlsFehler("TLS-Aufbau fehlgeschlagen");
    }
  }

  // With the session lock held.
  void sende_anfrage(detail::Anfrage& a) {
    // ffmpeg answers the forwarded refusal with a new attempt at once, before
    // the session is shut down: nothing more may reach the camera then. The
    // refusal is recorded under this same session lock, so the check is exact.
    if (kern->ist_abgelehnt()) throw SocketFehler("Anmeldung abgelehnt");
    // Works on a copy: a.kopf stays without Authorization, so a repeat gets one fresh line instead
    // of a second one.
    std::string kopf = a.kopf;
    if (anmeldung) {
      std::string zeile = detail::erste_zeile(kopf);
      std::size_t l1 = zeile.find(' ');
      std::string methode = zeile.substr(0, l1);
      std::string uri = "*";
      if (l1 != std::string::npos) {
        std::size_t l2 = zeile.find(' ', l1 + 1);
        uri = zeile.substr(l1 + 1, l2 == std::string::npos ? std::string::npos : l2 - l1 - 1);
      }
      std::string wert = anmeldung->kopfzeile(methode, uri);
      // The head ends with an empty line. Removing its last CRLF opens the header block again,
      // then the new line and a fresh empty line close it.
      kopf.resize(kopf.size() >= 2 ? kopf.size() - 2 : 0);
      kopf += "Authorization: " + wert + "\r\n\r\n";
      // Remembered with the request, so that judging a later 401 can tell whether it had already
      // carried a login.
      a.mit_anmeldung = true;
    } else {
      a.mit_anmeldung = false;
    }
    kopf += a.rumpf;
    sende_kamera(kopf);
  }

  // The camera connection, non-blocking; the connect is watched in short
  // steps so that closing the session ends it early.
  sys::Socket verbinde() {
    const sys::Ergebnis<std::vector<sys::Adresse>> liste =
        sys::loese_auf(kern->host, static_cast<std::uint16_t>(kern->port));
    if (!liste) throw SocketFehler("Name nicht aufloesbar");
    bool zeit = false;
    for (const sys::Adresse& a : liste.wert) {
      sys::Ergebnis<sys::Socket> s = sys::Socket::tcp(a.familie, sys::Modus::nicht_blockierend);
      if (!s) continue;
      sys::Ergebnis<> r = s.wert.verbinde(a);
      if (!r && r.fehler->art == sys::Fehlerart::blockiert) {
        auto frist = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kern->verbinde_s));
        while (!beendet.load()) {
          auto jetzt = std::chrono::steady_clock::now();
          if (jetzt >= frist) {
            zeit = true;
            break;
          }
          auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - jetzt).count();
          sys::Posten p(s.wert, false, true);
          const sys::Ergebnis<int> n =
              sys::warte(std::span(&p, 1), static_cast<double>(std::min<long long>(rest + 1, 100)) / 1000.0);
          if (!n && n.fehler->art != sys::Fehlerart::unterbrochen) break;
          if (n && n.wert > 0) {
            r = s.wert.verbindungsergebnis();
            break;
          }
        }
      }
      if (r) return std::move(s.wert);
      if (beendet.load()) break;
    }
    if (zeit) throw ZeitFehler("Zeitueberschreitung");
    throw SocketFehler("Verbindung fehlgeschlagen");
  }

  void vorwaerts() {
    lokal.setze_modus(sys::Modus::blockierend);
    lokal.ohne_verzoegerung();
    sys::Socket neu;
    try {
      neu = verbinde();
    } catch (const std::exception& e) {
      log::info(LOGGER, "Vermittler: Kamera nicht erreichbar (" + art(e) + ")");
      return;
    }
    {
      std::lock_guard<std::mutex> g(kamera_lock);
      kamera = std::move(neu);
    }
    if (kern->tls) {
      kamera.ohne_verzoegerung();
      try {
        tls_verbinde();
      } catch (const std::exception& e) {
        log::info(LOGGER, "Vermittler: Kamera nicht erreichbar (" + art(e) + ")");
        return;
      }
    } else {
      kamera.setze_modus(sys::Modus::blockierend);
      kamera.ohne_verzoegerung();
      kamera.sendefrist(kern->sende_s);
    }
    if (beendet.load()) {
      kamera.beende(sys::Richtung::beide);
      return;
    }
    auto selbst = shared_from_this();
    zurueck = std::thread([selbst] {
      setze_fadenname("zurueck-vermitt");
      sys::sperre_sigpipe_im_faden();
      try {
        selbst->rueckwaerts();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Sitzung (zurueck)");
      }
      try {
        selbst->schliesse();
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Sitzung (zurueck) schliessen");
      }
      selbst->zurueck_fertig.store(true);
    });
    try {
      detail::Leser leser([this](char* p, std::size_t n) { return empfange(lokal, p, n); });
      while (auto n = leser.naechste()) {
        if (n->rahmen) {
          sende_kamera(*n->rahmen);
          continue;
        }
        std::string kopf = umschreiber->zur_kamera(n->kopf);
        if (kopf.rfind("RTSP/", 0) == 0) {
          sende_kamera(kopf + n->rumpf);
          continue;
        }
        log::debug(LOGGER, "Vermittler -> " + umschreiber->fuer_log(detail::erste_zeile(kopf)));
        detail::Anfrage a;
        a.kopf = std::move(kopf);
        a.rumpf = std::move(n->rumpf);
        std::lock_guard<std::mutex> g(lock);
        auto cseq = detail::lies_cseq(a.kopf);
        if (!cseq) {
          sende_anfrage(a);
          continue;
        }
        if (offene.size() >= OFFENE_MAX) offene.pop_front();
        auto it = std::find_if(offene.begin(), offene.end(),
                               [&](const auto& p) { return p.first == *cseq; });
        if (it == offene.end()) {
          offene.emplace_back(*cseq, std::move(a));
          it = std::prev(offene.end());
        } else {
          it->second = std::move(a);
        }
        sende_anfrage(it->second);
      }
      if (!leser.grund().empty())
        log::debug(LOGGER, "Vermittler: Sitzung (hin) beendet: " + leser.grund());
    } catch (const std::exception& e) {
      log::debug(LOGGER, "Vermittler: Sitzung (hin) beendet: " + art(e));
    }
  }

  // The camera socket is set before this thread starts and stays until the session ends.
  void rueckwaerts() {
    try {
      detail::Leser leser([this](char* p, std::size_t n) {
        return ssl ? tls_empfange(p, n) : empfange(kamera, p, n);
      });
      while (auto n = leser.naechste()) {
        if (n->rahmen) {
          sende_alles(lokal, n->rahmen->data(), n->rahmen->size());
          continue;
        }
        bool ende = false;
        if (n->kopf.rfind("RTSP/", 0) == 0) {
          int status = detail::lies_status(n->kopf);
          auto cseq = detail::lies_cseq(n->kopf);
          log::debug(LOGGER, "Vermittler <- " + detail::erste_zeile(n->kopf));
          std::lock_guard<std::mutex> g(lock);
          std::optional<detail::Anfrage> a;
          if (cseq) {
            auto it = std::find_if(offene.begin(), offene.end(),
                                   [&](const auto& p) { return p.first == *cseq; });
            if (it != offene.end()) {
              a = std::move(it->second);
              offene.erase(it);
            }
          }
          if (status == 401 || status == 403) {
            auto u = detail::beurteile_antwort(status, n->kopf, a ? &*a : nullptr,
                                               kern->ist_abgelehnt() || kern->anderswo_abgelehnt(),
                                               kern->benutzer, kern->passwort, anmeldung);
            if (u.art == detail::Urteil::wiederholen) {
              if (offene.size() >= OFFENE_MAX) offene.pop_front();
              offene.emplace_back(*cseq, std::move(*a));
              sende_anfrage(offene.back().second);
              continue;
            }
            if (u.art == detail::Urteil::ablehnen) {
              kern->ablehnen(u.code);
              ende = true;
            }
          } else if (status >= 200 && status < 300 && a && a->mit_anmeldung) {
            kern->angenommen();
          }
        }
        umschreiber->nach_lokal(n->kopf, n->rumpf);
        std::string aus = std::move(n->kopf);
        aus += n->rumpf;
        sende_alles(lokal, aus.data(), aus.size());
        if (ende) return;
      }
      if (!leser.grund().empty())
        log::debug(LOGGER, "Vermittler: Sitzung (zurueck) beendet: " + leser.grund());
    } catch (const std::exception& e) {
      log::debug(LOGGER, "Vermittler: Sitzung (zurueck) beendet: " + art(e));
    }
  }
};

}  // namespace

void Vermittler::Kern::vergiss(const Sitzung* s) {
  std::lock_guard<std::mutex> g(lock);
  // Clears the slot only if it still holds this session.
  if (sitzung.get() == s) sitzung.reset();
}

// Moves the sessions to be joined behind the others, takes them out under the lock and joins them
// outside it, because an ending thread needs the same lock in vergiss(). With alle_jetzt the
// sessions must have been shut down before, or the join would wait for their natural end.
void Vermittler::Kern::raeume_auf(bool alle_jetzt) {
  std::vector<std::shared_ptr<Sitzung>> fertige;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = std::partition(alle.begin(), alle.end(),
                             [&](const auto& s) { return !(alle_jetzt || s->fertig()); });
    fertige.assign(std::make_move_iterator(it), std::make_move_iterator(alle.end()));
    alle.erase(it, alle.end());
  }
  for (auto& s : fertige) {
    // The forward thread comes first: it may still be creating the return thread, and zurueck is
    // settled only after this join.
    if (s->hin.joinable()) s->hin.join();
    if (s->zurueck.joinable()) s->zurueck.join();
  }
}

void Vermittler::Kern::annahme_schleife() {
  // Set before this thread starts and closed only after it ended.
  const sys::Socket& lauscher = lausch;
  auto ist_offen = [this] {
    std::lock_guard<std::mutex> g(lock);
    return offen;
  };
  // A failing accept (no descriptors left: EMFILE, ENFILE, ENOBUFS) passes:
  // the relay pauses and takes connections again, logging each new kind of
  // failure once instead of at every pause.
  std::optional<int> letzter_fehler;
  auto scheitert = [&](const sys::Netzfehler& e) {
    if (!ist_offen()) return false;
    // The code's name, never a text that could change with the locale.
    if (letzter_fehler != e.code)
      log::warnung(LOGGER, "Vermittler: Annahme fehlgeschlagen (" + e.name() + "), neuer Versuch");
    letzter_fehler = e.code;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  };
  while (ist_offen()) {
    raeume_auf(false);
    sys::Posten p(lauscher, true);
    const sys::Ergebnis<int> n = sys::warte(std::span(&p, 1), 0.2);
    if (!n) {
      if (n.fehler->art == sys::Fehlerart::unterbrochen) continue;
      if (scheitert(*n.fehler)) continue;
      break;
    }
    if (n.wert == 0) continue;
    sys::Ergebnis<sys::Angenommen> neu = lauscher.nimm_an(sys::Modus::blockierend);
    if (!neu) {
      const sys::Fehlerart a = neu.fehler->art;
      if (a == sys::Fehlerart::unterbrochen || a == sys::Fehlerart::blockiert || a == sys::Fehlerart::abgebrochen)
        continue;
      if (scheitert(*neu.fehler)) continue;
      break;
    }
    letzter_fehler.reset();
    sys::Socket& c = neu.wert.socket;
    std::shared_ptr<Sitzung> s;
    const bool eigener = sys::vom_selben_nutzer(c.roh());
    if (!eigener) log::warnung(LOGGER, "Vermittler: Verbindung eines anderen Benutzers abgewiesen");
    {
      std::lock_guard<std::mutex> g(lock);
      if (eigener && offen && !sitzung && !abgelehnt) {
        s = std::make_shared<Sitzung>(shared_from_this(), std::move(c), umschreiber);
        sitzung = s;
        alle.push_back(s);
      }
    }
    if (!s) {
      log::debug(LOGGER, "Vermittler: weitere Verbindung abgewiesen");
      c.beende(sys::Richtung::beide);
      continue;  // closed with `neu`
    }
    try {
      s->starte();
    } catch (...) {
      // no thread for this session: it ends, the next connection may come
      log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Sitzung nicht startbar");
      s->hin_fertig.store(true);
      s->schliesse();
    }
  }
}

Vermittler::Vermittler(VermittlerOptionen o) : kern_(std::make_shared<Kern>()) {
  kern_->tls = o.tls;
  kern_->host = klein(o.host);
  kern_->port = o.port;
  kern_->benutzer = std::move(o.benutzer);
  kern_->passwort = std::move(o.passwort);
  // Must be set before kamera_pfad, which falls back to it when no separate camera path is given.
  kern_->pfad = o.pfad.empty() ? "/" : std::move(o.pfad);
  kern_->kamera_pfad = o.kamera_pfad && !o.kamera_pfad->empty() ? std::move(*o.kamera_pfad) : kern_->pfad;
  kern_->kamera_basis = o.kamera_basis ? *o.kamera_basis
                                       : (o.tls ? "rtsps://" : "rtsp://") + (ist_ipv6(kern_->host) ? "[" + kern_->host + "]"
                                                                               : kern_->host) +
                                             ":" + std::to_string(o.port);
  kern_->verbinde_s = o.verbinde_s;
  kern_->sende_s = o.sende_s;
  if (o.starten) starte();
}

Vermittler::~Vermittler() {
  try {
    schliesse();
  } catch (...) {
  }
}

std::unique_ptr<Vermittler> Vermittler::aus_url(std::string_view adresse, double verbinde_s,
                                                double sende_s) {
  auto a = zerlege_adresse(adresse);
  if (!a) throw AdressFehler("RTSP-Adresse nicht lesbar");
  if (a->host.empty()) throw AdressFehler("RTSP-Adresse ohne Rechner");
  const bool tls = a->schema == "rtsps";
  // A missing port and port 0 both mean the default port of the scheme.
  int port = a->port && *a->port != 0 ? *a->port : (tls ? RTSPS_PORT : RTSP_PORT);
  std::string pfad = a->pfad.empty() ? "/" : a->pfad;
  std::string kamera_pfad = pfad;
  if (!a->query.empty()) kamera_pfad += "?" + a->query;
  // ffmpeg's address is its command line: credentials in the query stay here
  const std::string offen = zugangsparameter::trenne(a->query).offen;
  // Without credentials in the query both paths are the same. Otherwise the local path keeps only
  // the open part, while kamera_pfad keeps the full query for the camera.
  if (!zugangsparameter::in_query(a->query)) pfad = kamera_pfad;
  else if (!offen.empty()) pfad += "?" + offen;
  VermittlerOptionen o;
  o.host = a->host;
  o.port = port;
  o.benutzer = prozent_dekodiert(a->benutzer_roh);
  // An address without a password gives an empty one.
  o.passwort = prozent_dekodiert(a->passwort_roh.value_or(""));
  o.pfad = pfad;
  o.kamera_pfad = kamera_pfad;
  o.kamera_basis = std::string(tls ? "rtsps://" : "rtsp://") + a->host_port;
  o.verbinde_s = verbinde_s;
  o.sende_s = sende_s;
  o.tls = tls;
  return std::make_unique<Vermittler>(std::move(o));
}

void Vermittler::starte() {
  std::lock_guard<std::mutex> sg(kern_->schliess_lock);
  {
    std::lock_guard<std::mutex> g(kern_->lock);
    if (kern_->lausch.gueltig() || kern_->geschlossen) return;
  }
  if (kern_->tls && !kern_->tls_kontext) {
    SSL_CTX* k = SSL_CTX_new(TLS_client_method());
    if (!k) throw TlsFehler("TLS nicht verfuegbar");
    SSL_CTX_set_verify(k, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(k, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    kern_->tls_kontext.reset(k, SSL_CTX_free);
  }
  sys::Ergebnis<sys::Socket> neu = sys::Socket::tcp();
  if (!neu) throw SocketFehler("Socket nicht verfuegbar");
  sys::Ergebnis<sys::Adresse> a;
  if (!neu.wert.binde(sys::Adresse::v4(sys::IPV4_LOOPBACK)) || !neu.wert.lausche(2) ||
      !(a = neu.wert.lokale_adresse()))
    throw SocketFehler("Lauschen nicht moeglich");
  {
    std::lock_guard<std::mutex> g(kern_->lock);
    kern_->lausch = std::move(neu.wert);
    kern_->lokaler_port = a.wert.port;
    kern_->offen = true;
    kern_->umschreiber = std::make_shared<const Umschreiber>(
        kern_->kamera_basis, kern_->host, kern_->port, kern_->lokaler_port,
        kern_->tls ? "rtsps" : "rtsp", kern_->pfad, kern_->kamera_pfad);
  }
  auto k = kern_;
  kern_->annahme = std::thread([k] {
    setze_fadenname("rtsp-vermittler");
    try {
      k->annahme_schleife();
    } catch (...) {
      log::verschluckt(log::Stufe::fehler, LOGGER, "Vermittler: Annahme");
    }
  });
}

void Vermittler::schliesse() {
  std::lock_guard<std::mutex> sg(kern_->schliess_lock);
  std::shared_ptr<Sitzung> s;
  {
    std::lock_guard<std::mutex> g(kern_->lock);
    kern_->offen = false;
    kern_->geschlossen = true;
    s = std::move(kern_->sitzung);
    if (kern_->lausch.gueltig()) kern_->lausch.beende(sys::Richtung::beide);
  }
  if (s) s->schliesse();
  if (kern_->annahme.joinable()) kern_->annahme.join();
  sys::Socket lausch;
  std::vector<std::shared_ptr<Sitzung>> uebrige;
  {
    std::lock_guard<std::mutex> g(kern_->lock);
    lausch = std::move(kern_->lausch);
    uebrige = kern_->alle;
  }
  // a session accepted just before closing is ended too
  for (auto& x : uebrige) x->schliesse();
  if (lausch.gueltig()) lausch.beende(sys::Richtung::beide);
  lausch.schliesse();
  kern_->raeume_auf(true);
}

// Plain rtsp even when the camera is reached over TLS; the port is 0 until starte() has bound one.
std::string Vermittler::lokale_url() const {
  return "rtsp://127.0.0.1:" + std::to_string(lokaler_port()) + kern_->pfad;
}

int Vermittler::lokaler_port() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  return kern_->lokaler_port;
}

std::optional<std::string> Vermittler::abgelehnt() const {
  std::lock_guard<std::mutex> g(kern_->lock);
  return kern_->abgelehnt;
}

// Returned by reference without a lock: these fields are set in the constructor and do not change
// afterwards.
const std::string& Vermittler::host() const { return kern_->host; }
int Vermittler::port() const { return kern_->port; }
const std::string& Vermittler::pfad() const { return kern_->pfad; }
const std::string& Vermittler::kamera_basis() const { return kern_->kamera_basis; }

std::string Vermittler::text() const {
  return "Vermittler(" + kern_->kamera_basis + " <- 127.0.0.1:" + std::to_string(lokaler_port()) +
         ")";
}

}  // namespace tarnello
