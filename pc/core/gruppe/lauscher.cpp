/*
 * Turns the packets heard on a transport into a table of devices and a queue of change events. A
 * background thread receives a packet, opens it with the group key, applies the message to the
 * table and then looks for devices gone silent; changes worth reporting go into the queue, where
 * another thread can fetch them, and a JSON snapshot of the table is built on request. Table and
 * queue sit in a core that the thread co-owns, so they stay valid even if the thread outlasts a
 * timed-out stop. Once stopped, a listener cannot be started again.
 */
#include "core/gruppe/lauscher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/gruppe/nachrichten.h"
#include "core/basis/stopp.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
constexpr std::string_view L = "tarnello.lauscher";
// Bounds how long one receive call keeps the loop from seeing the stop signal, so it has to stay
// well below STOPP_FRIST_S.
constexpr double WARTE_S = 0.1;
// The warning in stoppe spells this value out as text, so change both together.
constexpr double STOPP_FRIST_S = 5.0;
// A sender address is stored only when it is plausibly one (IPv6 text is at
// most 45 characters).
constexpr std::size_t IP_MAX = 45;

// An age of one decimal place, rounded half to even.
double zehntel(double s) { return std::nearbyint(s * 10.0) / 10.0; }

json oder_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// An absent value still gets its key: a camera k1 that vanished from device a gives
// {"typ":"rolle","geraet":"a","kamera":"k1","rolle":null}. An event of any other type carries only
// the first two keys.
nlohmann::ordered_json als_json(const LauscherEreignis& e) {
  nlohmann::ordered_json j{{"typ", e.typ}, {"geraet", e.geraet}};
  if (e.typ == "geraet_neu") {
    j["name"] = oder_null(e.name);
    j["rang"] = e.rang ? json(*e.rang) : json(nullptr);
  } else if (e.typ == "geraet_weg") {
    j["name"] = oder_null(e.name);
  } else if (e.typ == "rolle") {
    j["kamera"] = oder_null(e.kamera);
    j["rolle"] = oder_null(e.rolle);
  } else if (e.typ == "lage") {
    j["kamera"] = oder_null(e.kamera);
    j["bewegung"] = e.bewegung;
    j["anlass"] = oder_null(e.anlass);
  }
  return j;
}

// ---------------------------------------------------------------- queue

void LauscherSchlange::lege(LauscherEreignis e) {
  {
    // Room is made before the push, so the size never exceeds max_: at 500 of 500 entries one goes
    // and one comes. With max_ 0 nothing is stored, and the test in the loop keeps pop_front off
    // an empty deque.
    std::lock_guard<std::mutex> g(lock_);
    while (max_ > 0 && eintraege_.size() >= max_) eintraege_.pop_front();
    if (max_ > 0) eintraege_.push_back(std::move(e));
  }
  cv_.notify_one();
}

std::optional<LauscherEreignis> LauscherSchlange::nimm(double sekunden) {
  std::unique_lock<std::mutex> g(lock_);
  // The wait releases the lock, so lege can get in, and the predicate absorbs spurious wake-ups.
  // With 0 or a negative time this is a plain poll.
  if (eintraege_.empty() && sekunden > 0)
    cv_.wait_for(g, std::chrono::duration<double>(sekunden), [this] { return !eintraege_.empty(); });
  if (eintraege_.empty()) return std::nullopt;
  LauscherEreignis e = std::move(eintraege_.front());
  eintraege_.pop_front();
  return e;
}

std::size_t LauscherSchlange::groesse() const {
  std::lock_guard<std::mutex> g(lock_);
  return eintraege_.size();
}

// ---------------------------------------------------------------- core

struct Lauscher::Kern {
  struct Lage {
    bool bewegung = false;
    std::optional<std::string> anlass;
    // Start of the state on this listener's monotonic clock, not the sender's.
    std::optional<double> seit;
  };
  struct Geraet {
    std::string name;
    std::optional<long long> rang;
    std::optional<std::string> plattform, version, ip;
    bool wach = false;
    std::map<std::string, std::string> rollen;
    std::map<std::string, Lage> lagen;
    // Set when the device falls silent. The entry stays in the table, so the silence is reported
    // once and the next accepted packet announces the device as new again.
    bool weg = false;
    double zuletzt = 0;
  };

  std::shared_ptr<Gruppe> gruppe;
  std::shared_ptr<Transport> transport;
  std::function<double()> uhr, mono;
  double stille_s;
  LauscherSchlange ereignisse{EREIGNISSE_MAX};
  Stoppsignal stopp;
  // Atomic because the receive thread counts while other threads read it without taking the lock.
  std::atomic<std::size_t> fremde{0};

  // The thread's done flag, for a join with a deadline.
  std::mutex fertig_lock;
  std::condition_variable fertig_cv;
  bool fertig = false;

  mutable std::mutex lock;  // guards geraete and letzte_t
  std::map<std::string, Geraet> geraete;
  std::map<std::string, long long> letzte_t;  // never pruned: a gone device may come back

  // Under the lock.
  void neu(const std::string& id, const Geraet& g) {
    LauscherEreignis e;
    e.typ = "geraet_neu";
    e.geraet = id;
    e.name = g.name;
    e.rang = g.rang;
    ereignisse.lege(std::move(e));
  }
  void weg(const std::string& id, const Geraet& g) {
    LauscherEreignis e;
    e.typ = "geraet_weg";
    e.geraet = id;
    e.name = g.name;
    ereignisse.lege(std::move(e));
  }
  void rolle(const std::string& id, const std::string& kamera, std::optional<std::string> r) {
    LauscherEreignis e;
    e.typ = "rolle";
    e.geraet = id;
    e.kamera = kamera;
    e.rolle = std::move(r);
    ereignisse.lege(std::move(e));
  }

  // Under the lock. The first state ever seen for a camera of a device is
  // news only when it is a fresh trigger; later ones when motion or reason
  // change.
  void setze_lage(const std::string& id, Geraet& g, const std::string& kamera, const GemeldeteLage& l,
                  double empfangen, bool melden) {
    // The reason is mapped before it is compared and stored, so two different unknown reasons in a
    // row both read "bewegung" and make no event.
    const auto anlass = anlass_fuer_anzeige(l.anlass);
    std::optional<Lage> vorher;
    if (auto it = g.lagen.find(kamera); it != g.lagen.end()) vorher = it->second;
    Lage neu{l.bewegung, anlass, std::nullopt};
    // The message gives an age, which is turned into a point in time here: received at 1000.0 with
    // seit_s 4.0, the state began at 996.0. zustand turns it back into a current age.
    if (l.seit_s) neu.seit = empfangen - *l.seit_s;
    g.lagen[kamera] = neu;
    const bool frischer_ausloeser =
        l.bewegung && anlass == std::string(ANLASS_AUSGELOEST) && (!vorher || !vorher->bewegung);
    // The start time is left out on purpose: a heartbeat repeating the same state with a new age
    // is no change.
    const bool anders = !vorher || vorher->bewegung != neu.bewegung || vorher->anlass != neu.anlass;
    if (melden && (vorher || frischer_ausloeser) && anders) {
      LauscherEreignis e;
      e.typ = "lage";
      e.geraet = id;
      e.kamera = kamera;
      e.bewegung = neu.bewegung;
      e.anlass = neu.anlass;
      ereignisse.lege(std::move(e));
    }
  }

  void verarbeite(const json& m, double empfangen, const std::string& absender) {
    auto n = lies_nachricht(m);
    if (!n) return;
    std::lock_guard<std::mutex> g(lock);
    {
      auto it = letzte_t.find(n->id);
      // A sender's first message is compared with itself, giving a step of 0, so it is taken.
      const long long zuletzt = it == letzte_t.end() ? n->t : it->second;
      // The difference of two 64-bit time stamps can overflow 64 bits, hence the wider type.
      const __int128 zurueck = static_cast<__int128>(zuletzt) - n->t;
      // With 10000 as the last stamp, 5000 to 9999 is dropped, while 4999 is taken as a new clock
      // and becomes the reference. An equal stamp is taken too.
      if (zurueck > 0 && zurueck <= REIHENFOLGE_FENSTER_MS) return;  // late: the node drops it too
      letzte_t[n->id] = n->t;
    }
    if (n->typ == Typ::tschuess) {
      auto it = geraete.find(n->id);
      if (it != geraete.end()) {
        // A device already marked silent has had its event, so its goodbye only removes the entry.
        // Its stamp in letzte_t remains, so a late packet from just before the goodbye cannot
        // bring it back.
        if (!it->second.weg) weg(n->id, it->second);
        geraete.erase(it);
      }
      return;
    }
    auto [it, angelegt] = geraete.try_emplace(n->id);
    Geraet& d = it->second;
    if (angelegt) d.name = n->id;
    // Has to be read before weg is cleared below, or a returning device would not be announced.
    const bool ist_neu = angelegt || d.weg;
    d.zuletzt = empfangen;
    d.weg = false;
    if (absender.size() <= IP_MAX) d.ip = absender;

    if (n->typ == Typ::hallo) {
      if (n->name) d.name = *n->name;
      if (n->plattform) d.plattform = n->plattform;
      if (n->version) d.version = n->version;
      // Rank and wakefulness are replaced by each hallo, whereas name, platform and version keep
      // their last value when the message lacks them.
      d.rang = n->rang;
      d.wach = n->wach;
      // Comes after the fields are filled, so the event carries name and rank, and before the role
      // events, so a reader knows the device first.
      if (ist_neu) neu(n->id, d);
      std::map<std::string, const KameraEintrag*> gezaehlt;
      for (const auto& e : n->kameras) gezaehlt[e.kamera] = &e;
      for (auto r = d.rollen.begin(); r != d.rollen.end();) {
        if (gezaehlt.count(r->first)) {
          ++r;
          continue;
        }
        // Copied because erase destroys the key, which is still needed for the state and the
        // event.
        const std::string kamera = r->first;
        r = d.rollen.erase(r);
        d.lagen.erase(kamera);
        rolle(n->id, kamera, std::nullopt);
      }
      for (auto l = d.lagen.begin(); l != d.lagen.end();)
        l = gezaehlt.count(l->first) ? std::next(l) : d.lagen.erase(l);
      for (const auto& e : n->kameras) {
        auto r = d.rollen.find(e.kamera);
        if (r == d.rollen.end() || r->second != e.rolle) {
          d.rollen[e.kamera] = e.rolle;
          rolle(n->id, e.kamera, e.rolle);
        }
        // The state is stored for any role but reported only from a device that polls; otherwise
        // every mirror would repeat the same motion as an event.
        if (e.lage) setze_lage(n->id, d, e.kamera, *e.lage, empfangen, e.rolle == "fragt");
      }
    } else {
      if (ist_neu) neu(n->id, d);
      setze_lage(n->id, d, n->kamera, n->lage, empfangen, true);
    }
  }

  void pruefe_stille(double jetzt) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& [id, d] : geraete)
      if (!d.weg && jetzt - d.zuletzt > stille_s) {
        d.weg = true;
        weg(id, d);
      }
  }

  json zustand() const {
    std::lock_guard<std::mutex> g(lock);
    const double jetzt = mono();
    json geraete_j = json::object(), abrufer = json::object();
    std::map<std::string, std::pair<long long, std::string>> bester;  // camera -> (rank, id)
    for (const auto& [id, d] : geraete) {
      // The silence is judged again here, because the receive thread may not have checked yet. The
      // flag stays untouched, so the event still comes from pruefe_stille.
      const bool gegangen = d.weg || jetzt - d.zuletzt > stille_s;
      json lagen = json::object();
      for (const auto& [kamera, l] : d.lagen)
        lagen[kamera] = {{"bewegung", l.bewegung},
                         {"anlass", oder_null(l.anlass)},
                         {"seit_s", l.seit ? json(zehntel(jetzt - *l.seit)) : json(nullptr)}};
      geraete_j[id] = {{"name", d.name},
                       {"rang", d.rang ? json(*d.rang) : json(nullptr)},
                       {"plattform", oder_null(d.plattform)},
                       {"version", oder_null(d.version)},
                       {"ip", oder_null(d.ip)},
                       {"wach", d.wach},
                       {"zuletzt_vor_s", zehntel(jetzt - d.zuletzt)},
                       {"weg", gegangen},
                       {"rollen", d.rollen},
                       {"lagen", lagen}};
      if (gegangen) continue;
      // Ids are visited in ascending order: on equal ranks the first one stays.
      const long long rang = d.rang.value_or(0);
      // Roles come only from a hallo, which also sets the rank, so the fallback 0 never decides
      // here.
      for (const auto& [kamera, r] : d.rollen) {
        if (r != "fragt") continue;
        auto b = bester.find(kamera);
        // The lower rank wins: while ranks 1 and 2 both report "fragt" during a handover, rank 1
        // is shown.
        if (b == bester.end() || rang < b->second.first) bester[kamera] = {rang, id};
      }
    }
    for (const auto& [kamera, b] : bester) abrufer[kamera] = b.second;
    return json{{"geraete", geraete_j}, {"abrufer", abrufer}};
  }

  // Only the clear header is read for another group's packet: magic, group id
  // and room for nonce and tag.
  std::optional<json> nimm_paket(const Bytes& paket) {
    // Checked first, so the comparisons below stay within the packet.
    if (paket.size() < Gruppe::MINDEST_LAENGE) return std::nullopt;
    // The cast matters where char is signed: a magic byte above 127 would otherwise compare as a
    // negative number.
    if (!std::equal(Gruppe::MAGIC.begin(), Gruppe::MAGIC.end(), paket.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return std::nullopt;
    const auto id_anfang = paket.begin() + static_cast<std::ptrdiff_t>(Gruppe::MAGIC.size());
    if (!gruppe || !std::equal(gruppe->id.begin(), gruppe->id.end(), id_anfang)) {
      fremde.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return gruppe->entpacke(paket, uhr());
  }

  void empfange_schleife() {
    while (!stopp.gesetzt()) {
      try {
        if (auto d = transport->empfange(WARTE_S)) {
          const auto m = nimm_paket(d->paket);
          if (m) verarbeite(*m, mono(), d->absender);
        }
        pruefe_stille(mono());
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, L, "Lauscher: Paket konnte nicht verarbeitet werden");
        // Keeps a lasting failure from spinning and flooding the log: about ten entries a second
        // at most.
        stopp.warte(WARTE_S);
      }
    }
  }
};

Lauscher::Lauscher(std::shared_ptr<Gruppe> gruppe, std::shared_ptr<Transport> transport, Uhren uhren,
                   double stille_s)
    : kern_(std::make_shared<Kern>()) {
  kern_->gruppe = std::move(gruppe);
  kern_->transport = std::move(transport);
  kern_->uhr = uhren.uhr ? std::move(uhren.uhr) : wand_jetzt;
  kern_->mono = uhren.mono ? std::move(uhren.mono) : monoton_jetzt;
  kern_->stille_s = stille_s;
}

Lauscher::~Lauscher() { stoppe(); }

void Lauscher::starte() {
  std::lock_guard<std::mutex> g(faden_lock_);
  // The stop signal is never reset here, so a call after stoppe does nothing.
  if (faden_ || kern_->stopp.gesetzt()) return;
  // The thread captures its own reference to the core, not this, so it can outlive the Lauscher.
  auto k = kern_;
  faden_ = std::make_shared<std::thread>([k] {
    setze_fadenname("lauscher");
    k->empfange_schleife();
    {
      std::lock_guard<std::mutex> f(k->fertig_lock);
      // Set under the lock, so stoppe cannot miss the change between testing the flag and going to
      // sleep.
      k->fertig = true;
    }
    k->fertig_cv.notify_all();
  });
}

void Lauscher::stoppe() {
  std::shared_ptr<std::thread> faden;
  {
    std::lock_guard<std::mutex> g(faden_lock_);
    kern_->stopp.setze();
    // Taking the handle out lets a second call, such as the destructor after an explicit stoppe,
    // skip the join. The wait then runs without faden_lock_.
    faden = std::exchange(faden_, nullptr);
  }
  if (faden) {
    bool fertig;
    {
      std::unique_lock<std::mutex> f(kern_->fertig_lock);
      fertig = kern_->fertig_cv.wait_for(f, std::chrono::duration<double>(STOPP_FRIST_S),
                                         [this] { return kern_->fertig; });
    }
    if (fertig) {
      faden->join();
    } else {
      log::warnung(L, "Thread lauscher endete nicht innerhalb von 5 s");
      // Destroying a thread object that is still joinable would end the program, so it is let go
      // here.
      faden->detach();  // it holds the core; nothing it touches goes away
    }
  }
  // Reached on each call, also without a started thread, so the transport has to accept being
  // closed repeatedly.
  kern_->transport->schliesse();
}

// The reference points into the core, so it must not be used after the Lauscher is gone.
LauscherSchlange& Lauscher::ereignisse() { return kern_->ereignisse; }
json Lauscher::zustand() const { return kern_->zustand(); }
void Lauscher::verarbeite(const json& m, double empfangen, const std::string& absender) {
  kern_->verarbeite(m, empfangen, absender);
}
void Lauscher::pruefe_stille(double jetzt) { kern_->pruefe_stille(jetzt); }
bool Lauscher::ohne_schluessel() const { return !kern_->gruppe; }
std::size_t Lauscher::fremde_pakete() const { return kern_->fremde.load(std::memory_order_relaxed); }
std::optional<json> Lauscher::nimm_paket(const Bytes& paket) { return kern_->nimm_paket(paket); }

}  // namespace tarnello
