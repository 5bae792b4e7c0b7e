/*
 * Shares one group listener among all open pages and feeds its events to them. The listener is
 * created on first need; a distributor thread then takes events from it and puts each into the
 * bounded queue of every subscribed stream. Until a listener is available, a second one without
 * the key can tell whether a foreign group is heard. lock_ guards both listeners, the thread
 * handle and the subscriber list.
 */
#include "einrichtung/browser/gruppenansicht.h"

#include <vector>

#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/gruppe/gruppe.h"

namespace tarnello {
namespace {

using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";
// Longest single wait in seconds on a queue, which bounds how late the loops notice a halt.
constexpr double WARTE_S = 0.3;

}  // namespace

GruppenAnsicht::GruppenAnsicht(Einrichtung& einrichtung, LauscherFabrik fabrik, LauscherFabrik horcher_fabrik)
    : einrichtung_(einrichtung), fabrik_(std::move(fabrik)), horcher_fabrik_(std::move(horcher_fabrik)) {}

GruppenAnsicht::~GruppenAnsicht() { stoppe(); }

std::shared_ptr<Lauscher> GruppenAnsicht::lauscher() {
  std::shared_ptr<Lauscher> horcher;  // stopped after the lock is given back
  struct Ende {
    std::shared_ptr<Lauscher>& h;
    ~Ende() {
      if (h) h->stoppe();
    }
  } ende{horcher};
  std::lock_guard<std::mutex> g(lock_);
  if (lauscher_) return lauscher_;
  if (einrichtung_.halt().gesetzt()) return nullptr;
  std::shared_ptr<Lauscher> l;
  try {
    if (fabrik_) l = fabrik_();
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, L, "Lauscher nicht startbar");
    return nullptr;
  }
  if (!l) return nullptr;  // none yet (no group key): the next call tries again
  // Started before it is stored: if this throws, lauscher_ stays empty and a later call can try
  // again.
  l->starte();
  lauscher_ = l;
  // The keyed listener replaces the keyless one, which the guard above stops on return.
  horcher = std::move(horcher_);
  verteiler_ = std::thread([this, l] {
    setze_fadenname("setup-verteiler");
    verteile(l);
  });
  return lauscher_;
}

void GruppenAnsicht::verteile(const std::shared_ptr<Lauscher>& l) {
  while (!einrichtung_.halt().gesetzt()) {
    try {
      auto e = l->ereignisse().nimm(WARTE_S);
      if (!e) continue;
      std::vector<std::shared_ptr<LauscherSchlange>> alle;
      {
        std::lock_guard<std::mutex> g(lock_);
        // Copied so that delivery runs without the lock; the shared pointers keep a queue alive
        // even if its stream unsubscribes meanwhile.
        alle.assign(abonnenten_.begin(), abonnenten_.end());
      }
      for (const auto& a : alle) a->lege(*e);  // never waits; a full queue loses its oldest
    } catch (...) {
      log::verschluckt(log::Stufe::fehler, L, "Verteilung der Gruppenereignisse");
    }
  }
}

ojson GruppenAnsicht::bild(const std::shared_ptr<Lauscher>& l) const {
  if (!l) return ojson{{"aktiv", false}, {"geraete", ojson::object()}, {"abrufer", ojson::object()}};
  const nlohmann::json z = l->zustand();
  return ojson{{"aktiv", true},
               {"geraete", ojson::parse(z.at("geraete").dump())},
               {"abrufer", ojson::parse(z.at("abrufer").dump())}};
}

bool GruppenAnsicht::fremde_gruppe_gehoert() {
  // Must come before the lock below: lauscher() takes the same non-recursive mutex.
  if (const auto l = lauscher()) return l->fremde_pakete() > 0;
  std::lock_guard<std::mutex> g(lock_);
  if (lauscher_) return lauscher_->fremde_pakete() > 0;  // a key came meanwhile
  if (!horcher_ && horcher_fabrik_ && !einrichtung_.halt().gesetzt()) {
    try {
      horcher_ = horcher_fabrik_();
      if (horcher_) horcher_->starte();
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Lauscher ohne Schluessel nicht startbar");
      horcher_ = nullptr;
    }
  }
  return horcher_ && horcher_->fremde_pakete() > 0;
}

ojson GruppenAnsicht::gruppe() {
  ojson b = bild(lauscher());
  b["bekannt"] = einrichtung_.geraete().bekannte();
  b["fremde_gruppe_gehoert"] = fremde_gruppe_gehoert();
  return b;
}

void GruppenAnsicht::strom(const Emit& emit, Stoppsignal& halt) {
  const auto l = lauscher();
  if (!l) {
    emit("gruppe", bild(nullptr));
    return;
  }
  auto schlange = std::make_shared<LauscherSchlange>(GRUPPENSTROM_MAX);
  {
    std::lock_guard<std::mutex> g(lock_);
    // Subscribed before the first picture is sent, so an event arriving in between waits in the
    // queue instead of being missed.
    abonnenten_.push_back(schlange);
  }
  // Unsubscribes on every way out, including an emit that throws.
  struct Abmeldung {
    GruppenAnsicht& a;
    std::shared_ptr<LauscherSchlange> s;
    ~Abmeldung() {
      std::lock_guard<std::mutex> g(a.lock_);
      a.abonnenten_.remove(s);
    }
  } abmeldung{*this, schlange};
  emit("gruppe", bild(l));
  while (!halt.gesetzt() && !einrichtung_.halt().gesetzt()) {
    auto e = schlange->nimm(WARTE_S);
    if (!e) continue;
    emit("ereignis", als_json(*e));
    emit("gruppe", bild(l));
  }
}

void GruppenAnsicht::stoppe() {
  std::shared_ptr<Lauscher> l, h;
  std::thread t;
  {
    // Members are moved out under the lock and joined without it, because the distributor needs
    // the lock to finish its pass. A second call, such as the destructor's, finds nothing left.
    // The application's halt must already be set, or the join keeps waiting.
    std::lock_guard<std::mutex> g(lock_);
    l = std::move(lauscher_);
    h = std::move(horcher_);
    t = std::move(verteiler_);
  }
  if (t.joinable()) t.join();  // it ends with the application's halt
  if (l) l->stoppe();
  if (h) h->stoppe();
}

}  // namespace tarnello
