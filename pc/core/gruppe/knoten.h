#pragma once
// One device of the group. A node announces itself with a heartbeat
// (`hallo`), keeps a table of partners from their heartbeats, elects per
// camera the device that polls it, and reports every change of a camera's
// motion state to its owner through `bei_lage`.
//
// Threads: receive ("<id>-empfang"), heartbeat ("<id>-takt"), one worker per
// camera with events ("<id>-<camera>") and, when there is a stream-only
// camera, the trigger watcher ("<id>-ausloeser"); besides them short-lived
// threads that repeat an `ereignis` twice. Everything they touch lives in one
// shared core, so a thread given up at the join deadline (or a repeat still
// running after the end) never reaches freed memory.
//
// Locks, always in this order: the send lock (sealing to the end of the
// transport call, so packets leave in the order of their `t`), the callback
// lock (around each call of bei_lage; never taken while another of the three
// is held), the state lock (short computations only; never held while
// sending, calling back or waiting).
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/basis/fehler.h"
#include "core/gruppe/wahl.h"

namespace tarnello {

class Gruppe;
class Transport;
class OnvifKlient;
class Stoppsignal;
struct Profil;  // camera profile (module profil)

TARNELLO_FEHLERART(TaktFehler, Fehler);
TARNELLO_FEHLERART(KnotenFehler, Fehler);

// Foreign triggers without any report for longer than this are forgotten
// (the webhook accepts at most 600 s).
inline constexpr double AUSGELOEST_VERFALL_S = 610.0;
// After a refused camera login the next login waits this long, doubling up
// to the maximum; a successful request resets it. Cameras lock out a client
// after a few refusals, some for half an hour, and that would cost this
// device its video as well as its events.
inline constexpr double ANMELDUNG_PAUSE_S = 60.0;
inline constexpr double ANMELDUNG_PAUSE_MAX_S = 900.0;

// The node's timing, seconds on the monotonic clock. Checked at construction.
class Takt {
 public:
  struct Werte {
    double hallo_s = 5.0;              // heartbeat period
    double stille_s = STILLE_S;        // a partner heard longer ago no longer counts
    double anlauf_s = 7.5;             // after start, not ready to poll for this long
    double erreichbar_s = 30.0;        // period of the camera reachability check
    double wiederholung_s = 0.2;       // gap between repeated packets
    double fehlerpause_s = 1.0;        // pause after a failed poll or worker round
    double abruf_s = 2.0;              // time-out of one event pull
    double neu_abonnieren_s = 60.0;    // resubscribe after this long without a good pull
    double zuhoeren_s = 1.0;           // listening after becoming ready, before polling
    double pause_nach_meldung_s = 1.0; // pause after a pull that returned events
  };
  Takt() : Takt(Werte{}) {}
  // Throws TaktFehler when abruf_s or hallo_s is not smaller than stille_s:
  // either would make every partner (or the poller mid-pull) count as gone.
  explicit Takt(const Werte& w);

  // Read-only: a Takt is replaced only as a whole, by another checked one.
  double hallo_s() const { return w_.hallo_s; }
  double stille_s() const { return w_.stille_s; }
  double anlauf_s() const { return w_.anlauf_s; }
  double erreichbar_s() const { return w_.erreichbar_s; }
  double wiederholung_s() const { return w_.wiederholung_s; }
  double fehlerpause_s() const { return w_.fehlerpause_s; }
  double abruf_s() const { return w_.abruf_s; }
  double neu_abonnieren_s() const { return w_.neu_abonnieren_s; }
  double zuhoeren_s() const { return w_.zuhoeren_s; }
  double pause_nach_meldung_s() const { return w_.pause_nach_meldung_s; }
  const Werte& werte() const { return w_; }

 private:
  Werte w_;
};

// A camera password. It has no printable form: it is handed out only through
// klartext() for the camera login, prints as "***" and is wiped when dropped.
class Passwort {
 public:
  Passwort() = default;
  explicit Passwort(std::string klartext) : wert_(std::move(klartext)) {}
  Passwort(const Passwort&) = default;
  Passwort& operator=(const Passwort&);
  Passwort(Passwort&& o) noexcept;
  Passwort& operator=(Passwort&& o) noexcept;
  ~Passwort();

  const std::string& klartext() const { return wert_; }
  bool leer() const { return wert_.empty(); }

 private:
  std::string wert_;
};
// For test output only; there is deliberately no operator<<.
void PrintTo(const Passwort&, std::ostream* os);

// What a node needs to reach one camera.
struct KameraZugang {
  std::string id;
  std::string ip;
  int port = 0;      // ONVIF port, also the port of the reachability check
  std::string pfad;  // ONVIF device service path
  std::string benutzer;
  Passwort passwort;
  std::shared_ptr<const Profil> profil;  // null for stream-only cameras
  bool ohne_ereignisse = false;          // stream-only: no events, shown on demand

  // For log lines and test output: everything but the password, which reads "***".
  std::string beschreibung() const;
};
void PrintTo(const KameraZugang&, std::ostream* os);

// The motion state of one camera.
struct Lage {
  bool bewegung = false;
  std::optional<std::string> anlass;
  std::optional<double> seit;          // monotonic seconds on this device's clock
  std::optional<std::string> quelle;   // device id of the reporting device
};
// States differ only in bewegung, anlass or quelle; a new `seit` alone is no change.
bool gleiche_lage(const Lage& a, const Lage& b);

// A device's role for one camera.
enum class Rolle { aus, liest, fragt };
std::string_view rollen_text(Rolle r);

struct Statistik {
  long long ok = 0;    // successful pulls
  long long fehl = 0;  // failed poll rounds
};

using BeiLage = std::function<void(const std::string& kamera, const Lage& lage)>;

// What the camera worker needs of an ONVIF client: service discovery and one
// PullPoint subscription. Failures are exceptions; a refused login is an
// AnmeldungAbgelehnt, a subscription the camera no longer knows an
// AboUnbekannt (module onvif). Used by one thread at a time.
class EreignisKlient {
 public:
  virtual ~EreignisKlient() = default;
  virtual void entdecke_dienste() = 0;
  virtual bool hat_abo() const = 0;
  virtual void abonnieren(int laufzeit_s) = 0;
  virtual bool braucht_verlaengerung() const = 0;
  virtual void verlaengern() = 0;
  virtual std::vector<std::pair<std::string, bool>> ziehe(double timeout_s) = 0;
  virtual void abbestellen() = 0;  // never fails
};
using KlientFabrik = std::function<std::unique_ptr<EreignisKlient>(const KameraZugang&)>;

// An OnvifKlient for the access record, with the given monotonic clock and
// sleep; `anpassen` may replace further collaborators (its HTTP sender).
std::unique_ptr<EreignisKlient> onvif_ereignisklient(const KameraZugang& zugang, std::function<double()> mono,
                                                     std::function<void(double)> schlafe,
                                                     const std::function<void(OnvifKlient&)>& anpassen = {});

struct KnotenOptionen {
  Takt takt{};
  std::function<double()> uhr;   // wall clock, seconds since the epoch
  std::function<double()> mono;  // monotonic clock, seconds
  // Pause between the goodbye copies and between tries to cancel a
  // subscription; sleeps for real by default.
  std::function<void(double)> schlafe;
  // Every other wait of the node's threads: waits up to the given seconds for
  // the stop signal and tells whether it was raised. Default: on the signal.
  std::function<bool(Stoppsignal&, double)> warte;
  // Makes the worker's client for a camera; default: onvif_ereignisklient
  // on the node's clock.
  KlientFabrik klient_fabrik;
  // The reachability check of a camera; default: a TCP connection to ip and
  // port with a 1-second time-out, closed at once.
  std::function<bool(const KameraZugang&)> erreichbar;
  BeiLage bei_lage;                                 // default: does nothing
  std::optional<std::string> plattform;             // default: the platform built for
  std::string version = "0";
  std::optional<int> http_port;
  double beende_frist_s = 20.0;  // one deadline for joining all threads at the end
};

class Knoten;
namespace detail {
// The receive path after opening and the own-packet check, for tests and the
// fuzz target: exactly what the receive thread does with a message.
void verarbeite(Knoten& k, const nlohmann::json& nachricht, double empfangen);
// The reachability result that the camera's worker reports.
void setze_erreicht(Knoten& k, const std::string& kamera, bool erreichbar);
}  // namespace detail

class Knoten {
 public:
  // Only sets up state: no thread runs and nothing is sent. Throws KnotenFehler
  // for an empty or non-ASCII device id, a missing group or transport, or a
  // camera id given twice.
  Knoten(std::string geraet_id, std::string name, long long rang, std::shared_ptr<Gruppe> gruppe,
         std::shared_ptr<Transport> transport, std::vector<KameraZugang> kameras,
         KnotenOptionen optionen = {});
  // A node still running is silenced (no goodbye) and its threads joined.
  ~Knoten();
  Knoten(const Knoten&) = delete;
  Knoten& operator=(const Knoten&) = delete;

  // Starts the threads; later calls do nothing.
  void starte();
  // Orderly end: stops and joins the threads, then sends three goodbyes
  // wiederholung_s apart and closes the transport.
  void stoppe();
  // Silent end, as before a deep sleep: no goodbye.
  void verstumme();
  // Asleep: no longer ready to poll. Awake: ready again and a `hallo` goes out at once.
  void setze_wach(bool wach);
  bool wach() const;
  // The current poller of a camera by the election over the own record and
  // the partners' last heartbeats; absent when nobody qualifies.
  std::optional<std::string> abrufer_fuer(const std::string& kamera) const;
  // Shows a stream-only camera on every device for `dauer_s` seconds (never
  // shortening a running trigger). False: no such stream-only camera here;
  // absent: the node has been stopped.
  std::optional<bool> zeige(const std::string& kamera, double dauer_s);

  const std::string& id() const;
  const std::string& name() const;
  long long rang() const;
  const std::string& plattform() const;
  const std::string& version() const;
  std::optional<int> http_port() const;
  const Takt& takt() const;

  // Snapshots for the status page and tests.
  std::vector<std::string> kamera_ids() const;  // in the given order
  std::set<std::string> ohne() const;           // stream-only cameras
  Lage lage(const std::string& kamera) const;   // default Lage for an unknown id
  std::map<std::string, Lage> lagen() const;
  std::map<std::string, Rolle> rollen() const;
  std::map<std::string, Statistik> statistik() const;
  std::set<std::string> erreicht() const;
  std::map<std::string, Partner> partner() const;
  std::map<std::string, std::map<std::string, std::string>> partner_rollen() const;

 private:
  struct Kern;  // the state the threads share; defined in knoten.cpp
  friend void detail::verarbeite(Knoten&, const nlohmann::json&, double);
  friend void detail::setze_erreicht(Knoten&, const std::string&, bool);
  void beende(bool abschied);

  std::shared_ptr<Kern> kern_;
  struct Faden;
  std::mutex lauf_lock_;  // serialises starte / stoppe / verstumme; no thread of the node takes it
  std::vector<std::unique_ptr<Faden>> faeden_;
  bool gestartet_ = false;
  bool beendet_ = false;
};

}  // namespace tarnello
