#include "core/knoten.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/gruppe.h"
#include "core/krypto.h"
#include "core/log.h"
#include "core/nachrichten.h"
#include "core/stopp.h"
#include "core/transport.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
constexpr std::string_view L = "tarnello.knoten";
// The receive thread waits this long per round, so it sees the stop signal
// (and a closed transport) within this time.
constexpr double EMPFANG_WARTE_S = 0.1;
constexpr double AUSLOESER_TAKT_S = 0.05;

double wanduhr() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
double monouhr() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
void schlafe_wirklich(double s) {
  if (s > 0 && std::isfinite(s)) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string standard_plattform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

bool ist_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Age of a state in seconds with one decimal place, null when there is no
// start or the difference is not a finite number.
json alter_s(double jetzt, const std::optional<double>& seit) {
  if (!seit) return nullptr;
  double a = std::nearbyint((jetzt - *seit) * 10.0) / 10.0;
  if (!std::isfinite(a)) return nullptr;
  return a;
}

json lage_felder(const Lage& l, double jetzt) {
  return json{{"bewegung", l.bewegung},
              {"anlass", l.anlass ? json(*l.anlass) : json(nullptr)},
              {"seit_s", alter_s(jetzt, l.seit)}};
}

// The system cuts thread names to 15 bytes: the distinguishing part goes
// first, and a cut never splits a UTF-8 sequence.
void setze_fadenname(const std::string& name) {
  std::string n = name.substr(0, 15);
  while (!n.empty() && n.size() < name.size() && (static_cast<unsigned char>(name[n.size()]) & 0xC0) == 0x80)
    n.pop_back();
  pthread_setname_np(pthread_self(), n.c_str());
}

struct Fertig {
  std::mutex lock;
  std::condition_variable cv;
  bool fertig = false;
};

}  // namespace

// ---- records ----

Takt::Takt(const Werte& w) : w_(w) {
  // Written as "not smaller" so that NaN is refused too.
  if (!(w.abruf_s < w.stille_s))
    throw TaktFehler(
        "abruf_s muss kleiner als stille_s sein (sonst gilt der Abrufer waehrend des Abrufs als weg)");
  if (!(w.hallo_s < w.stille_s))
    throw TaktFehler(
        "hallo_s muss kleiner als stille_s sein (sonst gilt jeder Partner zwischen zwei Hallos als weg)");
}

Passwort& Passwort::operator=(const Passwort& o) {
  if (this != &o) {
    vergiss(wert_);
    wert_ = o.wert_;
  }
  return *this;
}
// A moved-from string may keep its characters in its inline buffer: copy and wipe instead.
Passwort::Passwort(Passwort&& o) noexcept : wert_(o.wert_) { vergiss(o.wert_); }
Passwort& Passwort::operator=(Passwort&& o) noexcept {
  if (this != &o) {
    vergiss(wert_);
    wert_ = o.wert_;
    vergiss(o.wert_);
  }
  return *this;
}
Passwort::~Passwort() { vergiss(wert_); }

void PrintTo(const Passwort&, std::ostream* os) { *os << "***"; }

std::string KameraZugang::beschreibung() const {
  std::string s = id + " (" + benutzer + "@" + ip + ":" + std::to_string(port) + pfad + ", Passwort ";
  s += passwort.leer() ? "leer" : "***";
  if (ohne_ereignisse) s += ", nur Stream";
  return s + ")";
}
void PrintTo(const KameraZugang& k, std::ostream* os) { *os << k.beschreibung(); }

bool gleiche_lage(const Lage& a, const Lage& b) {
  return a.bewegung == b.bewegung && a.anlass == b.anlass && a.quelle == b.quelle;
}

std::string_view rollen_text(Rolle r) {
  switch (r) {
    case Rolle::liest: return "liest";
    case Rolle::fragt: return "fragt";
    case Rolle::aus: break;
  }
  return "aus";
}

// ---- the shared core ----

namespace {

// A trigger of a stream-only camera by one device, on this device's clock.
struct Ausloeser {
  double beginn = 0;
  double zuletzt = 0;
};

// Everything the node keeps about one camera.
struct Fach {
  explicit Fach(KameraZugang z) : zugang(std::move(z)) {}
  const KameraZugang zugang;
  // Written only by the camera's worker, read by every thread that builds a message.
  std::atomic<Rolle> rolle{Rolle::aus};
  std::atomic<long long> ok{0}, fehl{0};
  // Under the state lock:
  Lage lage;
  std::map<std::string, Ausloeser> ausloeser;  // stream-only cameras: sender -> trigger
  std::optional<double> eigenes_ende;          // stream-only cameras: end of the own trigger
};

}  // namespace

struct Knoten::Kern {
  Kern(std::string i, std::string n, long long r, std::shared_ptr<Gruppe> g, std::shared_ptr<Transport> tr,
       KnotenOptionen& o)
      : id(std::move(i)),
        name(std::move(n)),
        rang(r),
        plattform(o.plattform ? *o.plattform : standard_plattform()),
        version(std::move(o.version)),
        http_port(o.http_port),
        takt(o.takt),
        uhr(o.uhr ? std::move(o.uhr) : std::function<double()>(wanduhr)),
        mono(o.mono ? std::move(o.mono) : std::function<double()>(monouhr)),
        schlafe(o.schlafe ? std::move(o.schlafe) : std::function<void(double)>(schlafe_wirklich)),
        bei_lage(std::move(o.bei_lage)),
        beende_frist_s(o.beende_frist_s),
        gruppe(std::move(g)),
        transport(std::move(tr)) {}

  const std::string id, name;
  const long long rang;
  const std::string plattform, version;
  const std::optional<int> http_port;
  const Takt takt;
  const std::function<double()> uhr, mono;
  const std::function<void(double)> schlafe;
  const BeiLage bei_lage;
  const double beende_frist_s;
  const std::shared_ptr<Gruppe> gruppe;
  const std::shared_ptr<Transport> transport;

  std::vector<std::unique_ptr<Fach>> faecher;  // in the given order; fixed after construction
  std::map<std::string, Fach*, std::less<>> nach_id;

  std::atomic<bool> wach{true};
  std::atomic<bool> abschied{true};        // orderly stop: cancel subscriptions, say goodbye
  std::atomic<double> anlauf_beginn{0.0};  // monotonic time of starte
  Stoppsignal stopp;

  std::mutex sende_lock;     // 1.
  std::mutex rueckruf_lock;  // 2.
  mutable std::mutex zustand_lock;  // 3.; guards the fields below and every Fach's lage and triggers
  std::set<std::string> erreicht;
  std::map<std::string, Partner> partner;
  std::map<std::string, std::map<std::string, std::string>> partner_rollen;
  std::map<std::string, long long> letzte_t;  // per sender; never pruned
  long long letztes_t = 0;                    // of the own last packet

  Fach* fach(std::string_view kamera) const {
    auto it = nach_id.find(kamera);
    return it == nach_id.end() ? nullptr : it->second;
  }

  bool bereit(double jetzt) const {
    return wach.load() && jetzt - anlauf_beginn.load() >= takt.anlauf_s();
  }

  // ---- sending ----

  // A strictly rising `t` across all own packets: a wall clock that steps
  // back by up to the ordering window is bridged by counting on, because
  // partners would drop the packets as late; a larger step is a new clock.
  long long naechstes_t_gehalten() {
    const double ms = uhr() * 1000.0;
    long long u;
    if (!std::isfinite(ms)) u = letztes_t;
    else if (ms >= 9.2e18) u = LLONG_MAX;
    else if (ms <= -9.2e18) u = LLONG_MIN;
    else u = static_cast<long long>(ms);  // fraction cut off
    long long t;
    if (u > letztes_t || static_cast<__int128>(letztes_t) - u > REIHENFOLGE_FENSTER_MS)
      t = u;
    else
      t = letztes_t == LLONG_MAX ? letztes_t : letztes_t + 1;
    letztes_t = t;
    return t;
  }

  Bytes packe_gehalten(json m) {
    m["id"] = id;
    const long long t = naechstes_t_gehalten();
    // +0.5 ms: the sealing cuts the fraction off, so exactly t lands in the packet.
    return gruppe->verpacke(m, (static_cast<double>(t) + 0.5) / 1000.0);
  }

  // Seals under the state lock and sends under the send lock.
  void sende(const json& m) {
    std::lock_guard<std::mutex> s(sende_lock);
    Bytes p;
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      p = packe_gehalten(m);
    }
    transport->sende(p);
  }

  json hallo_gehalten(double jetzt) const {
    json kameras = json::object();
    bool fragt = false;
    for (const auto& f : faecher) {
      if (f->zugang.ohne_ereignisse) continue;
      const Rolle r = f->rolle.load();
      fragt = fragt || r == Rolle::fragt;
      json e = lage_felder(f->lage, jetzt);
      e["rolle"] = std::string(rollen_text(r));
      kameras[f->zugang.id] = std::move(e);
    }
    json m{{"typ", "hallo"},
           {"name", name},
           {"rang", rang},
           // A device still polling keeps its place until its subscriptions are gone.
           {"wach", bereit(jetzt) || fragt},
           {"erreicht", json(erreicht)},  // a std::set: sorted ascending
           {"kameras", std::move(kameras)},
           {"v", 1},
           {"plattform", plattform},
           {"version", version},
           {"http_port", http_port ? json(*http_port) : json(nullptr)}};
    return m;
  }

  void sende_hallo() {
    std::lock_guard<std::mutex> s(sende_lock);
    Bytes p;
    {
      const double jetzt = mono();
      std::lock_guard<std::mutex> z(zustand_lock);
      p = packe_gehalten(hallo_gehalten(jetzt));
    }
    transport->sende(p);
  }

  // ---- election ----

  std::optional<std::string> abrufer_gehalten(const std::string& kamera, double jetzt) const {
    std::vector<Partner> liste;
    liste.reserve(partner.size() + 1);
    liste.push_back(Partner{id, rang, bereit(jetzt), jetzt, erreicht});
    for (const auto& [_, p] : partner) liste.push_back(p);
    return abrufer(liste, kamera, jetzt, takt.stille_s());
  }

  std::optional<std::string> abrufer_fuer(const std::string& kamera) const {
    const double jetzt = mono();
    std::lock_guard<std::mutex> z(zustand_lock);
    return abrufer_gehalten(kamera, jetzt);
  }

  // ---- states and the owner's callback ----

  // Calls bei_lage with the state current now. Calls never overlap; the
  // state is read under the state lock, the call runs outside it.
  void melde(const Fach& f) {
    std::lock_guard<std::mutex> r(rueckruf_lock);
    Lage l;
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      l = f.lage;
    }
    const std::string text = "bei_lage(" + f.zugang.id + ") hat eine Ausnahme geworfen";
    try {
      if (bei_lage) bei_lage(f.zugang.id, l);
    } catch (const std::exception& e) {
      // Only the kind: the owner's text is not ours to put into the log.
      log::fehler(L, text, std::runtime_error(art(e)));
    } catch (...) {
      log::fehler(L, text);
    }
  }

  // Stores a new state of a camera and tells the owner, unless nothing that
  // counts has changed. (The camera worker's own states will also send an
  // `ereignis` here, under the send lock, when this device polls.)
  void uebernimm(Fach& f, const Lage& neu) {
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      if (gleiche_lage(f.lage, neu)) return;
      f.lage = neu;
    }
    melde(f);
  }

  // A state reported by another device: taken only from the camera's
  // elected poller, and never while this device polls the camera itself.
  void spiegle(Fach& f, const std::string& absender, const GemeldeteLage& g, double empfangen) {
    if (f.zugang.ohne_ereignisse || f.rolle.load() == Rolle::fragt) return;
    auto a = abrufer_fuer(f.zugang.id);
    if (!a || *a != absender) return;
    Lage neu;
    neu.bewegung = g.bewegung;
    neu.anlass = anlass_fuer_anzeige(g.anlass);
    if (g.seit_s) neu.seit = empfangen - *g.seit_s;
    neu.quelle = absender;
    uebernimm(f, neu);
  }

  // Stream-only cameras: the trigger table per camera (Fach::ausloeser,
  // Fach::eigenes_ende) is in place; taking a reported trigger, ending a
  // departed sender's triggers and the watcher's expiry round come with
  // triggered showing and run from exactly these three places.
  void nimm_ausgeloest(Fach&, const std::string& /*absender*/, const GemeldeteLage&, double /*empfangen*/) {}
  void vergiss_absender(const std::string& /*absender*/) {}
  void pruefe_ausgeloest() {}

  // ---- receiving ----

  void verarbeite(const json& m, double empfangen) {
    auto n = lies_nachricht(m);
    if (!n) {
      log::debug(L, "Paket verworfen: Schema verletzt");
      return;
    }
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      auto it = letzte_t.find(n->id);
      const long long zuletzt = it == letzte_t.end() ? n->t : it->second;
      const __int128 zurueck = static_cast<__int128>(zuletzt) - n->t;
      if (zurueck > 0 && zurueck <= REIHENFOLGE_FENSTER_MS) {
        log::debug(L, "Paket von " + fuer_log(n->id) +
                          " verworfen: verspaetet (aelter als das zuletzt angenommene)");
        return;
      }
      letzte_t[n->id] = n->t;
      if (n->typ == Typ::tschuess) {
        partner.erase(n->id);
        partner_rollen.erase(n->id);
      } else if (n->typ == Typ::hallo) {
        partner[n->id] = Partner{n->id, n->rang, n->wach, empfangen, n->erreicht};
        auto& rollen = partner_rollen[n->id];
        rollen.clear();
        for (const auto& e : n->kameras) rollen[e.kamera] = e.rolle;
      }
    }
    switch (n->typ) {
      case Typ::tschuess:
        vergiss_absender(n->id);
        break;
      case Typ::hallo:
        for (const auto& e : n->kameras) {
          Fach* f = fach(e.kamera);
          if (f && !f->zugang.ohne_ereignisse && e.rolle == "fragt" && e.lage)
            spiegle(*f, n->id, *e.lage, empfangen);
        }
        break;
      case Typ::ereignis:
        if (Fach* f = fach(n->kamera)) {
          if (f->zugang.ohne_ereignisse)
            nimm_ausgeloest(*f, n->id, n->lage, empfangen);
          else
            spiegle(*f, n->id, n->lage, empfangen);
        }
        break;
    }
  }

  bool ist_eigenes(const json& m) const {
    auto it = m.find("id");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  }

  // ---- thread bodies ----

  void empfange_schleife() {
    while (!stopp.gesetzt()) {
      try {
        auto d = transport->empfange(EMPFANG_WARTE_S);
        if (!d) continue;
        auto m = gruppe->entpacke(d->paket, uhr());
        // Own packets come back by the multicast loop; they must not make
        // this device its own unicast partner.
        if (!m || ist_eigenes(*m)) continue;
        transport->merke(d->absender);
        verarbeite(*m, mono());
      } catch (const std::exception& e) {
        log::fehler(L, "Empfang: Paket konnte nicht verarbeitet werden", e);
        stopp.warte(EMPFANG_WARTE_S);  // a lasting failure must not spin
      } catch (...) {
        log::fehler(L, "Empfang: Paket konnte nicht verarbeitet werden");
        stopp.warte(EMPFANG_WARTE_S);
      }
    }
  }

  void takt_schleife() {
    do {
      try {
        sende_hallo();
      } catch (const std::exception& e) {
        log::fehler(L, "Hallo senden fehlgeschlagen", e);
      } catch (...) {
        log::fehler(L, "Hallo senden fehlgeschlagen");
      }
    } while (!stopp.warte(takt.hallo_s()));
  }

  // The camera's worker. Its rounds (reachability check, election, polling
  // as the poller, role changes with their heartbeats) slot in here; until
  // then the camera keeps the role "aus" and the worker waits for the end.
  void arbeite(Fach&) {
    while (!stopp.warte(1.0)) {
    }
  }

  void ausloeser_schleife() {
    while (!stopp.warte(AUSLOESER_TAKT_S)) {
      try {
        pruefe_ausgeloest();
      } catch (const std::exception& e) {
        log::fehler(L, "Ausloeser: Durchlauf fehlgeschlagen", e);
      } catch (...) {
        log::fehler(L, "Ausloeser: Durchlauf fehlgeschlagen");
      }
    }
  }
};

struct Knoten::Faden {
  std::string name;  // full name for log lines
  std::thread faden;
  std::shared_ptr<Fertig> fertig;
};

// ---- the node ----

Knoten::Knoten(std::string geraet_id, std::string name, long long rang, std::shared_ptr<Gruppe> gruppe,
               std::shared_ptr<Transport> transport, std::vector<KameraZugang> kameras,
               KnotenOptionen optionen) {
  if (geraet_id.empty() || !ist_ascii(geraet_id))
    throw KnotenFehler("geraet_id muss ein nicht leerer ASCII-String sein");
  if (!gruppe) throw KnotenFehler("Knoten ohne Gruppe");
  if (!transport) throw KnotenFehler("Knoten ohne Transport");
  kern_ = std::make_shared<Kern>(std::move(geraet_id), std::move(name), rang, std::move(gruppe),
                                 std::move(transport), optionen);
  for (auto& k : kameras) {
    if (kern_->nach_id.count(k.id)) throw KnotenFehler("Kamera " + k.id + " ist doppelt angegeben");
    auto f = std::make_unique<Fach>(std::move(k));
    kern_->nach_id.emplace(f->zugang.id, f.get());
    kern_->faecher.push_back(std::move(f));
  }
}

Knoten::~Knoten() {
  try {
    bool laeuft;
    {
      std::lock_guard<std::mutex> g(lauf_lock_);
      laeuft = gestartet_ && !beendet_;
    }
    if (laeuft) beende(false);
  } catch (...) {
    // a destructor must not throw; beende logs its own failures
  }
}

void Knoten::starte() {
  std::lock_guard<std::mutex> g(lauf_lock_);
  if (gestartet_ || beendet_) return;
  gestartet_ = true;
  auto k = kern_;
  k->anlauf_beginn = k->mono();
  auto los = [&](const std::string& suffix, std::function<void()> koerper) {
    auto f = std::make_unique<Faden>();
    f->name = k->id + "-" + suffix;
    f->fertig = std::make_shared<Fertig>();
    const std::string os_name = suffix + "-" + k->id;
    f->faden = std::thread([k, fertig = f->fertig, name = f->name, os_name, koerper = std::move(koerper)] {
      setze_fadenname(os_name);
      try {
        koerper();
      } catch (const std::exception& e) {
        log::fehler(L, "Thread " + name + " abgebrochen", e);
      } catch (...) {
        log::fehler(L, "Thread " + name + " abgebrochen");
      }
      {
        std::lock_guard<std::mutex> l(fertig->lock);
        fertig->fertig = true;
      }
      fertig->cv.notify_all();
    });
    faeden_.push_back(std::move(f));
  };
  Kern* kp = k.get();  // kept alive by the copy of k in every thread
  los("empfang", [kp] { kp->empfange_schleife(); });
  los("takt", [kp] { kp->takt_schleife(); });
  bool ohne = false;
  for (auto& f : k->faecher) {
    if (f->zugang.ohne_ereignisse) {
      ohne = true;
      continue;
    }
    Fach* fp = f.get();
    los(f->zugang.id, [kp, fp] { kp->arbeite(*fp); });
  }
  if (ohne) los("ausloeser", [kp] { kp->ausloeser_schleife(); });
}

void Knoten::stoppe() { beende(true); }
void Knoten::verstumme() { beende(false); }

void Knoten::beende(bool abschied) {
  std::lock_guard<std::mutex> g(lauf_lock_);
  if (beendet_) return;
  beendet_ = true;
  auto k = kern_;
  k->abschied = abschied;
  k->stopp.setze();

  // One deadline for all threads together, on the steady clock of the waits.
  const double frist = std::clamp(std::isfinite(k->beende_frist_s) ? k->beende_frist_s : 20.0, 0.0, 3600.0);
  const auto ende = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(frist));
  for (auto& f : faeden_) {
    bool fertig;
    {
      std::unique_lock<std::mutex> l(f->fertig->lock);
      fertig = f->fertig->cv.wait_until(l, ende, [&] { return f->fertig->fertig; });
    }
    if (fertig) {
      f->faden.join();
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "%.0f", frist);
      log::warnung(L, "Thread " + f->name + " endete nicht innerhalb von " + text + " s");
      f->faden.detach();  // it holds the core; nothing it touches goes away
    }
  }
  faeden_.clear();

  if (abschied) {
    for (int i = 0; i < 3; ++i) {
      if (i > 0) k->schlafe(k->takt.wiederholung_s());
      try {
        k->sende(json{{"typ", "tschuess"}});
      } catch (const std::exception& e) {
        log::fehler(L, "Tschuess senden fehlgeschlagen", e);
      } catch (...) {
        log::fehler(L, "Tschuess senden fehlgeschlagen");
      }
    }
  }
  k->transport->schliesse();
}

void Knoten::setze_wach(bool wach) {
  kern_->wach = wach;
  if (!wach) return;  // the workers notice; a polling one cancels before the role drops
  try {
    kern_->sende_hallo();
  } catch (const std::exception& e) {
    log::fehler(L, "Hallo senden fehlgeschlagen", e);
  } catch (...) {
    log::fehler(L, "Hallo senden fehlgeschlagen");
  }
}

bool Knoten::wach() const { return kern_->wach.load(); }

std::optional<std::string> Knoten::abrufer_fuer(const std::string& kamera) const {
  return kern_->abrufer_fuer(kamera);
}

const std::string& Knoten::id() const { return kern_->id; }
const std::string& Knoten::name() const { return kern_->name; }
long long Knoten::rang() const { return kern_->rang; }
const std::string& Knoten::plattform() const { return kern_->plattform; }
const std::string& Knoten::version() const { return kern_->version; }
std::optional<int> Knoten::http_port() const { return kern_->http_port; }
const Takt& Knoten::takt() const { return kern_->takt; }

std::vector<std::string> Knoten::kamera_ids() const {
  std::vector<std::string> ids;
  for (const auto& f : kern_->faecher) ids.push_back(f->zugang.id);
  return ids;
}

std::set<std::string> Knoten::ohne() const {
  std::set<std::string> s;
  for (const auto& f : kern_->faecher)
    if (f->zugang.ohne_ereignisse) s.insert(f->zugang.id);
  return s;
}

Lage Knoten::lage(const std::string& kamera) const {
  const Fach* f = kern_->fach(kamera);
  if (!f) return Lage{};
  std::lock_guard<std::mutex> z(kern_->zustand_lock);
  return f->lage;
}

std::map<std::string, Lage> Knoten::lagen() const {
  std::map<std::string, Lage> m;
  std::lock_guard<std::mutex> z(kern_->zustand_lock);
  for (const auto& f : kern_->faecher) m[f->zugang.id] = f->lage;
  return m;
}

std::map<std::string, Rolle> Knoten::rollen() const {
  std::map<std::string, Rolle> m;
  for (const auto& f : kern_->faecher) m[f->zugang.id] = f->rolle.load();
  return m;
}

std::map<std::string, Statistik> Knoten::statistik() const {
  std::map<std::string, Statistik> m;
  for (const auto& f : kern_->faecher) m[f->zugang.id] = Statistik{f->ok.load(), f->fehl.load()};
  return m;
}

std::set<std::string> Knoten::erreicht() const {
  std::lock_guard<std::mutex> z(kern_->zustand_lock);
  return kern_->erreicht;
}

std::map<std::string, Partner> Knoten::partner() const {
  std::lock_guard<std::mutex> z(kern_->zustand_lock);
  return kern_->partner;
}

std::map<std::string, std::map<std::string, std::string>> Knoten::partner_rollen() const {
  std::lock_guard<std::mutex> z(kern_->zustand_lock);
  return kern_->partner_rollen;
}

namespace detail {

void verarbeite(Knoten& k, const nlohmann::json& nachricht, double empfangen) {
  k.kern_->verarbeite(nachricht, empfangen);
}

void setze_erreicht(Knoten& k, const std::string& kamera, bool erreichbar) {
  std::lock_guard<std::mutex> z(k.kern_->zustand_lock);
  if (erreichbar)
    k.kern_->erreicht.insert(kamera);
  else
    k.kern_->erreicht.erase(kamera);
}

}  // namespace detail
}  // namespace tarnello
