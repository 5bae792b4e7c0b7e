#pragma once
// The normal operation of the desktop client: the group node on its
// transport, the state queue towards the overlay, and the supervision of the
// node across sleep, failed restarts and name changes.
//
// Threads: the toolkit's thread (wake check, draining the queue, first
// build), the node's threads (only put states into the queue), the restart
// threads "neustart" and "neustart-name", and the HTTP threads (name-change
// callback, KnotenHalter). At most one restart runs at a time: the restart
// lock is a binary semaphore taken by the toolkit's thread or a waiting
// thread and given back by the restart thread when it is done.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gruppe/knoten.h"
#include "core/konfig/konfig.h"
#include "core/kamera/profil.h"

namespace tarnello {

class Gruppe;
class StatusServer;
class Transport;
struct KnotenStand;

inline constexpr std::string_view BETRIEB_LOGGER = "tarnello";
inline constexpr double WACHE_S = 5.0;
inline constexpr double NAME_FRIST_S = 60.0;
// How long the clean-up waits for a running restart before it leaves the
// node to that restart (which stops it itself once it sees the end).
inline constexpr double AUFRAEUM_FRIST_S = 45.0;

// The camera as the node reaches it. The profile is absent for a stream-only
// camera; otherwise the one named by profil_id, or "generic" when there is
// none with that id (ProfilFehler when even that is missing).
KameraZugang zugang(const Kamera& kamera, const std::string& passwort, const Profile& profile);

// "Tarnello Desktop {version} startet (Geraet {geraet_id}, Panel {panel})";
// an absent panel reads "-".
std::string start_zeile(std::string_view version, std::string_view geraet_id,
                        const std::optional<std::string>& panel);

// ---------------------------------------------------------------- state queue

// Unbounded, first in first out, safe for several threads. An absent Lage is
// the reset marker written after a node has stopped.
class LagenSchlange {
 public:
  using Eintrag = std::pair<std::string, std::optional<Lage>>;
  // Called after every entry, on the writing thread, outside the lock: it
  // wakes the resting display tick. Set before the node starts.
  void setze_wecker(std::function<void()> wecker);
  void lege_ab(std::string kamera, std::optional<Lage> lage);
  // Never waits; absent when the queue is empty.
  std::optional<Eintrag> nimm();
  std::size_t groesse() const;

 private:
  mutable std::mutex lock_;
  std::deque<Eintrag> eintraege_;
  std::function<void()> wecker_;
};

// ---------------------------------------------------------------- test show

// The local test show asked for on an HTTP thread, for the toolkit's thread
// to take at its next tick (which never waits for it). A later request
// replaces one not yet taken.
class Probeauftrag {
 public:
  // Called after each request, outside the lock: it wakes the resting tick.
  void setze_wecker(std::function<void()> wecker);
  void lege_ab(int dauer_s);
  std::optional<int> nimm();
  bool wartet() const;

 private:
  mutable std::mutex lock_;
  std::optional<int> dauer_s_;
  std::function<void()> wecker_;
};

// ---------------------------------------------------------------- tick rest

// While nothing is shown and no state waits, the display tick need not run
// 25 times a second (an idle client would wake for nothing); it rests and a
// state arriving on any thread starts it again through `wecken`, which must
// get the restart onto the toolkit's thread.
class Taktruhe {
 public:
  explicit Taktruhe(std::function<void()> wecken);
  // Toolkit's thread, after a tick that found nothing to do. True: the tick
  // stops now (a later wecke() restarts it). False: work arrived meanwhile
  // (`wartet` says so) and the tick goes on.
  bool ruhe(const std::function<bool()>& wartet);
  // Any thread: work arrived; restarts a resting tick once.
  void wecke();
  // Program end: no restart from now on.
  void beende();
  bool ruht() const;

 private:
  mutable std::mutex lock_;
  std::function<void()> wecken_;
  bool ruht_ = false;
  bool beendet_ = false;
};

// ---------------------------------------------------------------- holder

// The current node, its generation and the running HTTP server, shared by
// the start-up, the restart threads and the HTTP threads. Each read returns
// a whole value, and a node a reader got stays usable while it holds it.
// knoten and gen are written only by the start-up and by the thread that
// holds the restart lock.
class Halter {
 public:
  std::shared_ptr<Knoten> knoten() const;
  long long gen() const;
  std::shared_ptr<StatusServer> status() const;

  void setze_knoten(std::shared_ptr<Knoten> k);
  // Raises the generation by one and returns the new one.
  long long naechste_gen();
  void setze_status(std::shared_ptr<StatusServer> s);

  // The program is ending: no restart publishes a node from now on.
  void beende();
  bool beendet() const;
  // Stores the node unless the program is ending; false then (nothing stored).
  bool veroeffentliche(std::shared_ptr<Knoten> k);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Knoten> knoten_;
  long long gen_ = 0;
  std::shared_ptr<StatusServer> status_;
  bool beendet_ = false;
};

// What the HTTP server keeps for its whole life: every read goes to the node
// currently in the holder, so the server stays valid across restarts.
class KnotenHalter {
 public:
  explicit KnotenHalter(std::shared_ptr<const Halter> halter);
  bool ist_aus() const;
  // The current node (null while there is none); stays usable while held.
  std::shared_ptr<Knoten> knoten() const;
  // The status text's view of the current node; absent while there is none.
  std::optional<KnotenStand> stand() const;

 private:
  std::shared_ptr<const Halter> halter_;
};

// ---------------------------------------------------------------- node factory

// Called on the node's threads: only queues, never blocks. States of a node
// whose generation is no longer the holder's are dropped.
void lage_weiterreichen(const Halter& halter, long long generation, LagenSchlange& lagen,
                        const std::string& kamera_id, const Lage& lage);

// Drains the queue without waiting (toolkit's thread). Entries of other
// cameras are skipped; the reset marker reports motion off without reason.
using LageMelden = std::function<void(bool bewegung, const std::optional<std::string>& anlass)>;
void pumpe_lagen(LagenSchlange& lagen, const std::string& kamera_id, const LageMelden& melde);

using TransportFabrik = std::function<std::shared_ptr<Transport>()>;
using KnotenFabrik = std::function<std::shared_ptr<Knoten>(std::shared_ptr<Transport>)>;
// A transport, then a node on it; when the node cannot be built the
// transport is closed and the failure travels on.
std::shared_ptr<Knoten> knoten_mit_transport(const TransportFabrik& transport,
                                             const KnotenFabrik& knoten);

// Builds a new, not yet started node. Throws when that is impossible.
using Baue = std::function<std::shared_ptr<Knoten>()>;

// The group envelope of the process, made once from the stored key at the
// first build and then handed to every node: its replay memory outlives
// restarts, so packets a former node accepted are never taken again.
class EineGruppe {
 public:
  explicit EineGruppe(std::string schluessel_hex);
  // GruppenFehler (without the key) when the key is not 64 hex characters.
  std::shared_ptr<Gruppe> hole();

 private:
  std::mutex lock_;
  std::string hex_;
  std::shared_ptr<Gruppe> gruppe_;
};

struct Bauplan {
  std::shared_ptr<Halter> halter;
  std::shared_ptr<LagenSchlange> lagen;
  // The running configuration, read at every build (so a new name applies).
  std::function<Konfig()> konfig;
  KameraZugang zugang;
  std::shared_ptr<EineGruppe> gruppe;
  int port = 8766;         // --port
  int http_port = 8765;    // --status-port, announced to the group
  std::string version;
  std::string plattform;   // plattform_name()
  // Default: a UdpTransport on `port` with the configuration's partner_ips.
  std::function<std::shared_ptr<Transport>(int port, const std::vector<std::string>& partner)>
      transport;
  // Clocks, timing and the like for tests; bei_lage, plattform, version and
  // http_port are always set from the fields above.
  KnotenOptionen grund;
};
Baue baue_fabrik(Bauplan plan);

// ---------------------------------------------------------------- restarts

// Stops the node in the holder and publishes a new, started one. Returns the
// new node; null when the program is ending (the new node, if any, has then
// been stopped again and the holder holds none). Throws the failure of
// building or starting after leaving the holder without a node.
std::shared_ptr<Knoten> knoten_neu_starten(Halter& halter, const Baue& baue,
                                           const std::function<void()>& nach_stopp, int versuch);

// Waiting times for failed restarts: 5, 15, 30, 60, 60, ... seconds.
class Wiederholung {
 public:
  static constexpr double ABSTAENDE[] = {5.0, 15.0, 30.0, 60.0};
  explicit Wiederholung(std::function<double()> mono = {});
  void fehlgeschlagen();
  void erfolg();
  bool faellig() const;
  int versuch() const;

 private:
  mutable std::mutex lock_;
  std::function<double()> mono_;
  int versuch_ = 0;
  double faellig_ab_ = 0;
};

// One retry when the holder has no node and the plan is due; true when an
// attempt was made.
bool wiederhole_falls_faellig(Halter& halter, const Baue& baue, Wiederholung& plan,
                              const std::function<void()>& nach_stopp);

// Tells a sleep (or stall, or a wall clock set forward) from the gap between
// two checks of a wall and a monotonic clock.
class RuhezustandsMelder {
 public:
  static constexpr double SCHWELLE_S = 30.0;
  RuhezustandsMelder(std::function<double()> wand = {}, std::function<double()> mono = {});
  bool pruefe();

 private:
  std::mutex lock_;
  std::function<double()> wand_;
  std::function<double()> mono_;
  double letzte_wand_;
  double letzte_mono_;
};

struct BetriebOptionen {
  std::shared_ptr<Halter> halter;
  std::shared_ptr<LagenSchlange> lagen;
  std::string kamera_id;  // the shown camera: target of the reset marker
  Baue baue;
  std::function<double()> wand;  // default system clock
  std::function<double()> mono;  // default steady clock
  double name_frist_s = NAME_FRIST_S;
  double aufraeum_frist_s = AUFRAEUM_FRIST_S;
};

// The supervision of the node: first build and start, wake check, name
// change, background restarts, and the node and server steps of the
// clean-up. Restart threads hold it by shared pointer, so it outlives them.
class Betrieb : public std::enable_shared_from_this<Betrieb> {
 public:
  static std::shared_ptr<Betrieb> erzeuge(BetriebOptionen o);

  // Builds the first node (generation 0, not started). A failure is logged
  // and goes to the retry plan: the client keeps running and the wake check
  // retries in 5 s. False then.
  bool baue_ersten();
  // Starts the node in the holder; on failure it is stopped again, the
  // holder left without a node and the retry plan takes over. False then.
  bool starte_ersten();
  // The wake check, every WACHE_S on the toolkit's thread. Never throws.
  void wache();
  // After a name change: a thread "neustart-name" waits up to name_frist_s
  // for the restart lock and restarts the node. Throws when no thread starts.
  void name_neu_anmelden();
  // Clean-up, node step: no restart starts or publishes from now on; waits a
  // bounded time for a running restart, then stops the node in the holder.
  // When the restart does not end in time, that restart stops what it has.
  void knoten_stoppen();
  // Clean-up, server step: shuts down the server in the holder.
  void server_stoppen();

  // The reset marker for the shown camera.
  void zurueck();
  Wiederholung& plan() { return plan_; }
  // Restart threads started and not yet ended (for tests).
  int laufende_neustarts() const { return laufend_.load(); }

 private:
  explicit Betrieb(BetriebOptionen o);
  void starte_faden(const char* name, bool retry);
  void neu_im_hintergrund(bool retry);

  BetriebOptionen o_;
  Wiederholung plan_;
  RuhezustandsMelder melder_;
  std::binary_semaphore neustart_{1};
  std::atomic<int> laufend_{0};
};

// ---------------------------------------------------------------- set-up

// What the operation phase takes from the start-up.
struct BetriebDaten {
  std::function<Konfig()> konfig;  // the running configuration, read per build
  Kamera kamera;                   // the shown camera: the node's only one
  std::string passwort;
  std::string gruppenschluessel;   // 64 hex characters as stored
  Profile profile;
  int port = 8766;
  int status_port = 8765;
  std::string version;
  std::string plattform;           // plattform_name()
  // Replaceable for tests; defaults as in Bauplan and BetriebOptionen.
  std::function<std::shared_ptr<Transport>(int port, const std::vector<std::string>& partner)>
      transport;
  KnotenOptionen grund;
  std::function<double()> wand;
  std::function<double()> mono;
};

struct Normalbetrieb {
  std::shared_ptr<Halter> halter;
  std::shared_ptr<LagenSchlange> lagen;
  std::shared_ptr<Betrieb> betrieb;
  std::shared_ptr<KnotenHalter> knoten_halter;  // for the HTTP server
};

// The camera access, the node factory on one group envelope, the
// supervision, and the first node built (generation 0, not started). A first
// node that cannot be built leaves the holder empty and the retry plan due in
// 5 s. Throws only for a camera without any usable profile.
Normalbetrieb bereite_betrieb_vor(BetriebDaten d);

}  // namespace tarnello
