#pragma once
// The camera worker of a node: one thread per camera with events, which
// checks the camera's reachability, takes the camera's subscription while
// the election names this device, pulls its events, keeps its motion state
// and hands every change to the node. It backs off after a refused login and
// lets go of the subscription when another device takes over.
//
// The worker knows the node only through Knotensicht: the node's clocks and
// stop signal, its heartbeat, the roles and the election, the store of the
// camera's Lage and the client factory. What the worker itself publishes
// about its camera (role and counters) is a Kamerastand, read by the node.
// Internal to the group library; the node's header is the public face.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/gruppe/knoten.h"

namespace tarnello {

// One camera as its worker publishes it. The role and the counters are
// written only by the camera's worker and read by every thread of the node.
struct Kamerastand {
  explicit Kamerastand(KameraZugang z) : zugang(std::move(z)) {}
  const KameraZugang zugang;
  std::atomic<Rolle> rolle{Rolle::aus};
  // Handing over: the role already reads "liest", but the worker still
  // pulls and announces its state until the new poller has its own
  // subscription, so the camera is never left unpulled in between.
  std::atomic<bool> gibt_ab{false};
  std::atomic<long long> ok{0}, fehl{0};
};

// The node as its camera workers see it. Every call may come from any
// worker's thread at any time until the worker has ended.
class Knotensicht {
 public:
  virtual ~Knotensicht() = default;

  virtual const std::string& id() const = 0;
  virtual const Takt& takt() const = 0;
  // The node's monotonic clock.
  virtual double mono() const = 0;
  // Waits up to `sekunden` on the node's stop signal; true when it was raised.
  virtual bool warte(double sekunden) = 0;
  virtual bool gestoppt() const = 0;
  // The node ends in order (not silently): a held subscription is cancelled.
  virtual bool abschied() const = 0;

  // Awake and past the start-up time, so ready to poll.
  virtual bool bereit(double jetzt) const = 0;
  // The camera's poller by the election, absent when nobody qualifies.
  virtual std::optional<std::string> abrufer_fuer(const std::string& kamera) const = 0;
  // A partner still reports "fragt" for the camera in a fresh heartbeat.
  virtual bool anderer_fragt(const std::string& kamera) const = 0;
  // The camera's current Lage as the node keeps it.
  virtual Lage lage(const std::string& kamera) const = 0;
  // Some worker of this node holds a camera's subscription.
  virtual bool eine_kamera_fragt() const = 0;
  // One heartbeat now, with the roles current now. Throws when sending fails.
  virtual void sende_hallo() = 0;

  // The reachability check of the camera, and storing its result for the heartbeat.
  virtual bool erreichbar(const KameraZugang& zugang) = 0;
  virtual void setze_erreicht(const std::string& kamera, bool ok) = 0;
  // A new event client for the camera (the node's factory or its default).
  virtual std::unique_ptr<EreignisKlient> neuer_klient(const KameraZugang& zugang) = 0;
  // Stores a new Lage of the camera and tells the owner, unless nothing that
  // counts has changed. With `senden`, the poller announces the change with
  // an `ereignis` and its repeats; with `nur_ohne_abrufer`, the Lage is
  // taken only while the election finds nobody.
  virtual void uebernimm(Kamerastand& kamera, const Lage& neu, bool senden, bool nur_ohne_abrufer) = 0;
};

// Runs the worker of one camera on the calling thread until the node's stop
// signal; at an orderly end it cancels the subscription. A failed round is
// logged and followed by the error pause.
void arbeite(Knotensicht& knoten, Kamerastand& kamera);

// Opens a TCP connection with a time-out and closes it at once.
bool tcp_erreichbar(const std::string& ip, int port, double timeout_s);

}  // namespace tarnello
