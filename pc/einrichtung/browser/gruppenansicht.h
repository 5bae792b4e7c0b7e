#pragma once
// The setup program's view of the group: one passive listener for the whole
// program (built by its factory on first use, so it starts after the first
// PC setup without a restart), a distribution thread
// "setup-verteiler" that hands its events to every open group stream, each
// with a queue of its own that loses its oldest events when the page reads
// too slowly.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/basis/stopp.h"
#include "core/gruppe/lauscher.h"
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/browser/ereignisstrom.h"

namespace tarnello {

inline constexpr std::size_t GRUPPENSTROM_MAX = 200;

// Gives the listener, or none while it cannot be built (no group key yet).
using LauscherFabrik = std::function<std::shared_ptr<Lauscher>()>;

class GruppenAnsicht {
 public:
  // fabrik: the program's is standard_lauscher (zusammenbau.h); horcher_fabrik
  // (standard_horcher) gives the keyless listener that runs until there is a
  // key, so the page can warn before a second group is made in the house.
  GruppenAnsicht(Einrichtung& einrichtung, LauscherFabrik fabrik, LauscherFabrik horcher_fabrik = {});
  ~GruppenAnsicht();  // stoppe()
  GruppenAnsicht(const GruppenAnsicht&) = delete;
  GruppenAnsicht& operator=(const GruppenAnsicht&) = delete;

  // GET /api/gruppe: aktiv, geraete, abrufer, bekannt, fremde_gruppe_gehoert.
  nlohmann::ordered_json gruppe();
  // GET /api/gruppe/ereignisse, until `halt` or the application's halt.
  void strom(const Emit& emit, Stoppsignal& halt);
  void stoppe();
  // The running listener (built on first use), or absent without a group key.
  std::shared_ptr<Lauscher> lauscher();

 private:
  nlohmann::ordered_json bild(const std::shared_ptr<Lauscher>& l) const;
  void verteile(const std::shared_ptr<Lauscher>& l);

  Einrichtung& einrichtung_;
  // Another group's packets heard, by the listener or, without a key, the keyless one.
  bool fremde_gruppe_gehoert();

  LauscherFabrik fabrik_;
  LauscherFabrik horcher_fabrik_;
  std::mutex lock_;  // guards lauscher_, horcher_, abonnenten_, verteiler_
  std::shared_ptr<Lauscher> lauscher_;
  std::shared_ptr<Lauscher> horcher_;  // keyless; gone once lauscher_ runs
  std::list<std::shared_ptr<LauscherSchlange>> abonnenten_;
  std::thread verteiler_;
};

}  // namespace tarnello
