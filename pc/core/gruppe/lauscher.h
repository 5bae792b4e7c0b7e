#pragma once
// The passive group listener of the setup program: it opens the group's
// packets with the group key, takes and drops them exactly as a node does
// (packet check, ordering per sender, unknown fields and reasons tolerated)
// and keeps a table of the devices it hears. It never sends a byte and never
// takes part in the election, so it cannot disturb the group.
//
// Without a key (before this PC joins or makes a group) it only reads the
// clear part of each packet: a well-formed packet of another group tells
// that a group already runs in the house.
//
// Beside a desktop client on the same PC both sockets are bound to the group
// port: multicast reaches both, a unicast copy only one of them, so there the
// listener reliably sees only the multicast traffic.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "core/gruppe/gruppe.h"
#include "core/gruppe/transport.h"

namespace tarnello {

// One change in the picture of the group.
struct LauscherEreignis {
  std::string typ;  // "geraet_neu", "geraet_weg", "rolle", "lage"
  std::string geraet;
  std::optional<std::string> name;    // geraet_neu, geraet_weg
  std::optional<long long> rang;      // geraet_neu
  std::optional<std::string> kamera;  // rolle, lage
  std::optional<std::string> rolle;   // rolle; absent when the camera vanished from the hallo
  bool bewegung = false;              // lage
  std::optional<std::string> anlass;  // lage, the reason to show
};

// The event as the setup server sends it: `typ` first, then the keys of that
// type, absent values as null.
nlohmann::ordered_json als_json(const LauscherEreignis& e);

// A queue that never blocks its writer: when full, the oldest entries make
// room for the new one.
class LauscherSchlange {
 public:
  explicit LauscherSchlange(std::size_t max = 500) : max_(max) {}
  void lege(LauscherEreignis e);
  // The oldest event, waiting up to `sekunden` for one; absent after that.
  std::optional<LauscherEreignis> nimm(double sekunden = 0);
  std::size_t groesse() const;

 private:
  const std::size_t max_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<LauscherEreignis> eintraege_;
};

class Lauscher {
 public:
  static constexpr double STILLE_S = 15.0;
  static constexpr std::size_t EREIGNISSE_MAX = 500;

  struct Uhren {
    std::function<double()> uhr;   // wall clock, seconds since the epoch (packet freshness)
    std::function<double()> mono;  // monotonic seconds (silence, ages)
  };

  // gruppe may be null: then the listener only counts other groups' packets.
  Lauscher(std::shared_ptr<Gruppe> gruppe, std::shared_ptr<Transport> transport, Uhren uhren = {},
           double stille_s = STILLE_S);
  ~Lauscher();  // stoppe()
  Lauscher(const Lauscher&) = delete;
  Lauscher& operator=(const Lauscher&) = delete;

  // Starts the receive thread "lauscher"; does nothing while it runs.
  void starte();
  // Raises the stop signal, waits up to 5 s for the thread, closes the transport.
  void stoppe();

  LauscherSchlange& ereignisse();

  bool ohne_schluessel() const;
  // Packets of the group format whose group id is not ours (any, without a
  // key) received so far; a damaged packet does not count.
  std::size_t fremde_pakete() const;
  // The receive thread's first step: counts a foreign packet and gives the
  // opened message of one of ours, absent for everything else.
  std::optional<nlohmann::json> nimm_paket(const Bytes& paket);

  // {"geraete": {id: {...}}, "abrufer": {kamera: id}}, devices by ascending id.
  nlohmann::json zustand() const;

  // The receive thread's two steps, reachable for tests: one opened message
  // with its monotonic receive time and the sender's address, and the
  // silence check.
  void verarbeite(const nlohmann::json& nachricht, double empfangen, const std::string& absender);
  void pruefe_stille(double jetzt);

 private:
  struct Kern;  // shared with the receive thread, which may outlive a given-up join
  std::shared_ptr<Kern> kern_;
  std::mutex faden_lock_;  // guards faden_
  std::shared_ptr<std::thread> faden_;
};

}  // namespace tarnello
