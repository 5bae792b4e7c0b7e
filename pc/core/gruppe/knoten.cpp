#include "core/gruppe/knoten.h"

#include "core/system/plattform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kamera/bewegung.h"
#include "core/gruppe/arbeiter.h"
#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/gruppe/nachrichten.h"
#include "core/basis/stopp.h"
#include "core/gruppe/transport.h"
#include "core/basis/uhr.h"
#include "core/basis/faden.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
constexpr std::string_view L = "tarnello.knoten";
// The receive thread waits this long per round, so it sees the stop signal
// (and a closed transport) within this time.
constexpr double EMPFANG_WARTE_S = 0.1;
constexpr double AUSLOESER_TAKT_S = 0.05;

void schlafe_wirklich(double s) {
  if (s > 0 && std::isfinite(s)) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string standard_plattform() { return std::string(sys::PLATTFORM); }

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

struct Fertig {
  std::mutex lock;
  std::condition_variable cv;
  bool fertig = false;
};

bool warte_auf_signal(Stoppsignal& s, double sekunden) { return s.warte(sekunden); }

}  // namespace

// ---- the shared core ----

namespace {

// A trigger of a stream-only camera by one device, on this device's clock.
struct Ausloeser {
  double beginn = 0;
  double zuletzt = 0;
};

// Everything the node keeps about one camera: the access record, role and
// counters as its worker publishes them, and under the state lock:
struct Fach : Kamerastand {
  explicit Fach(KameraZugang z) : Kamerastand(std::move(z)) {}
  Lage lage;
  std::map<std::string, Ausloeser> ausloeser;  // stream-only cameras: sender -> trigger
  std::optional<double> eigenes_ende;          // stream-only cameras: end of the own trigger
};

}  // namespace

struct Knoten::Kern : std::enable_shared_from_this<Knoten::Kern> {
  Kern(std::string i, std::string n, long long r, std::shared_ptr<Gruppe> g, std::shared_ptr<Transport> tr,
       KnotenOptionen& o)
      : id(std::move(i)),
        name(std::move(n)),
        rang(r),
        plattform(o.plattform ? *o.plattform : standard_plattform()),
        version(std::move(o.version)),
        http_port(o.http_port),
        takt(o.takt),
        uhr(o.uhr ? std::move(o.uhr) : std::function<double()>(wand_jetzt)),
        mono(o.mono ? std::move(o.mono) : std::function<double()>(monoton_jetzt)),
        schlafe(o.schlafe ? std::move(o.schlafe) : std::function<void(double)>(schlafe_wirklich)),
        warte(o.warte ? std::move(o.warte) : std::function<bool(Stoppsignal&, double)>(warte_auf_signal)),
        erreichbar(o.erreichbar ? std::move(o.erreichbar)
                                : std::function<bool(const KameraZugang&)>([](const KameraZugang& z) {
                                    return tcp_erreichbar(z.ip, z.port, 1.0);
                                  })),
        klient_fabrik(std::move(o.klient_fabrik)),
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
  const std::function<bool(Stoppsignal&, double)> warte;
  const std::function<bool(const KameraZugang&)> erreichbar;
  const KlientFabrik klient_fabrik;  // empty: onvif_ereignisklient on this node's clock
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
  std::set<std::string> still_gemeldet;       // partners whose silence has been logged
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
    } catch (...) {
      // Only the kind: the owner's text is not ours to put into the log.
      log::verschluckt(log::Stufe::fehler, L, text);
    }
  }

  // ---- own states, their `ereignis` and its repeats ----

  // The own message about a camera, with the state current now.
  json eigene_nachricht_gehalten(const Fach& f, double jetzt) const {
    if (f.zugang.ohne_ereignisse) {
      auto it = f.ausloeser.find(id);
      if (it != f.ausloeser.end())
        return json{{"typ", "ereignis"},
                    {"kamera", f.zugang.id},
                    {"bewegung", true},
                    {"anlass", std::string(ANLASS_AUSGELOEST)},
                    {"seit_s", alter_s(jetzt, it->second.beginn)}};
      return json{{"typ", "ereignis"}, {"kamera", f.zugang.id}, {"bewegung", false},
                  {"anlass", nullptr}, {"seit_s", nullptr}};
    }
    json m = lage_felder(f.lage, jetzt);
    m["typ"] = "ereignis";
    m["kamera"] = f.zugang.id;
    return m;
  }

  // The first copy goes out at once (the caller holds the send lock); a
  // short-lived thread sends two more, each sealed anew with the state of
  // its moment: receivers drop a packet older than one already taken, and a
  // `hallo` may have gone out in between.
  void sende_erstes(Fach& f, const Bytes& p) {
    transport->sende(p);
    std::shared_ptr<Kern> selbst = shared_from_this();
    Fach* fp = &f;
    std::thread([selbst, fp] {
      setze_fadenname("wdh-" + selbst->id);
      try {
        selbst->wiederhole_ereignis(*fp);
      } catch (const std::exception& e) {
        log::fehler(L, "Ereignis senden fehlgeschlagen", e);
      } catch (...) {
        log::fehler(L, "Ereignis senden fehlgeschlagen");
      }
    }).detach();
  }

  void wiederhole_ereignis(Fach& f) {
    for (int i = 0; i < 2; ++i) {
      if (warte(stopp, takt.wiederholung_s())) return;
      std::lock_guard<std::mutex> s(sende_lock);
      Bytes p;
      {
        const double jetzt = mono();
        std::lock_guard<std::mutex> z(zustand_lock);
        if (stopp.gesetzt()) return;
        // A device that no longer polls repeats nothing.
        if (!f.zugang.ohne_ereignisse && f.rolle.load() != Rolle::fragt && !f.gibt_ab.load()) return;
        p = packe_gehalten(eigene_nachricht_gehalten(f, jetzt));
      }
      transport->sende(p);
    }
  }

  // Stores a new state of a camera and tells the owner, unless nothing that
  // counts has changed. With `senden`, the poller announces the change with
  // an `ereignis` and its repeats; with `nur_ohne_abrufer`, the state is
  // taken only while the election finds nobody.
  void uebernimm(Fach& f, const Lage& neu, bool senden = false, bool nur_ohne_abrufer = false) {
    std::unique_lock<std::mutex> s(sende_lock, std::defer_lock);
    if (senden) s.lock();
    std::optional<Bytes> p;
    {
      const double jetzt = mono();
      std::lock_guard<std::mutex> z(zustand_lock);
      if (nur_ohne_abrufer && abrufer_gehalten(f.zugang.id, jetzt)) return;
      if (gleiche_lage(f.lage, neu)) return;
      f.lage = neu;
      if (senden && (f.rolle.load() == Rolle::fragt || f.gibt_ab.load()))
        p = packe_gehalten(eigene_nachricht_gehalten(f, jetzt));
    }
    if (p) sende_erstes(f, *p);
    if (s.owns_lock()) s.unlock();
    melde(f);
  }

  // Whether a state from `absender` counts: from the camera's elected
  // poller; and while that one has no subscription yet (it has not reported
  // "fragt"), from the device whose state is shown now, which goes on
  // pulling until the newcomer has taken over.
  bool darf_spiegeln_gehalten(const Fach& f, const std::string& absender, double jetzt) const {
    const auto a = abrufer_gehalten(f.zugang.id, jetzt);
    if (!a) return false;
    if (*a == absender) return true;
    if (f.lage.quelle != absender) return false;
    if (*a == id) return f.rolle.load() != Rolle::fragt;
    const auto r = partner_rollen.find(*a);
    if (r == partner_rollen.end()) return true;
    const auto k = r->second.find(f.zugang.id);
    return k == r->second.end() || k->second != "fragt";
  }

  // A state reported by another device (see darf_spiegeln_gehalten), never
  // taken while this device polls the camera itself.
  void spiegle(Fach& f, const std::string& absender, const GemeldeteLage& g, double empfangen) {
    if (f.zugang.ohne_ereignisse || f.rolle.load() == Rolle::fragt) return;
    {
      const double jetzt = mono();
      std::lock_guard<std::mutex> z(zustand_lock);
      if (!darf_spiegeln_gehalten(f, absender, jetzt)) return;
    }
    Lage neu;
    neu.bewegung = g.bewegung;
    neu.anlass = anlass_fuer_anzeige(g.anlass);
    if (g.seit_s) neu.seit = empfangen - *g.seit_s;
    neu.quelle = absender;
    uebernimm(f, neu);
  }

  // ---- stream-only cameras ----

  // The state follows from the trigger table: the earliest start wins, among
  // equal starts the smallest device id. True when it changed.
  bool vereinigung_gehalten(Fach& f) {
    Lage neu;
    const std::pair<const std::string, Ausloeser>* wahl = nullptr;
    for (const auto& e : f.ausloeser)  // ascending ids: the first of equal starts stays
      if (!wahl || e.second.beginn < wahl->second.beginn) wahl = &e;
    if (wahl) {
      neu.bewegung = true;
      neu.anlass = std::string(ANLASS_AUSGELOEST);
      neu.seit = wahl->second.beginn;
      neu.quelle = wahl->first;
    }
    if (gleiche_lage(f.lage, neu)) return false;
    f.lage = neu;
    return true;
  }

  std::optional<bool> zeige(const std::string& kamera, double dauer_s) {
    Fach* f = fach(kamera);
    if (!f || !f->zugang.ohne_ereignisse) return false;
    if (stopp.gesetzt()) return std::nullopt;
    if (!std::isfinite(dauer_s) || dauer_s < 0) dauer_s = 0;
    const double jetzt = mono();
    bool geaendert;
    {
      std::lock_guard<std::mutex> s(sende_lock);
      Bytes p;
      {
        std::lock_guard<std::mutex> z(zustand_lock);
        auto it = f->ausloeser.find(id);
        const double beginn = it == f->ausloeser.end() ? jetzt : it->second.beginn;
        f->ausloeser[id] = Ausloeser{beginn, jetzt};
        // A new call during a running trigger never shortens it.
        f->eigenes_ende = std::max(f->eigenes_ende.value_or(0.0), jetzt + dauer_s);
        geaendert = vereinigung_gehalten(*f);
        p = packe_gehalten(eigene_nachricht_gehalten(*f, jetzt));
      }
      sende_erstes(*f, p);
    }
    if (geaendert) melde(*f);
    return true;
  }

  // A trigger reported by any device of the group (there is no poller of a
  // stream-only camera, so no election check).
  void nimm_ausgeloest(Fach& f, const std::string& absender, const GemeldeteLage& g, double empfangen) {
    bool geaendert;
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      if (g.bewegung) {
        auto it = f.ausloeser.find(absender);
        double beginn;
        if (g.seit_s)
          beginn = empfangen - *g.seit_s;
        else
          beginn = it == f.ausloeser.end() ? empfangen : it->second.beginn;
        f.ausloeser[absender] = Ausloeser{beginn, empfangen};
      } else {
        f.ausloeser.erase(absender);
      }
      geaendert = vereinigung_gehalten(f);
    }
    if (geaendert) melde(f);
  }

  // A device's triggers end with its goodbye.
  void vergiss_absender(const std::string& absender) {
    for (auto& fp : faecher) {
      Fach& f = *fp;
      if (!f.zugang.ohne_ereignisse) continue;
      bool geaendert = false;
      {
        std::lock_guard<std::mutex> z(zustand_lock);
        if (f.ausloeser.erase(absender)) geaendert = vereinigung_gehalten(f);
      }
      if (geaendert) melde(f);
    }
  }

  // The watcher's round: the own trigger ends at its time; a foreign one when
  // its sender has been silent (crash, lost network: no goodbye came) or
  // nothing was heard of it for AUSGELOEST_VERFALL_S.
  void pruefe_ausgeloest() {
    for (auto& fp : faecher) {
      Fach& f = *fp;
      if (!f.zugang.ohne_ereignisse) continue;
      bool geaendert;
      {
        std::lock_guard<std::mutex> s(sende_lock);
        std::optional<Bytes> p;
        {
          const double jetzt = mono();
          std::lock_guard<std::mutex> z(zustand_lock);
          if (f.eigenes_ende && jetzt >= *f.eigenes_ende) {
            f.eigenes_ende.reset();
            f.ausloeser.erase(id);
            p = packe_gehalten(eigene_nachricht_gehalten(f, jetzt));
          }
          for (auto it = f.ausloeser.begin(); it != f.ausloeser.end();) {
            bool alt = false;
            if (it->first != id) {
              alt = jetzt - it->second.zuletzt > AUSGELOEST_VERFALL_S;
              auto pa = partner.find(it->first);
              if (pa != partner.end() && jetzt - pa->second.zuletzt > takt.stille_s()) alt = true;
            }
            it = alt ? f.ausloeser.erase(it) : std::next(it);
          }
          geaendert = vereinigung_gehalten(f);
        }
        if (p) sende_erstes(f, *p);
      }
      if (geaendert) melde(f);
    }
  }

  // ---- receiving ----

  // True for a `hallo` of a partner not heard within the silence window
  // (new, or back after a split of the network): it gets a `hallo` at once,
  // so that both sides decide on the same view of the group without waiting
  // a heartbeat period each.
  bool verarbeite(const json& m, double empfangen) {
    auto n = lies_nachricht(m);
    if (!n) {
      log::debug(L, "Paket verworfen: Schema verletzt");
      return false;
    }
    bool wieder_da = false, antworten = false;
    {
      std::lock_guard<std::mutex> z(zustand_lock);
      auto it = letzte_t.find(n->id);
      const long long zuletzt = it == letzte_t.end() ? n->t : it->second;
      const __int128 zurueck = static_cast<__int128>(zuletzt) - n->t;
      if (zurueck > 0 && zurueck <= REIHENFOLGE_FENSTER_MS) {
        log::debug(L, "Paket von " + fuer_log(n->id) +
                          " verworfen: verspaetet (aelter als das zuletzt angenommene)");
        return false;
      }
      letzte_t[n->id] = n->t;
      if (n->typ == Typ::tschuess) {
        partner.erase(n->id);
        partner_rollen.erase(n->id);
        still_gemeldet.erase(n->id);
      } else if (n->typ == Typ::hallo) {
        wieder_da = still_gemeldet.erase(n->id) > 0;
        const auto alt = partner.find(n->id);
        antworten = alt == partner.end() || !(empfangen - alt->second.zuletzt <= takt.stille_s());
        partner[n->id] = Partner{n->id, n->rang, n->wach, empfangen, n->erreicht};
        auto& rollen = partner_rollen[n->id];
        rollen.clear();
        for (const auto& e : n->kameras) rollen[e.kamera] = e.rolle;
      }
    }
    if (wieder_da) log::info(L, id + ": Partner " + fuer_log(n->id) + " wieder zu hoeren");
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
    return antworten;
  }

  bool ist_eigenes(const json& m) const {
    auto it = m.find("id");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  }

  // A partner silent for longer than the silence window is logged once,
  // and its return once (verarbeite): a lost network shows in the log
  // without a line per heartbeat.
  void pruefe_stille() {
    std::vector<std::string> neu_still;
    {
      const double jetzt = mono();
      std::lock_guard<std::mutex> z(zustand_lock);
      for (const auto& [wer, p] : partner)
        if (!(jetzt - p.zuletzt <= takt.stille_s()) && still_gemeldet.insert(wer).second) neu_still.push_back(wer);
    }
    char text[48];
    std::snprintf(text, sizeof text, " seit %.0f s still", takt.stille_s());
    for (const auto& wer : neu_still) log::info(L, id + ": Partner " + fuer_log(wer) + text);
  }

  // ---- thread bodies ----

  void empfange_schleife() {
    while (!stopp.gesetzt()) {
      try {
        pruefe_stille();
        auto d = transport->empfange(EMPFANG_WARTE_S);
        if (!d) continue;
        auto m = gruppe->entpacke(d->paket, uhr());
        // Own packets come back by the multicast loop; they must not make
        // this device its own unicast partner.
        if (!m || ist_eigenes(*m)) continue;
        transport->merke(d->absender);
        if (verarbeite(*m, mono())) {
          try {
            sende_hallo();
          } catch (const std::exception& e) {
            log::fehler(L, "Hallo senden fehlgeschlagen", e);
          }
        }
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
    } while (!warte(stopp, takt.hallo_s()));
  }

  bool eine_kamera_fragt() const {
    return std::any_of(faecher.begin(), faecher.end(),
                       [](const auto& f) { return f->rolle.load() == Rolle::fragt; });
  }

  // A partner still reports "fragt" for the camera in a fresh `hallo`.
  bool anderer_fragt(const std::string& kamera) const {
    const double jetzt = mono();
    std::lock_guard<std::mutex> z(zustand_lock);
    for (const auto& [wer, rollen] : partner_rollen) {
      auto r = rollen.find(kamera);
      if (r == rollen.end() || r->second != "fragt") continue;
      auto p = partner.find(wer);
      if (p != partner.end() && jetzt - p->second.zuletzt <= takt.stille_s()) return true;
    }
    return false;
  }

  void setze_erreicht_gehalten(const std::string& kamera, bool ok) {
    std::lock_guard<std::mutex> z(zustand_lock);
    if (ok)
      erreicht.insert(kamera);
    else
      erreicht.erase(kamera);
  }

  // ---- what the camera workers see of the node ----

  class Sicht final : public Knotensicht {
   public:
    explicit Sicht(Kern& k) : k_(k) {}
    const std::string& id() const override { return k_.id; }
    const Takt& takt() const override { return k_.takt; }
    double mono() const override { return k_.mono(); }
    bool warte(double sekunden) override { return k_.warte(k_.stopp, sekunden); }
    bool gestoppt() const override { return k_.stopp.gesetzt(); }
    bool abschied() const override { return k_.abschied.load(); }
    bool bereit(double jetzt) const override { return k_.bereit(jetzt); }
    std::optional<std::string> abrufer_fuer(const std::string& kamera) const override {
      return k_.abrufer_fuer(kamera);
    }
    bool anderer_fragt(const std::string& kamera) const override { return k_.anderer_fragt(kamera); }
    bool eine_kamera_fragt() const override { return k_.eine_kamera_fragt(); }
    Lage lage(const std::string& kamera) const override {
      const Fach* f = k_.fach(kamera);
      if (!f) return Lage{};
      std::lock_guard<std::mutex> z(k_.zustand_lock);
      return f->lage;
    }
    void sende_hallo() override { k_.sende_hallo(); }
    bool erreichbar(const KameraZugang& zugang) override { return k_.erreichbar(zugang); }
    void setze_erreicht(const std::string& kamera, bool ok) override { k_.setze_erreicht_gehalten(kamera, ok); }
    std::unique_ptr<EreignisKlient> neuer_klient(const KameraZugang& zugang) override {
      return k_.klient_fabrik ? k_.klient_fabrik(zugang) : onvif_ereignisklient(zugang, k_.mono, k_.schlafe);
    }
    void uebernimm(Kamerastand& kamera, const Lage& neu, bool senden, bool nur_ohne_abrufer) override {
      // Every Kamerastand a worker is given is one of this node's Faecher.
      if (Fach* f = k_.fach(kamera.zugang.id)) k_.uebernimm(*f, neu, senden, nur_ohne_abrufer);
    }

   private:
    Kern& k_;
  };

  void arbeite(Fach& f) {
    Sicht sicht(*this);
    tarnello::arbeite(sicht, f);
  }

  void ausloeser_schleife() {
    while (!warte(stopp, AUSLOESER_TAKT_S)) {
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
      } catch (...) {
        log::verschluckt(log::Stufe::fehler, L, "Thread " + name + " abgebrochen");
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

std::optional<bool> Knoten::zeige(const std::string& kamera, double dauer_s) {
  return kern_->zeige(kamera, dauer_s);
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
  k.kern_->setze_erreicht_gehalten(kamera, erreichbar);
}

}  // namespace detail
}  // namespace tarnello
