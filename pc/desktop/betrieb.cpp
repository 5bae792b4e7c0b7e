/*
 * Runs the group node over its lifetime: the factory builds it on a transport, Halter publishes it
 * to readers on other threads, and Betrieb starts, restarts and finally stops it. States flow from
 * the node's callback through a generation check into LagenSchlange, and pumpe_lagen hands them on
 * to the display. A restart raises the generation, stops the old node, queues a reset marker, then
 * builds, starts and publishes the new node. Whoever touches the node in Betrieb first takes the
 * semaphore neustart_, and failed attempts are spaced out by Wiederholung. On shutdown the end
 * flag in Halter is set before waiting for that semaphore, so a late restart cannot publish.
 */
#include "desktop/betrieb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/basis/fehler.h"
#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/gruppe/transport.h"
#include "core/basis/uhr.h"
#include "core/basis/faden.h"
#include "desktop/status_server.h"

namespace tarnello {
namespace {

const std::string_view L = BETRIEB_LOGGER;

// Logs a failure of any kind with its description and goes on.
void melde(std::string_view text, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::fehler(L, text, x);
  } catch (...) {
    log::fehler(L, text, Fehler("unbekannter Fehler"));
  }
}

}  // namespace

// ---------------------------------------------------------------- camera

KameraZugang zugang(const Kamera& kamera, const std::string& passwort, const Profile& profile) {
  KameraZugang z;
  z.id = kamera.id;
  z.ip = kamera.ip;
  z.port = kamera.port;
  z.pfad = kamera.pfad;
  z.benutzer = kamera.benutzer;
  z.passwort = Passwort(passwort);
  z.ohne_ereignisse = kamera.ohne_ereignisse;
  // A stream-only camera skips the lookup entirely, so it works even with an empty profile list
  // and z.profil stays null.
  if (!kamera.ohne_ereignisse) {
    const Profil* p = finde_profil(profile, kamera.profil_id);
    if (!p) p = finde_profil(profile, "generic");
    if (!p) throw ProfilFehler("Kameraprofil generic fehlt");
    // The access gets its own copy, because p points into the caller's profiles, which may be gone
    // while nodes built from this access still run.
    z.profil = std::make_shared<const Profil>(*p);
  }
  return z;
}

std::string start_zeile(std::string_view version, std::string_view geraet_id,
                        const std::optional<std::string>& panel) {
  std::string s = "Tarnello Desktop ";
  s += version;
  s += " startet (Geraet ";
  s += geraet_id;
  s += ", Panel ";
  // Both branches are string_view, so the panel text is appended without a temporary string.
  s += panel ? std::string_view(*panel) : std::string_view("-");
  s += ")";
  return s;
}

// ---------------------------------------------------------------- state queue

void LagenSchlange::setze_wecker(std::function<void()> wecker) {
  std::lock_guard<std::mutex> g(lock_);
  wecker_ = std::move(wecker);
}

// The callback is copied under the lock and called after it is released. It may therefore read
// this queue again without deadlocking on the non-recursive mutex, and a concurrent setze_wecker
// cannot replace it in mid-call.
void LagenSchlange::lege_ab(std::string kamera, std::optional<Lage> lage) {
  std::function<void()> wecker;
  {
    std::lock_guard<std::mutex> g(lock_);
    eintraege_.emplace_back(std::move(kamera), std::move(lage));
    wecker = wecker_;
  }
  if (wecker) wecker();
}

void Probeauftrag::setze_wecker(std::function<void()> wecker) {
  std::lock_guard<std::mutex> g(lock_);
  wecker_ = std::move(wecker);
}

// There is one slot, not a queue: requests for 15 and then 40 seconds before the next nimm() leave
// only 40. The callback runs outside the lock for the same reason as in LagenSchlange.
void Probeauftrag::lege_ab(int dauer_s) {
  std::function<void()> wecker;
  {
    std::lock_guard<std::mutex> g(lock_);
    dauer_s_ = dauer_s;
    wecker = wecker_;
  }
  if (wecker) wecker();
}

// Reading and emptying the slot happen under one lock, so a request is handed out once even if two
// threads ask.
std::optional<int> Probeauftrag::nimm() {
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(dauer_s_, std::nullopt);
}

bool Probeauftrag::wartet() const {
  std::lock_guard<std::mutex> g(lock_);
  return dauer_s_.has_value();
}

Taktruhe::Taktruhe(std::function<void()> wecken) : wecken_(std::move(wecken)) {}

// Sets the resting flag first and looks for work second. In the reverse order, work arriving
// between the two steps would find ruht_ still false, wake nobody and lie there until the next
// arrival. The predicate runs outside lock_, so it can take the locks of the queues it asks.
bool Taktruhe::ruhe(const std::function<bool()>& wartet) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (beendet_) return true;
    ruht_ = true;
  }
  // Work queued before ruht_ was set found the tick running and woke
  // nobody: look once more, now that any later arrival will wake it.
  if (!wartet()) return true;
  std::lock_guard<std::mutex> g(lock_);
  // wecke() cleared the flag while wartet() ran, so that thread calls wecken_. The tick must still
  // stop here, or it would go on and be restarted as well.
  if (!ruht_) return true;  // a wake-up is already on its way
  ruht_ = false;
  return false;
}

void Taktruhe::wecke() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Clearing the flag before the call makes a burst of arrivals cause one restart: the first
    // finds ruht_ true, the following ones find it false and return.
    if (!ruht_ || beendet_) return;
    ruht_ = false;
  }
  if (wecken_) wecken_();
}

// A wecke() that has already passed its check may still call wecken_ after this returns; later
// ones do nothing.
void Taktruhe::beende() {
  std::lock_guard<std::mutex> g(lock_);
  beendet_ = true;
}

bool Taktruhe::ruht() const {
  std::lock_guard<std::mutex> g(lock_);
  return ruht_;
}

std::optional<LagenSchlange::Eintrag> LagenSchlange::nimm() {
  std::lock_guard<std::mutex> g(lock_);
  if (eintraege_.empty()) return std::nullopt;
  Eintrag e = std::move(eintraege_.front());
  eintraege_.pop_front();
  return e;
}

std::size_t LagenSchlange::groesse() const {
  std::lock_guard<std::mutex> g(lock_);
  return eintraege_.size();
}

// ---------------------------------------------------------------- holder

std::shared_ptr<Knoten> Halter::knoten() const {
  std::lock_guard<std::mutex> g(lock_);
  return knoten_;
}
long long Halter::gen() const {
  std::lock_guard<std::mutex> g(lock_);
  return gen_;
}
std::shared_ptr<StatusServer> Halter::status() const {
  std::lock_guard<std::mutex> g(lock_);
  return status_;
}
void Halter::setze_knoten(std::shared_ptr<Knoten> k) {
  std::shared_ptr<Knoten> alt;
  std::lock_guard<std::mutex> g(lock_);
  // a replaced node may end here: after the guard (declared later), not under it
  alt = std::move(knoten_);
  knoten_ = std::move(k);
}
long long Halter::naechste_gen() {
  std::lock_guard<std::mutex> g(lock_);
  return ++gen_;
}
void Halter::setze_status(std::shared_ptr<StatusServer> s) {
  std::lock_guard<std::mutex> g(lock_);
  status_ = std::move(s);
}
void Halter::beende() {
  std::lock_guard<std::mutex> g(lock_);
  beendet_ = true;
}
bool Halter::beendet() const {
  std::lock_guard<std::mutex> g(lock_);
  return beendet_;
}
// The end flag is tested and the node stored under one guard, which leaves two outcomes. Either
// the node is stored before beende() and the clean-up can find it in the holder, or beende() came
// first and the caller keeps the node and must stop it.
bool Halter::veroeffentliche(std::shared_ptr<Knoten> k) {
  std::shared_ptr<Knoten> alt;  // the replaced node ends after the guard, not under it
  std::lock_guard<std::mutex> g(lock_);
  if (beendet_) return false;
  alt = std::move(knoten_);
  knoten_ = std::move(k);
  return true;
}

KnotenHalter::KnotenHalter(std::shared_ptr<const Halter> halter) : halter_(std::move(halter)) {}

bool KnotenHalter::ist_aus() const { return !halter_->knoten(); }

std::shared_ptr<Knoten> KnotenHalter::knoten() const { return halter_->knoten(); }

std::optional<KnotenStand> KnotenHalter::stand() const {
  // One shared pointer serves the whole report, so a restart in the meantime cannot mix values of
  // two nodes or end the node being read.
  const std::shared_ptr<Knoten> k = halter_->knoten();
  if (!k) return std::nullopt;
  KnotenStand s;
  s.geraet_id = k->id();
  s.name = k->name();
  s.rang = k->rang();
  s.partner = k->partner().size();
  // These are copies taken one after the other. A camera without an entry in rollen or statistik
  // is still listed and keeps the defaults of KameraStand for those fields.
  const auto ohne = k->ohne();
  const auto rollen = k->rollen();
  const auto statistik = k->statistik();
  for (const auto& id : k->kamera_ids()) {
    KameraStand ks;
    ks.id = id;
    ks.nur_stream = ohne.count(id) > 0;
    if (auto r = rollen.find(id); r != rollen.end()) ks.rolle = std::string(rollen_text(r->second));
    if (auto st = statistik.find(id); st != statistik.end()) {
      ks.abrufe_ok = st->second.ok;
      ks.abrufe_fehl = st->second.fehl;
    }
    s.kameras.push_back(std::move(ks));
  }
  return s;
}

// ---------------------------------------------------------------- states

void lage_weiterreichen(const Halter& halter, long long generation, LagenSchlange& lagen,
                        const std::string& kamera_id, const Lage& lage) {
  // Example: a node built at generation 0 reports once more after a restart has raised the holder
  // to 1. 0 differs from 1, so the late state is dropped and cannot undo the reset marker.
  if (halter.gen() != generation) return;  // from a node a restart has replaced
  lagen.lege_ab(kamera_id, lage);
}

// Takes entries one at a time, so the callback runs without the queue's lock, and entries added
// during the drain are handled in the same call. The parameter melde hides the logging helper of
// the same name.
void pumpe_lagen(LagenSchlange& lagen, const std::string& kamera_id, const LageMelden& melde) {
  while (auto e = lagen.nimm()) {
    if (e->first != kamera_id) continue;
    if (!e->second)
      melde(false, std::nullopt);
    else
      melde(e->second->bewegung, e->second->anlass);
  }
}

// ---------------------------------------------------------------- factory

std::shared_ptr<Knoten> knoten_mit_transport(const TransportFabrik& transport,
                                             const KnotenFabrik& knoten) {
  std::shared_ptr<Transport> t = transport();
  if (!t) throw KnotenFehler("kein Transport");
  // From here on the transport is open and this function has to close it on failure. The factory
  // receives a copy of the pointer, so t is still valid in the handler.
  try {
    auto k = knoten(t);
    if (!k) throw KnotenFehler("kein Knoten");
    return k;
  } catch (...) {
    // A failure while closing is kept inside this block, so the caller sees why the node could not
    // be built and not the follow-up error.
    try {
      t->schliesse();
    } catch (const std::exception& e) {
      log::warnung(L, "Transport schliessen fehlgeschlagen", e);
    } catch (...) {
    }
    throw;
  }
}

EineGruppe::EineGruppe(std::string schluessel_hex) : hex_(std::move(schluessel_hex)) {}

// The lock covers check and creation, so concurrent first calls still share one Gruppe. After a
// failure hex_ is left as it was, and a later build reports the same error again instead of one
// about an empty key.
std::shared_ptr<Gruppe> EineGruppe::hole() {
  std::lock_guard<std::mutex> g(lock_);
  if (gruppe_) return gruppe_;
  std::optional<Bytes> schluessel = von_hex(hex_);
  if (!schluessel || schluessel->size() != Gruppe::SCHLUESSEL_LAENGE) {
    // The decoded bytes are overwritten before the throw, so a key of the wrong length does not
    // stay behind in freed memory.
    if (schluessel) std::fill(schluessel->begin(), schluessel->end(), 0);
    throw GruppenFehler("Gruppenschluessel im Schluesselbund ist kein Hex-Text aus 64 Zeichen");
  }
  gruppe_ = std::make_shared<Gruppe>(std::move(*schluessel));
  // the hex text is no longer needed; wipe it
  std::fill(hex_.begin(), hex_.end(), '\0');
  hex_.clear();
  return gruppe_;
}

Baue baue_fabrik(Bauplan plan) {
  // Copies of the returned function share this one constant plan, and with it the same holder,
  // queue and group envelope.
  auto p = std::make_shared<const Bauplan>(std::move(plan));
  return [p]() -> std::shared_ptr<Knoten> {
    // Read at build time and captured by value below, so the new node's states carry the
    // generation current now. The restart must therefore raise the generation before it calls the
    // factory.
    const long long gen = p->halter->gen();
    const Konfig konfig = p->konfig();
    // Capturing by reference is fine for these two lambdas, as both run before the enclosing
    // function returns. The bei_lage callback outlives it and captures by value.
    auto transport = [&]() -> std::shared_ptr<Transport> {
      if (p->transport) return p->transport(p->port, konfig.partner_ips);
      return std::make_shared<UdpTransport>(p->port, "0.0.0.0", konfig.partner_ips);
    };
    auto knoten = [&](std::shared_ptr<Transport> t) {
      // A fresh copy for each build, since it is moved into the node while the plan must stay
      // intact for the next restart.
      KnotenOptionen o = p->grund;
      o.plattform = p->plattform;
      o.version = p->version;
      o.http_port = p->http_port;
      // weak: the node lives in the holder, which must not keep itself alive
      std::weak_ptr<Halter> halter = p->halter;
      std::weak_ptr<LagenSchlange> lagen = p->lagen;
      o.bei_lage = [halter, lagen, gen](const std::string& kamera, const Lage& lage) {
        auto h = halter.lock();
        auto q = lagen.lock();
        if (h && q) lage_weiterreichen(*h, gen, *q, kamera, lage);
      };
      // hole() can throw for a malformed key. The transport is already open then, and
      // knoten_mit_transport closes it.
      return std::make_shared<Knoten>(konfig.geraet_id, konfig.name, konfig.rang, p->gruppe->hole(),
                                      std::move(t), std::vector<KameraZugang>{p->zugang},
                                      std::move(o));
    };
    return knoten_mit_transport(transport, knoten);
  };
}

// ---------------------------------------------------------------- restart

std::shared_ptr<Knoten> knoten_neu_starten(Halter& halter, const Baue& baue,
                                           const std::function<void()>& nach_stopp, int versuch) {
  // Raised before the stop, so that states the old node still reports while stopping are dropped
  // already.
  halter.naechste_gen();
  if (auto alt = halter.knoten()) {
    try {
      // A failed stop is only logged; giving up here would leave the client without a working
      // node. The old node stays in the holder until it is replaced or cleared below.
      alt->stoppe();
    } catch (const std::exception& e) {
      log::fehler(L, "Knoten stoppen beim Neustart fehlgeschlagen", e);
    } catch (...) {
      log::fehler(L, "Knoten stoppen beim Neustart fehlgeschlagen", Fehler("unbekannter Fehler"));
    }
  }
  // Runs after the stop and before the build, so the reset marker is queued ahead of the new
  // node's first state. Queued later, it could wipe out a state that is current.
  if (nach_stopp) {
    try {
      nach_stopp();
    } catch (const std::exception& e) {
      log::fehler(L, "Rueckstellung nach Knoten-Stopp fehlgeschlagen", e);
    } catch (...) {
      log::fehler(L, "Rueckstellung nach Knoten-Stopp fehlgeschlagen", Fehler("unbekannter Fehler"));
    }
  }
  if (halter.beendet()) {
    // the clean-up is waiting for us: build nothing it would have to stop
    halter.setze_knoten(nullptr);
    return nullptr;
  }
  std::shared_ptr<Knoten> neu;
  try {
    neu = baue();
    if (!neu) throw KnotenFehler("kein Knoten gebaut");
    // Started before it is published, so readers of the holder do not get the new node half
    // started. Until then they see the old, stopped one.
    neu->starte();
  } catch (...) {
    // The failure is kept aside while the half-started node is stopped, then passed on unchanged.
    // The holder is emptied first, because the retry check acts only on an empty holder.
    auto fehler = std::current_exception();
    halter.setze_knoten(nullptr);
    if (neu) {
      try {
        neu->stoppe();
      } catch (const std::exception& e) {
        log::fehler(L, "Aufraeumen des halb gestarteten Knotens fehlgeschlagen", e);
      } catch (...) {
      }
    }
    std::rethrow_exception(fehler);
  }
  if (!halter.veroeffentliche(neu)) {
    // The program ended while the node was built: published now, nobody
    // would stop it. The old, stopped node leaves the holder as well.
    halter.setze_knoten(nullptr);
    try {
      neu->stoppe();
    } catch (const std::exception& e) {
      log::fehler(L, "Aufraeumen des halb gestarteten Knotens fehlgeschlagen", e);
    } catch (...) {
    }
    return nullptr;
  }
  if (versuch != 0)
    log::info(L, "Knoten-Neustart (Versuch " + std::to_string(versuch) + ") erfolgreich");
  else
    log::info(L, "Ruhezustand erkannt – Knoten neu gestartet");
  return neu;
}

Wiederholung::Wiederholung(std::function<double()> mono)
    : mono_(mono ? std::move(mono) : std::function<double()>(monoton_jetzt)) {}

void Wiederholung::fehlgeschlagen() {
  std::lock_guard<std::mutex> g(lock_);
  constexpr int n = static_cast<int>(std::size(ABSTAENDE));
  // The last interval repeats once the table is used up. With failures at 100, 105 and 120 s the
  // next attempts are due at 105, 120 and 150 s; from the fourth failure on the gap stays 60 s.
  faellig_ab_ = mono_() + ABSTAENDE[versuch_ < n ? versuch_ : n - 1];
  ++versuch_;
}

void Wiederholung::erfolg() {
  std::lock_guard<std::mutex> g(lock_);
  versuch_ = 0;
  faellig_ab_ = 0;
}

bool Wiederholung::faellig() const {
  std::lock_guard<std::mutex> g(lock_);
  // The count is tested first: without a failure faellig_ab_ is 0 and the time comparison alone
  // would report an attempt as due.
  return versuch_ > 0 && mono_() >= faellig_ab_;
}

int Wiederholung::versuch() const {
  std::lock_guard<std::mutex> g(lock_);
  return versuch_;
}

bool wiederhole_falls_faellig(Halter& halter, const Baue& baue, Wiederholung& plan,
                              const std::function<void()>& nach_stopp) {
  if (halter.knoten() || !plan.faellig()) return false;
  // The count holds failures so far, so the first retry after one failure is logged as attempt 2.
  const int n = plan.versuch() + 1;
  try {
    // A null result means the program is ending. That is neither success nor failure, and the plan
    // stays as it is.
    if (knoten_neu_starten(halter, baue, nach_stopp, n)) plan.erfolg();
  } catch (const std::exception& e) {
    log::fehler(L, "Knoten-Neustart (Versuch " + std::to_string(n) + ") fehlgeschlagen", e);
    plan.fehlgeschlagen();
  } catch (...) {
    log::fehler(L, "Knoten-Neustart (Versuch " + std::to_string(n) + ") fehlgeschlagen",
                Fehler("unbekannter Fehler"));
    plan.fehlgeschlagen();
  }
  return true;
}

RuhezustandsMelder::RuhezustandsMelder(std::function<double()> wand, std::function<double()> mono)
    : wand_(wand ? std::move(wand) : std::function<double()>(wand_jetzt)),
      mono_(mono ? std::move(mono) : std::function<double()>(monoton_jetzt)),
      letzte_wand_(wand_()),
      letzte_mono_(mono_()) {}

// With checks 5 s apart and a sleep of 600 s, the wall clock advances by 605 s. If the monotonic
// clock stood still during sleep, dm is 5 and the difference of 600 exceeds 30; if it ran on, both
// are 605 and each exceeds 30 by itself. A gap of exactly 30 s does not count.
bool RuhezustandsMelder::pruefe() {
  std::lock_guard<std::mutex> g(lock_);
  const double w = wand_();
  const double m = mono_();
  const double dw = w - letzte_wand_;
  const double dm = m - letzte_mono_;
  // The reference moves on before any return, so one sleep is reported once and a clock set back
  // does not distort the next check.
  letzte_wand_ = w;
  letzte_mono_ = m;
  if (dw < 0) return false;  // clock set back: only a new reference
  return std::abs(dw - dm) > SCHWELLE_S || dm > SCHWELLE_S || dw > SCHWELLE_S;
}

// ---------------------------------------------------------------- supervision

std::shared_ptr<Betrieb> Betrieb::erzeuge(BetriebOptionen o) {
  return std::shared_ptr<Betrieb>(new Betrieb(std::move(o)));
}

Betrieb::Betrieb(BetriebOptionen o)
    : o_(std::move(o)), plan_(o_.mono), melder_(o_.wand, o_.mono) {
  // plan_ and melder_ received copies of the clocks from o_, which works because o_ is declared
  // before them. The melder takes its first reference here, so time passing before the first
  // wache() counts towards its gap.
  if (!o_.halter || !o_.lagen || !o_.baue) throw std::invalid_argument("Betrieb ohne Halter, Schlange oder Fabrik");
}

void Betrieb::zurueck() { o_.lagen->lege_ab(o_.kamera_id, std::nullopt); }

bool Betrieb::baue_ersten() {
  // Nothing else can hold the lock yet; taken all the same, as the node in
  // the holder is written only under it.
  if (!neustart_.try_acquire()) return false;
  bool ok = false;
  try {
    // The generation is not raised, so this node belongs to generation 0. A null node and a
    // throwing factory end in the same handler, which empties the holder and schedules a retry.
    o_.halter->setze_knoten(o_.baue());
    ok = o_.halter->knoten() != nullptr;
    if (!ok) throw KnotenFehler("kein Knoten gebaut");
  } catch (...) {
    melde("Knoten nicht startbar, neuer Versuch folgt", std::current_exception());
    o_.halter->setze_knoten(nullptr);
    plan_.fehlgeschlagen();
  }
  neustart_.release();
  return ok;
}

bool Betrieb::starte_ersten() {
  // A name change may already restart the node: that restart starts its own.
  if (!neustart_.try_acquire()) return true;
  bool ok = true;
  // With an empty holder nothing is started and the result is still true; baue_ersten() has
  // already reported that failure and scheduled the retry.
  if (auto k = o_.halter->knoten()) {
    try {
      k->starte();
    } catch (...) {
      ok = false;
      melde("Knoten nicht startbar, neuer Versuch folgt", std::current_exception());
      // Removed from the holder before the stop, so new readers no longer get it. The local k
      // keeps it alive until stoppe() is done.
      o_.halter->setze_knoten(nullptr);
      try {
        k->stoppe();
      } catch (const std::exception& e) {
        log::fehler(L, "Aufraeumen des halb gestarteten Knotens fehlgeschlagen", e);
      } catch (...) {
      }
      plan_.fehlgeschlagen();
    }
  }
  neustart_.release();
  return ok;
}

// The lock is a semaphore because it is taken on the calling thread and released on the new one,
// which a mutex does not allow. If the thread cannot be created, the count and the lock are given
// back here, or every later restart would be shut out.
void Betrieb::starte_faden(const char* name, bool retry) {
  // called holding the restart lock, which the thread gives back
  std::shared_ptr<Betrieb> selbst = shared_from_this();
  ++laufend_;
  try {
    std::thread([selbst, name, retry] {
      setze_fadenname(name);
      selbst->neu_im_hintergrund(retry);
    }).detach();  // holds the supervision by shared pointer
  } catch (...) {
    --laufend_;
    neustart_.release();
    throw;
  }
}

// Requires the restart lock and releases it on every path, which is why exceptions end inside.
// Both kinds of restart queue the reset marker through zurueck().
void Betrieb::neu_im_hintergrund(bool retry) {
  try {
    if (o_.halter->beendet()) {
      // the program ends: the clean-up stops the node
    } else if (retry) {
      wiederhole_falls_faellig(*o_.halter, o_.baue, plan_, [this] { zurueck(); });
    } else {
      try {
        // A success also clears failures from earlier attempts, so the next failure starts again
        // at 5 s.
        if (knoten_neu_starten(*o_.halter, o_.baue, [this] { zurueck(); }, 0)) plan_.erfolg();
      } catch (...) {
        melde("Knoten-Neustart nach Ruhezustand fehlgeschlagen", std::current_exception());
        plan_.fehlgeschlagen();
      }
    }
  } catch (...) {
    melde("Fehler beim Knoten-Neustart", std::current_exception());
  }
  // The lock goes first and the count second, so a count of zero means that no restart thread
  // still holds the lock. The thread's shared pointer keeps this object alive for both lines.
  neustart_.release();
  --laufend_;
}

void Betrieb::wache() {
  try {
    // asked on every check, also while a restart runs, so the reference
    // always follows the clocks
    const bool schlief = melder_.pruefe();
    if (o_.halter->beendet()) return;
    if (schlief) {
      // A sleep restarts at once, even when the holder is empty and the retry plan is not yet due.
      if (neustart_.try_acquire()) starte_faden("neustart", false);
      // otherwise a restart is running already: the report is dropped
    } else if (!o_.halter->knoten() && plan_.faellig() && neustart_.try_acquire()) {
      starte_faden("neustart", true);
    }
  } catch (...) {
    melde("Fehler bei der Ruhezustandspruefung", std::current_exception());
  }
}

// Waits for the lock on the new thread so the caller is not held up behind a running restart. The
// restart reads the configuration when it builds, so the new name must be in place before this
// call.
void Betrieb::name_neu_anmelden() {
  std::shared_ptr<Betrieb> selbst = shared_from_this();
  ++laufend_;
  try {
    std::thread([selbst] {
      setze_fadenname("neustart-name");
      bool frei = false;
      try {
        frei = selbst->neustart_.try_acquire_for(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(selbst->o_.name_frist_s)));
      } catch (...) {
        melde("Fehler beim Knoten-Neustart", std::current_exception());
      }
      if (frei) {
        selbst->neu_im_hintergrund(false);  // gives the lock back
      } else {
        // the group learns the new name with the next restart
        --selbst->laufend_;
      }
    }).detach();
  } catch (...) {
    // Unlike starte_faden, this has only the count to undo, as the lock is not taken before the
    // thread runs.
    --laufend_;
    throw;
  }
}

void Betrieb::knoten_stoppen() {
  // Set before waiting, so a restart already under way is refused at publication and stops its own
  // node, even if the wait below times out.
  o_.halter->beende();
  bool frei = neustart_.try_acquire_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(o_.aufraeum_frist_s)));
  if (!frei) {
    // Stopping now could run beside the restart's own stop. The restart
    // sees the end and stops whatever node it holds itself.
    log::warnung(L, "Knoten-Neustart laeuft beim Beenden noch; er stoppt seinen Knoten selbst");
    return;
  }
  // Given back at the end: a restart thread that takes it later sees the end
  // and does nothing, so a waiting name change ends at once.
  struct Rueckgabe {
    std::binary_semaphore& s;
    ~Rueckgabe() { s.release(); }
  } rueckgabe{neustart_};
  auto k = o_.halter->knoten();
  if (!k) return;
  // The holder is emptied before the stop, so HTTP readers see no node instead of one that is
  // shutting down; k keeps it alive for stoppe().
  o_.halter->setze_knoten(nullptr);
  k->stoppe();
}

void Betrieb::server_stoppen() {
  if (auto s = o_.halter->status()) s->shutdown();
}

// ---------------------------------------------------------------- set-up

Normalbetrieb bereite_betrieb_vor(BetriebDaten d) {
  Normalbetrieb n;
  n.halter = std::make_shared<Halter>();
  n.lagen = std::make_shared<LagenSchlange>();
  n.knoten_halter = std::make_shared<KnotenHalter>(n.halter);

  Bauplan p;
  p.halter = n.halter;
  p.lagen = n.lagen;
  p.konfig = std::move(d.konfig);
  // Done before the factory exists, so a missing profile throws to the caller and does not enter
  // the retry plan.
  p.zugang = zugang(d.kamera, d.passwort, d.profile);
  // One envelope for the whole plan; the key is decoded at the first build, so a malformed one
  // surfaces in baue_ersten() and not here.
  p.gruppe = std::make_shared<EineGruppe>(std::move(d.gruppenschluessel));
  p.port = d.port;
  p.http_port = d.status_port;
  p.version = std::move(d.version);
  p.plattform = std::move(d.plattform);
  p.transport = std::move(d.transport);
  p.grund = std::move(d.grund);

  BetriebOptionen o;
  o.halter = n.halter;
  o.lagen = n.lagen;
  o.kamera_id = d.kamera.id;
  o.baue = baue_fabrik(std::move(p));
  o.wand = std::move(d.wand);
  o.mono = std::move(d.mono);
  n.betrieb = Betrieb::erzeuge(std::move(o));
  // The result is not needed: after a failure the holder is empty and the plan due, and wache()
  // picks that up.
  n.betrieb->baue_ersten();
  return n;
}

}  // namespace tarnello
