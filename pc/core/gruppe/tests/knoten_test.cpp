/*
 * Exercises a group node on an in-memory network with clocks moved by hand: membership and
 * election, receive rules, send timestamps, start and stop, and the owner's callback. Roles and
 * reachability change through what a test injects, since the camera worker is held back. Tests
 * that start nodes run real threads and poll with warte_bis for a visible result. Tests built on
 * Einzelknoten hand messages straight to the node and can check after each one. On the wire, one
 * helper records the order of a node's transport calls and another plays a group member with the
 * same key.
 */
#include "core/gruppe/knoten.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/basis/log.h"
#include "core/gruppe/nachrichten.h"
#include "core/gruppe/transport.h"
#include "core/system/plattform.h"

#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Whole seconds, so times 1000 it is exactly 1700000000000 ms, the base the timestamp tests
// compare against.
const double WAND0 = 1700000000.0;
// Distinctive enough that a plain substring search in logs and printed forms shows whether the
// password leaked.
const std::string PASSWORT = "Kamera-Passwort:9f3!x";

// Nodes, Gegenstelle and Zeuge build separate Gruppe objects from these same bytes, which is what
// lets them open each other's packets.
Bytes schluessel() { return Bytes(32, 0x5a); }

using testhilfe::warte_bis;

// The wall clock goes into packet timestamps; the monotonic one drives run-up, silence and the age
// of states. Both are atomic because node threads read them while the test moves them.
struct Uhren {
  std::atomic<double> wand{WAND0};
  std::atomic<double> mono{1000.0};
  // Moves only the monotonic clock, so packet timestamps stay put. Reading and storing are two
  // steps, so just one thread may advance it. A negative step is allowed and used to hold a node
  // in its run-up.
  void vor(double s) { mono = mono + s; }
};

// With `ohne` set the camera is stream-only: the tests expect it in ohne(), but not in the node's
// hallo and not among the mirrored cameras.
KameraZugang kamera(const std::string& id, bool ohne = false) {
  KameraZugang k;
  k.id = id;
  k.ip = "192.0.2.10";
  k.port = 80;
  k.pfad = "/onvif/device_service";
  k.benutzer = "admin";
  k.passwort = Passwort(PASSWORT);
  k.ohne_ereignisse = ohne;
  return k;
}

// The clock callbacks keep a reference to u, so it must outlive the node and any thread of it that
// is still running.
KnotenOptionen optionen(Uhren& u) {
  KnotenOptionen o;
  // These tests cover membership and the receive path: the camera worker is
  // held at its first step (the reachability check fails every round), so it
  // neither sends nor changes roles or the reachable set. Its own tests are
  // in arbeiter_test.cpp.
  o.erreichbar = [](const KameraZugang&) -> bool { throw std::runtime_error("Arbeiter angehalten"); };
  o.uhr = [&u] { return u.wand.load(); };
  o.mono = [&u] { return u.mono.load(); };
  // Returns at once, so the pauses between goodbyes cost no real time.
  o.schlafe = [](double) {};
  o.version = "1.0";
  o.http_port = 8765;
  return o;
}

// stille_s has to rise along with hallo_s, because Takt rejects a hallo_s that is not smaller than
// stille_s. It also keeps partners from falling silent when a test moves the clock a few seconds.
Takt langsamer_takt() {
  Takt::Werte w;
  w.hallo_s = 1000;  // no heartbeat during the test beyond the first
  w.stille_s = 2000;
  return Takt(w);
}

// Records what a node does with its transport, in order, and passes it on.
class Zeuge : public Transport {
 public:
  Zeuge(std::shared_ptr<Transport> innen, Uhren& u) : innen_(std::move(innen)), uhren_(u) {}
  struct Vorgang {
    std::string art;  // "sende", "merke", "schliesse", "schlafe"
    Bytes paket;
    double wand = 0;
    std::string text;
  };
  // Stores the wall time with the packet because gesendet() opens it later, when the test may
  // already have moved the clock. The entry is made before forwarding, so a send that throws is
  // still recorded.
  void sende(const Bytes& p) override {
    notiere({"sende", p, uhren_.wand.load(), ""});
    innen_->sende(p);
  }
  // Sets only a flag; recording each idle poll would bury the entries whose order matters. A test
  // clears the flag after stoppe to see whether anything still reads.
  std::optional<Datagramm> empfange(double timeout) override {
    empfangen_ = true;
    return innen_->empfange(timeout);
  }
  void merke(const std::string& a) override {
    notiere({"merke", {}, 0, a});
    innen_->merke(a);
  }
  void schliesse() override {
    notiere({"schliesse", {}, 0, ""});
    innen_->schliesse();
  }
  // Public so a test can put its own entries, such as the pauses between goodbyes, into the same
  // sequence. Node threads and the test both call it, hence the lock.
  void notiere(Vorgang v) {
    std::lock_guard<std::mutex> g(lock_);
    vorgaenge_.push_back(std::move(v));
  }
  // Returns a copy, so the caller can walk the list while node threads go on appending.
  std::vector<Vorgang> vorgaenge() const {
    std::lock_guard<std::mutex> g(lock_);
    return vorgaenge_;
  }
  // The sent messages, opened with the wall time at sending.
  std::vector<json> gesendet() const {
    // Each packet is opened with a new Gruppe, so nothing held in that object carries over from
    // one packet to the next. Packets that do not open are left out.
    std::vector<json> aus;
    for (const auto& v : vorgaenge()) {
      if (v.art != "sende") continue;
      Gruppe g(schluessel());
      auto m = g.entpacke(v.paket, v.wand);
      if (m) aus.push_back(*m);
    }
    return aus;
  }
  std::atomic<bool> empfangen_{false};

 private:
  std::shared_ptr<Transport> innen_;
  Uhren& uhren_;
  mutable std::mutex lock_;
  std::vector<Vorgang> vorgaenge_;
};

// A group member played by the test: seals any message with any `t` and
// reads what the nodes send.
struct Gegenstelle {
  // Joins the network on construction; tests build it before starting the nodes whose first
  // packets they want to read.
  Gegenstelle(SpeicherNetz& netz, Uhren& u) : tr(netz.anschluss()), g(schluessel()), uhren(u) {}
  std::shared_ptr<SpeicherTransport> tr;
  Gruppe g;
  Uhren& uhren;
  long long naechstes_t = static_cast<long long>(WAND0 * 1000);

  void sende(json m, std::optional<long long> t = std::nullopt) {
    // Without a given t the counter rises by one per message, starting at WAND0 * 1000 + 1, so
    // successive messages are in order. An explicit t leaves the counter alone, which is how a
    // test sends a late message.
    const long long zeit = t ? *t : ++naechstes_t;
    // The half puts the time in the middle of the millisecond, so a small rounding error of the
    // double after the division still falls within `zeit`.
    tr->sende(g.verpacke(m, (zeit + 0.5) / 1000.0));
  }
  // The next message of type `typ` (and from `von`, if given).
  std::optional<json> warte_auf(const std::string& typ, const std::string& von = "", double s = 10) {
    // Measured on the real clock, since the test's own clocks stand still while it waits.
    const auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < ende) {
      // Whatever does not match is consumed and lost, so waiting for a later message discards
      // those before it. The short timeout lets the deadline be checked about every 50 ms.
      auto d = tr->empfange(0.05);
      if (!d) continue;
      auto m = g.entpacke(d->paket, uhren.wand.load());
      if (m && (*m)["typ"] == typ && (von.empty() || (*m)["id"] == von)) return m;
    }
    return std::nullopt;
  }
};

// A valid hallo with no optional extras such as plattform or http_port. The timestamp `t` is
// missing here; sealing or Einzelknoten::nimm adds it.
json hallo_von(const std::string& id, long long rang, bool wach, json erreicht, json kameras = json::object()) {
  return json{{"typ", "hallo"}, {"id", id},          {"name", id}, {"rang", rang},
              {"wach", wach},   {"erreicht", erreicht}, {"kameras", kameras}, {"v", 1}};
}
// `anlass` and `seit_s` are plain json, so a test can pass null or a wrong type, such as true for
// the age.
json ereignis_von(const std::string& id, const std::string& kam, bool bewegung, json anlass, json seit_s) {
  return json{{"typ", "ereignis"}, {"id", id},          {"kamera", kam},
              {"bewegung", bewegung}, {"anlass", anlass}, {"seit_s", seit_s}};
}

// ---- records ----

TEST(Takt, ZweiBedingungen) {
  // Other tests lean on these defaults: moving the clock by 7.5 ends the run-up, 15 s is the
  // silence limit, and 0.2 s is the pause between goodbyes.
  Takt standard;
  EXPECT_EQ(standard.hallo_s(), 5.0);
  EXPECT_EQ(standard.stille_s(), 15.0);
  EXPECT_EQ(standard.anlauf_s(), 7.5);
  EXPECT_EQ(standard.wiederholung_s(), 0.2);
  EXPECT_EQ(standard.abruf_s(), 2.0);
  EXPECT_EQ(standard.neu_abonnieren_s(), 60.0);
  struct Fall {
    double abruf, hallo, stille;
    const char* meldung;  // nullptr: valid
  };
  const char* abruf_meldung =
      "abruf_s muss kleiner als stille_s sein (sonst gilt der Abrufer waehrend des Abrufs als weg)";
  const char* hallo_meldung =
      "hallo_s muss kleiner als stille_s sein (sonst gilt jeder Partner zwischen zwei Hallos als weg)";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both limits are strict: 15 against 15 fails, 14.9 passes. The row {15, 15, 15} breaks both
  // rules and expects the abruf message, so that rule is checked first. A comparison with NaN is
  // false, so a check written as "reject if abruf >= stille" would let NaN through; the last two
  // rows guard against that.
  for (const Fall& f : std::vector<Fall>{{15, 5, 15, abruf_meldung},
                                         {16, 5, 15, abruf_meldung},
                                         {14.9, 5, 15, nullptr},
                                         {2, 15, 15, hallo_meldung},
                                         {15, 15, 15, abruf_meldung},
                                         {2, 14.99, 15, nullptr},
                                         {nan, 5, 15, abruf_meldung},
                                         {2, 5, nan, abruf_meldung}}) {
    Takt::Werte w;
    w.abruf_s = f.abruf;
    w.hallo_s = f.hallo;
    w.stille_s = f.stille;
    if (!f.meldung) {
      EXPECT_NO_THROW(Takt{w});
      continue;
    }
    try {
      Takt t(w);
      // Reached only if the constructor accepted values that it should have refused.
      ADD_FAILURE() << "angenommen: abruf " << f.abruf << " hallo " << f.hallo;
    } catch (const TaktFehler& e) {
      EXPECT_STREQ(e.what(), f.meldung);
    }
  }
}

// The password may come out through klartext() alone. The gtest printer is checked too, because a
// failing expectation prints its operands and would otherwise put the password into the test
// output.
TEST(KameraZugang, PasswortOhneDruckform) {
  KameraZugang k = kamera("k1");
  EXPECT_EQ(k.passwort.klartext(), PASSWORT);
  EXPECT_THAT(k.beschreibung(), Not(HasSubstr(PASSWORT)));
  EXPECT_THAT(k.beschreibung(), HasSubstr("***"));
  EXPECT_THAT(k.beschreibung(), HasSubstr("admin@192.0.2.10:80/onvif/device_service"));
  EXPECT_THAT(::testing::PrintToString(k), Not(HasSubstr(PASSWORT)));
  EXPECT_EQ(::testing::PrintToString(k.passwort), "***");
  // Copies and moves keep the value where it belongs.
  KameraZugang kopie = k;
  KameraZugang bewegt = std::move(kopie);
  EXPECT_EQ(bewegt.passwort.klartext(), PASSWORT);
  Passwort p;
  p = bewegt.passwort;
  EXPECT_EQ(p.klartext(), PASSWORT);
  // p is read after the move on purpose: the old object must be empty, so no second copy of the
  // password stays behind.
  Passwort q(std::move(p));
  EXPECT_EQ(q.klartext(), PASSWORT);
  EXPECT_TRUE(p.leer());
}

// gleiche_lage decides whether an incoming state is news. The start time is left out of it, so the
// same motion reported again with another age does not count as a change.
TEST(Lage, NurBewegungAnlassUndQuelleZaehlen) {
  Lage a{true, "person", 10.0, "x"};
  Lage b = a;
  b.seit = 99.0;
  EXPECT_TRUE(gleiche_lage(a, b));
  b.seit.reset();
  EXPECT_TRUE(gleiche_lage(a, b));
  // Each step alters one field of a fresh copy, so a field that the comparison ignored would show
  // up by itself. Clearing an optional must count as a change as well.
  for (auto aendere : std::vector<std::function<void(Lage&)>>{
           [](Lage& l) { l.bewegung = false; }, [](Lage& l) { l.anlass = "klingel"; },
           [](Lage& l) { l.anlass.reset(); }, [](Lage& l) { l.quelle = "y"; },
           [](Lage& l) { l.quelle.reset(); }}) {
    Lage c = a;
    aendere(c);
    EXPECT_FALSE(gleiche_lage(a, c));
  }
}

TEST(Knoten, AufbauPrueftSeineEingaben) {
  // Each faulty argument must be refused in the constructor, before any thread exists: an empty or
  // non-ASCII id, a missing group or transport, and two cameras with the same id.
  SpeicherNetz netz;
  auto g = std::make_shared<Gruppe>(schluessel());
  for (const char* id : {"", "gerät"})
    EXPECT_THROW(Knoten(id, "n", 0, g, netz.anschluss(), {}), KnotenFehler) << id;
  EXPECT_THROW(Knoten("a", "n", 0, nullptr, netz.anschluss(), {}), KnotenFehler);
  EXPECT_THROW(Knoten("a", "n", 0, g, nullptr, {}), KnotenFehler);
  EXPECT_THROW(Knoten("a", "n", 0, g, netz.anschluss(), {kamera("k1"), kamera("k1")}), KnotenFehler);
  // The ids are not in alphabetical order, which shows that kamera_ids() keeps the order given.
  Knoten k("a", "n", 0, g, netz.anschluss(), {kamera("k2"), kamera("k1"), kamera("s", true)});
  EXPECT_EQ(k.kamera_ids(), (std::vector<std::string>{"k2", "k1", "s"}));
  EXPECT_EQ(k.ohne(), (std::set<std::string>{"s"}));
  EXPECT_EQ(k.plattform(), sys::PLATTFORM);
  EXPECT_EQ(k.version(), "0");
  EXPECT_FALSE(k.http_port());
  // Before starte() a node has no roles, states, poll counts or partners, yet each of these
  // queries already has to work.
  for (const auto& [_, r] : k.rollen()) EXPECT_EQ(r, Rolle::aus);
  for (const auto& [_, l] : k.lagen()) EXPECT_TRUE(gleiche_lage(l, Lage{}));
  for (const auto& [_, s] : k.statistik()) EXPECT_EQ(s.ok + s.fehl, 0);
  EXPECT_TRUE(k.partner().empty());
}

// ---- a small group on the in-memory network ----

struct Gruppenaufbau {
  // The nodes built here refer to `uhren`, so this object must outlive them; tests declare it
  // first.
  SpeicherNetz netz;
  Uhren uhren;
  std::shared_ptr<Knoten> knoten(const std::string& id, long long rang, std::vector<KameraZugang> kameras,
                                 std::function<void(KnotenOptionen&)> anpassen = {},
                                 std::shared_ptr<Transport> transport = nullptr) {
    KnotenOptionen o = optionen(uhren);
    // Runs after the common defaults, so a test can override any of them.
    if (anpassen) anpassen(o);
    if (!transport) transport = netz.anschluss();
    // Each node gets its own Gruppe built from the shared key, as separate devices would have.
    return std::make_shared<Knoten>(id, "Gerät " + id, rang, std::make_shared<Gruppe>(schluessel()),
                                    transport, std::move(kameras), std::move(o));
  }
};

// Three nodes start and learn of each other from their greetings alone. Each must end with two
// partners, so its own packets do not add an entry.
TEST(Knoten, BegruessungUndPartnertabelle) {
  Gruppenaufbau a;
  Gegenstelle zuhoerer(a.netz, a.uhren);
  auto eins = a.knoten("eins", 3, {kamera("k1"), kamera("strom", true)});
  auto zwei = a.knoten("zwei", 1, {kamera("k1")});
  auto drei = a.knoten("drei", 2, {});
  for (auto& k : {eins, zwei, drei}) k->starte();
  ASSERT_TRUE(warte_bis([&] {
    for (auto& k : {eins, zwei, drei})
      if (k->partner().size() != 2) return false;
    return true;
  }));
  auto p = eins->partner();
  EXPECT_EQ(p.at("zwei").rang, 1);
  EXPECT_FALSE(p.at("zwei").wach);  // still in its run-up
  // Stamped with the receiver's monotonic clock, which has not moved from 1000.
  EXPECT_EQ(p.at("zwei").zuletzt, 1000.0);
  EXPECT_EQ(eins->partner_rollen().at("zwei"), (std::map<std::string, std::string>{{"k1", "aus"}}));
  EXPECT_TRUE(eins->partner_rollen().at("drei").empty());

  auto h = zuhoerer.warte_auf("hallo", "eins");
  ASSERT_TRUE(h);
  // Compared as a whole, so a field added to or missing from the hallo fails the test. Only `t` is
  // taken out first, after a check that it is an integer.
  const json erwartet = {
      {"typ", "hallo"}, {"id", "eins"}, {"name", "Gerät eins"}, {"rang", 3}, {"wach", false},
      {"erreicht", json::array()},
      {"kameras", {{"k1", {{"rolle", "aus"}, {"bewegung", false}, {"anlass", nullptr}, {"seit_s", nullptr}}}}},
      {"v", 1}, {"plattform", std::string(sys::PLATTFORM)}, {"version", "1.0"}, {"http_port", 8765}};
  json ohne_t = *h;
  ASSERT_TRUE(ohne_t["t"].is_number_integer());
  ohne_t.erase("t");
  EXPECT_EQ(ohne_t, erwartet);  // the stream-only camera is not listed
  for (auto& k : {eins, zwei, drei}) k->stoppe();
}

// The lowest rank wins among devices that are ready, reach the camera and have not gone silent.
// With a=2, b=1, c=3 that is b; d=0 takes over after its run-up; once d is silent it is b again,
// then a after b's goodbye, then c when a loses the camera.
TEST(Knoten, WahlUeberDieGruppe) {
  Gruppenaufbau a;
  auto A = a.knoten("a", 2, {kamera("k1")});
  auto B = a.knoten("b", 1, {kamera("k1")});
  auto C = a.knoten("c", 3, {kamera("k1")});
  auto alle = std::vector<std::shared_ptr<Knoten>>{A, B, C};
  // Waits until each listed node names the same poller. The nodes work this out separately from
  // their own tables, so they agree only once the latest messages have arrived.
  auto einig = [&](const std::vector<std::shared_ptr<Knoten>>& ks, std::optional<std::string> wer) {
    return warte_bis([&] {
      for (auto& k : ks)
        if (k->abrufer_fuer("k1") != wer) return false;
      return true;
    });
  };
  // setze_wach(true) sends a hallo at once. That spreads the new state and renews the last-heard
  // time after a clock jump, without waiting for the heartbeat.
  auto melden = [&](const std::vector<std::shared_ptr<Knoten>>& ks) {
    for (auto& k : ks) k->setze_wach(true);
  };
  for (auto& k : alle) {
    // Set by hand because the held worker never finds a camera reachable, and before starte so
    // that the first hallo can already carry it.
    detail::setze_erreicht(*k, "k1", true);
    k->starte();
  }
  ASSERT_TRUE(warte_bis([&] { return A->partner().size() == 2 && B->partner().size() == 2 && C->partner().size() == 2; }));
  // In the run-up nobody is ready.
  for (auto& k : alle) EXPECT_EQ(k->abrufer_fuer("k1"), std::nullopt);

  // The clock must move before melden, so that these hallos go out after the run-up and announce
  // the devices as ready.
  a.uhren.vor(7.5);
  melden(alle);
  EXPECT_TRUE(einig(alle, "b"));
  EXPECT_EQ(A->erreicht(), (std::set<std::string>{"k1"}));

  // A better device joins: it counts only after its own run-up.
  auto D = a.knoten("d", 0, {kamera("k1")});
  detail::setze_erreicht(*D, "k1", true);
  D->starte();
  ASSERT_TRUE(warte_bis([&] { return A->partner().count("d") && B->partner().count("d") && C->partner().count("d"); }));
  EXPECT_TRUE(einig(alle, "b"));
  a.uhren.vor(7.5);
  melden({A, B, C, D});
  alle.push_back(D);
  // Also needed before the next clock step: d's last hallo must have arrived at 1015, or the 15 s
  // would be counted from a later moment.
  EXPECT_TRUE(einig(alle, "d"));

  // It falls silent: still counted 15 s after its last hallo, no longer after that.
  D->verstumme();
  // d is muted and no longer follows the group, so its view is not asked for again.
  alle.pop_back();
  a.uhren.vor(15.0);
  // The others have to report after the jump, or they would reach the silence limit together with
  // d. At 1030 d is exactly 15 s old and still counts; at 1030.1 it does not.
  melden(alle);
  EXPECT_TRUE(einig(alle, "d"));
  a.uhren.vor(0.1);
  melden(alle);
  EXPECT_TRUE(einig(alle, "b"));
  EXPECT_TRUE(A->partner().count("d"));  // the table keeps a silent partner

  // A goodbye removes a partner at once.
  B->stoppe();
  ASSERT_TRUE(warte_bis([&] { return !A->partner().count("b") && !C->partner().count("b"); }));
  EXPECT_TRUE(einig({A, C}, "a"));
  EXPECT_FALSE(A->partner_rollen().count("b"));

  // A device that cannot reach the camera is not chosen.
  detail::setze_erreicht(*A, "k1", false);
  // Only a knows that it lost the camera; its hallo is what lets c reach the same result.
  melden({A});
  EXPECT_TRUE(einig({A, C}, "c"));
  A->stoppe();
  C->stoppe();
}

// ---- receive rules, driven without threads ----

struct Einzelknoten {
  // A node that is never started: the test thread calls the receive path itself, so `meldungen`
  // needs no lock and is complete when nimm returns. `k` is declared last and so destroyed first,
  // while the clocks and list its callbacks use still exist. The callback captures `this`, so the
  // object must not be moved.
  SpeicherNetz netz;
  Uhren uhren;
  std::vector<std::pair<std::string, Lage>> meldungen;
  std::unique_ptr<Knoten> k;
  explicit Einzelknoten(std::vector<KameraZugang> kameras = {kamera("k1"), kamera("strom", true)}) {
    KnotenOptionen o = optionen(uhren);
    o.takt = langsamer_takt();
    o.bei_lage = [this](const std::string& kam, const Lage& l) { meldungen.emplace_back(kam, l); };
    k = std::make_unique<Knoten>("ich", "Ich", 5, std::make_shared<Gruppe>(schluessel()), netz.anschluss(),
                                 std::move(kameras), std::move(o));
  }
  // Skips transport and sealing and sets `t` directly, which allows timestamps and field values
  // that a real sender would not produce.
  void nimm(json m, long long t) {
    m["t"] = t;
    detail::verarbeite(*k, m, uhren.mono.load());
  }
  // Empty if the sender is not a partner. Tests give each message its own rank, so the rank tells
  // which message was taken last.
  std::optional<long long> rang(const std::string& id) const {
    auto p = k->partner();
    if (!p.count(id)) return std::nullopt;
    return p.at(id).rang;
  }
};

TEST(Empfang, FeindlicheHallosAendernNichts) {
  struct Fall {
    const char* was;
    std::function<void(json&)> aendere;
    bool gilt;
  };
  // Each case changes one thing in an otherwise valid hallo. A wrong type or range in a required
  // field rejects the whole message; 18446744073709551615, for one, does not fit a signed 64-bit
  // rank. Unknown fields, control characters in the name and a camera entry without a role must
  // not cost the sender its membership.
  const std::vector<Fall> faelle = {
      {"gueltig", [](json&) {}, true},
      {"rang wahr", [](json& m) { m["rang"] = true; }, false},
      {"rang riesig", [](json& m) { m["rang"] = json::parse("18446744073709551615"); }, false},
      {"rang reell", [](json& m) { m["rang"] = 1e300; }, false},
      {"erreicht mit Zahl", [](json& m) { m["erreicht"] = {"k1", 1}; }, false},
      {"kameras als Liste", [](json& m) { m["kameras"] = json::array(); }, false},
      {"wach fehlt", [](json& m) { m.erase("wach"); }, false},
      {"id leer", [](json& m) { m["id"] = ""; }, false},
      {"id nicht ASCII", [](json& m) { m["id"] = "f\xc3\xa4"; }, false},
      {"typ unbekannt", [](json& m) { m["typ"] = "hallo!"; }, false},
      {"unbekannte Felder", [](json& m) { m["neu"] = {{"x", {1, 2, {{"y", nullptr}}}}}; }, true},
      {"name mit Steuerzeichen", [](json& m) { m["name"] = std::string("a\x01\n\x7f", 4); }, true},
      {"Eintrag ohne rolle", [](json& m) { m["kameras"] = {{"k1", {{"bewegung", true}}}}; }, true},
  };
  for (const auto& f : faelle) {
    // A new node per case, so a partner accepted earlier cannot hide a rejection.
    Einzelknoten e;
    json m = hallo_von("fremd", 4, true, json::array({"k1"}));
    f.aendere(m);
    e.nimm(m, 1000);
    EXPECT_EQ(!e.k->partner().empty(), f.gilt) << f.was;
    EXPECT_TRUE(e.meldungen.empty()) << f.was;
  }
}

TEST(Empfang, KameraeintraegeEinzeln) {
  Einzelknoten e;
  e.uhren.vor(-1000);  // the node itself stays in its run-up: the sender is the poller
  json kameras = {{"k1", {{"rolle", "fragt"}}},  // role without state: recorded, nothing mirrored
                  {"k9", {{"bewegung", true}}},  // no role: skipped
                  {"strom", {{"rolle", "fragt"}, {"bewegung", true}, {"anlass", "person"}, {"seit_s", 1}}}};
  e.nimm(hallo_von("p", 0, true, json::array({"k1"}), kameras), 1000);
  // The role for the stream-only camera is recorded although its state is not mirrored: roles and
  // states are handled separately.
  EXPECT_EQ(e.k->partner_rollen().at("p"),
            (std::map<std::string, std::string>{{"k1", "fragt"}, {"strom", "fragt"}}));
  EXPECT_EQ(e.k->abrufer_fuer("k1"), "p");
  EXPECT_TRUE(e.meldungen.empty());  // no state for k1; a stream-only camera is never mirrored
}

// The window is kept per sender and measured from the last accepted t. Up to 5000 ms back counts
// as late and is dropped; further back is taken as a restarted clock and becomes the new
// reference. An equal t is accepted.
TEST(Empfang, ReihenfolgefensterJeAbsender) {
  Einzelknoten e;
  const long long T = 1700000000000;
  auto h = [](const std::string& id, long long rang) { return hallo_von(id, rang, false, json::array()); };
  struct Schritt {
    std::string von;
    long long t, rang;
    long long erwartet;  // the sender's rank afterwards
  };
  for (const Schritt& s : std::vector<Schritt>{
           {"a", T, 1, 1},
           {"a", T - 100, 2, 1},      // late: dropped
           {"a", T - 1, 3, 1},        // late by one: dropped
           {"b", T - 100000, 7, 7},   // another sender has its own window
           {"a", T - 10000, 4, 4},    // 10 s back: a new clock
           {"a", T - 10000, 5, 5},    // the same t again: taken
           {"a", T - 5000, 6, 6},     // forward
           {"a", T - 10000, 8, 6},    // exactly 5000 back: late
           {"a", T - 10001, 9, 9},    // 5001 back: a new clock
           {"b", T - 100000, 10, 10},
       }) {
    // The rows build on each other. After T - 5000 is accepted, T - 10000 is exactly 5000 back and
    // dropped, while T - 10001 is 5001 back and resets the window.
    e.nimm(h(s.von, s.rang), s.t);
    EXPECT_EQ(e.rang(s.von), s.erwartet) << s.von << " t=" << s.t;
  }
  // A late goodbye is dropped too; a timely one removes the partner.
  json tschuess{{"typ", "tschuess"}, {"id", "a"}};
  // One millisecond behind the reference T - 10001, so it is late and the partner stays.
  e.nimm(tschuess, T - 10002);
  EXPECT_TRUE(e.rang("a"));
  e.nimm(tschuess, T);
  EXPECT_FALSE(e.rang("a"));
  EXPECT_TRUE(e.rang("b"));
  // Its packets before the goodbye stay late.
  e.nimm(h("a", 11), T - 1);
  EXPECT_FALSE(e.rang("a"));
}

TEST(Empfang, SpiegeltNurDenAbrufer) {
  Einzelknoten e;
  e.uhren.vor(-1000);  // run-up: the node does not count itself
  // This is 0 after the step back, so the expected start time below is -2.5; a negative value is
  // normal here.
  const double jetzt = e.uhren.mono.load();
  long long t = 1000;
  // Two devices reach k1; p has the better rank.
  e.nimm(hallo_von("q", 9, true, json::array({"k1"})), ++t);
  e.nimm(hallo_von("p", 1, true, json::array({"k1"}),
                   {{"k1", {{"rolle", "fragt"}, {"bewegung", true}, {"anlass", "person"}, {"seit_s", 2.5}}}}),
         ++t);
  ASSERT_EQ(e.meldungen.size(), 1u);
  EXPECT_EQ(e.meldungen[0].first, "k1");
  const Lage l = e.meldungen[0].second;
  EXPECT_TRUE(l.bewegung);
  EXPECT_EQ(l.anlass, "person");
  // The message carries an age, not a time, because devices do not share a monotonic clock. The
  // receiver subtracts it from its own: 0 - 2.5.
  EXPECT_EQ(l.seit, jetzt - 2.5);
  EXPECT_EQ(l.quelle, "p");
  EXPECT_TRUE(gleiche_lage(e.k->lage("k1"), l));

  struct Schritt {
    const char* was;
    json m;
    size_t meldungen;  // count afterwards
  };
  // The rows run in order on one node, and the counts are running totals. A total that stays put
  // means the message was dropped or brought nothing new.
  for (const Schritt& s : std::vector<Schritt>{
           {"same state, other age", ereignis_von("p", "k1", true, "person", 9.0), 1},
           {"not the poller", ereignis_von("q", "k1", false, nullptr, nullptr), 1},
           {"unknown camera", ereignis_von("p", "k7", false, nullptr, nullptr), 1},
           {"new reason shown as bewegung", ereignis_von("p", "k1", true, "drohne", 0.5), 2},
           {"motion ends", ereignis_von("p", "k1", false, nullptr, nullptr), 3},
           {"same again", ereignis_von("p", "k1", false, nullptr, nullptr), 3},
           // Not mirrored: taken as p's trigger, whatever its reason.
           {"stream-only camera", ereignis_von("p", "strom", true, "person", 1), 4},
           {"anlass missing: dropped", json{{"typ", "ereignis"}, {"id", "p"}, {"kamera", "k1"}, {"bewegung", true}, {"seit_s", 1}}, 4},
           {"seit_s true: dropped", ereignis_von("p", "k1", true, "person", true), 4},
       }) {
    e.nimm(s.m, ++t);
    EXPECT_EQ(e.meldungen.size(), s.meldungen) << s.was;
  }
  // Index 1 is the report for "drohne": a reason the node does not know is passed on as plain
  // motion instead of being lost.
  EXPECT_EQ(e.meldungen[1].second.anlass, "bewegung");
  EXPECT_FALSE(e.meldungen[2].second.bewegung);
  EXPECT_FALSE(e.meldungen[2].second.seit);
  EXPECT_EQ(e.meldungen[2].second.quelle, "p");
  // A trigger for the stream-only camera keeps its sender as source, but the reason given,
  // "person", is replaced by "ausgeloest".
  const Lage strom = e.k->lage("strom");
  EXPECT_TRUE(strom.bewegung);
  EXPECT_EQ(strom.anlass, "ausgeloest");
  EXPECT_EQ(strom.quelle, "p");
}

// While the elected poller has no subscription yet, the device whose state
// is shown goes on pulling, and its reports still count; once the new one
// reports "fragt", only the new one's do.
TEST(Empfang, SpiegeltDieBisherigeQuelleBisDerNeueFragt) {
  Einzelknoten e;
  e.uhren.vor(-1000);  // run-up: the node does not count itself
  long long t = 1000;
  // Builds the camera entry of a hallo. Without motion, reason and age are null, the form the node
  // itself sends for a camera at rest.
  auto rolle = [](const char* r, bool bewegung) {
    return json{{"k1", {{"rolle", r}, {"bewegung", bewegung}, {"anlass", bewegung ? json("person") : json(nullptr)},
                        {"seit_s", bewegung ? json(1.0) : json(nullptr)}}}};
  };
  e.nimm(hallo_von("alt", 5, true, json::array({"k1"}), rolle("fragt", false)), ++t);
  e.nimm(hallo_von("q", 9, true, json::array({"k1"}), rolle("liest", false)), ++t);
  // No motion has been reported yet; the source is set because a poller's quiet state still
  // differs from the empty one.
  ASSERT_EQ(e.k->lage("k1").quelle, "alt");
  // A better device appears; alt hands over and reports "liest" at once.
  e.nimm(hallo_von("neu", 1, true, json::array({"k1"}), rolle("liest", false)), ++t);
  e.nimm(hallo_von("alt", 5, true, json::array({"k1"}), rolle("liest", false)), ++t);
  ASSERT_EQ(e.k->abrufer_fuer("k1"), "neu");

  struct Schritt {
    const char* was;
    json m;
    bool bewegung;
    const char* quelle;
  };
  // The order matters: alt's motion has to be shown first, so that the third row can prove that
  // the source moves to neu while the motion stays on. alt's later "no motion" must then leave it
  // on.
  for (const Schritt& s : std::vector<Schritt>{
           {"the outgoing poller's motion counts", ereignis_von("alt", "k1", true, "person", 0.0), true, "alt"},
           {"another device's does not", ereignis_von("q", "k1", false, nullptr, nullptr), true, "alt"},
           {"the new poller reports fragt", hallo_von("neu", 1, true, json::array({"k1"}), rolle("fragt", true)), true, "neu"},
           {"then the outgoing one no longer counts", ereignis_von("alt", "k1", false, nullptr, nullptr), true, "neu"},
           {"the new one does", ereignis_von("neu", "k1", false, nullptr, nullptr), false, "neu"},
       }) {
    e.nimm(s.m, ++t);
    const Lage l = e.k->lage("k1");
    EXPECT_EQ(l.bewegung, s.bewegung) << s.was;
    EXPECT_EQ(l.quelle, s.quelle) << s.was;
  }
}

// ---- sending ----

TEST(Senden, ZeitstempelSteigenUeberKleineRueckspruenge) {
  Uhren u;
  SpeicherNetz netz;
  auto zeuge = std::make_shared<Zeuge>(netz.anschluss(), u);
  KnotenOptionen o = optionen(u);
  // Not started, so there is no heartbeat: each setze_wach sends from the test thread, and the
  // last recorded packet belongs to the current step.
  Knoten k("ich", "Ich", 0, std::make_shared<Gruppe>(schluessel()), zeuge, {}, std::move(o));
  const long long T = static_cast<long long>(WAND0 * 1000);
  struct Schritt {
    double wand;
    long long t;
  };
  // A stamp is the clock in ms, or the last stamp plus one if the clock has not passed it. So 3 s
  // back gives T + 2, and 0.0107 s ahead gives T + 10. Receivers drop what lies up to 5000 ms
  // back, so following a small step back would make the node unheard; a 10 s step is followed, as
  // receivers take it for a new clock.
  for (const Schritt& s : std::vector<Schritt>{{WAND0, T},
                                               {WAND0, T + 1},           // same millisecond
                                               {WAND0 - 3, T + 2},       // 3 s back: counted on
                                               {WAND0 - 3, T + 3},
                                               {WAND0 + 0.0009, T + 4},
                                               {WAND0 + 0.0107, T + 10},  // the clock again
                                               {WAND0 - 10, T - 10000},   // 10 s back: follows
                                               {WAND0 - 10, T - 9999},
                                               {WAND0 - 4.5, T - 4500}}) {
    u.wand = s.wand;
    k.setze_wach(true);  // sends a hallo at once
    auto m = zeuge->gesendet();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back()["t"], s.t) << "Wanduhr " << std::fixed << s.wand;
    EXPECT_EQ(m.back()["id"], "ich");
  }
}

TEST(Senden, SetzeWach) {
  Uhren u;
  SpeicherNetz netz;
  auto zeuge = std::make_shared<Zeuge>(netz.anschluss(), u);
  KnotenOptionen o = optionen(u);
  // With the default heartbeat of 5 s, the clock step of 7.5 below could send a further hallo and
  // upset the counts.
  o.takt = langsamer_takt();
  Knoten k("ich", "Ich", 0, std::make_shared<Gruppe>(schluessel()), zeuge, {kamera("k1")}, std::move(o));
  detail::setze_erreicht(k, "k1", true);
  k.starte();
  // The greeting comes from a node thread; it has to be out before the clock moves and the packets
  // are counted.
  ASSERT_TRUE(warte_bis([&] { return zeuge->gesendet().size() == 1; }));  // the greeting
  u.vor(7.5);
  EXPECT_EQ(k.abrufer_fuer("k1"), "ich");
  const size_t vorher = zeuge->gesendet().size();
  k.setze_wach(false);
  EXPECT_FALSE(k.wach());
  EXPECT_EQ(k.abrufer_fuer("k1"), std::nullopt);  // asleep: not a candidate
  EXPECT_EQ(zeuge->gesendet().size(), vorher);    // falling asleep sends nothing by itself
  k.setze_wach(true);
  EXPECT_TRUE(k.wach());
  auto m = zeuge->gesendet();
  // Exactly one more, and visible without waiting: setze_wach(true) sends before it returns.
  ASSERT_EQ(m.size(), vorher + 1);
  EXPECT_EQ(m.back()["typ"], "hallo");
  EXPECT_EQ(m.back()["wach"], true);
  EXPECT_EQ(m.back()["erreicht"], json::array({"k1"}));
  EXPECT_EQ(k.abrufer_fuer("k1"), "ich");
  k.stoppe();
}

// ---- start and end ----

TEST(Lebenslauf, StoppeSendetDreiAbschiedeNachDenThreads) {
  Gruppenaufbau a;
  auto zeuge = std::make_shared<Zeuge>(a.netz.anschluss(), a.uhren);
  Gegenstelle partner(a.netz, a.uhren);
  auto k = a.knoten("ich", 0, {kamera("k1"), kamera("strom", true)},
                    [&](KnotenOptionen& o) {
                      // Records the pause instead of sleeping, in the same list as the packets, so
                      // the order of goodbyes and pauses can be compared exactly.
                      o.schlafe = [&](double s) { zeuge->notiere({"schlafe", {}, 0, std::to_string(s)}); };
                    },
                    zeuge);
  k->starte();
  partner.sende(hallo_von("partner", 0, true, json::array()));
  // The node must have received a foreign packet and sent a hallo before the stop, so that both
  // directions are known to have been running.
  ASSERT_TRUE(warte_bis([&] { return k->partner().count("partner") == 1; }));
  ASSERT_TRUE(partner.warte_auf("hallo", "ich"));
  k->stoppe();

  auto v = zeuge->vorgaenge();
  // Collects everything from the first goodbye onward. A heartbeat or an address noted by a thread
  // still running would appear here and break the comparison.
  std::vector<std::string> schluss;
  bool begonnen = false;
  Gruppe g(schluessel());
  std::vector<long long> zeiten;
  for (const auto& x : v) {
    std::string was = x.art;
    if (x.art == "sende") {
      auto m = g.entpacke(x.paket, x.wand);
      ASSERT_TRUE(m);
      was = (*m)["typ"].get<std::string>();
      if (was == "tschuess") {
        begonnen = true;
        zeiten.push_back((*m)["t"].get<long long>());
        EXPECT_EQ(m->size(), 3u);  // typ, id, t
      }
    }
    if (x.art == "schlafe") was += " " + x.text;
    if (begonnen) schluss.push_back(was);
  }
  // The text is std::to_string(0.2), the default repeat interval. Pauses lie only between
  // goodbyes, with none after the third, and the transport is closed last.
  EXPECT_EQ(schluss, (std::vector<std::string>{"tschuess", "schlafe 0.200000", "tschuess", "schlafe 0.200000",
                                               "tschuess", "schliesse"}));
  ASSERT_EQ(zeiten.size(), 3u);
  // All three are sent at the same wall time, so the stamps must count up; otherwise they could
  // not be told apart by order.
  EXPECT_LT(zeiten[0], zeiten[1]);
  EXPECT_LT(zeiten[1], zeiten[2]);
  // The threads had ended: the transport is no longer read, and a later
  // stoppe or verstumme does nothing.
  zeuge->empfangen_ = false;
  k->stoppe();
  k->verstumme();
  EXPECT_FALSE(zeuge->empfangen_);
  // The unchanged count shows that the second stop neither sends another goodbye nor closes the
  // transport again.
  EXPECT_EQ(zeuge->vorgaenge().size(), v.size());
  EXPECT_TRUE(partner.warte_auf("tschuess", "ich"));
}

// verstumme ends the node as a power cut would look to the others: the transport is closed, but no
// goodbye goes out. The partner's entry therefore stays, and only the silence limit ends its part
// in the election.
TEST(Lebenslauf, VerstummeOhneAbschied) {
  Gruppenaufbau a;
  auto zeuge = std::make_shared<Zeuge>(a.netz.anschluss(), a.uhren);
  auto andere = a.knoten("andere", 1, {});
  auto k = a.knoten("ich", 0, {kamera("k1")}, {}, zeuge);
  andere->starte();
  k->starte();
  ASSERT_TRUE(warte_bis([&] { return andere->partner().count("ich") == 1; }));
  k->verstumme();
  auto v = zeuge->vorgaenge();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().art, "schliesse");
  for (const auto& m : zeuge->gesendet()) EXPECT_NE(m["typ"], "tschuess");
  EXPECT_TRUE(andere->partner().count("ich"));  // partners notice only the silence
  andere->stoppe();
}

TEST(Lebenslauf, EigenePaketeWerdenVorDemMerkenVerworfen) {
  Gruppenaufbau a;
  auto zeuge = std::make_shared<Zeuge>(a.netz.anschluss(), a.uhren);
  Gegenstelle echo(a.netz, a.uhren);  // plays the multicast loop: sends the node's own id
  auto k = a.knoten("ich", 0, {}, {}, zeuge);
  k->starte();
  // Carries the node's own id, so it must be dropped before its sender address is noted; otherwise
  // the node would remember itself as a peer.
  echo.sende(hallo_von("ich", 0, true, json::array()));
  echo.tr->sende(Bytes(50, 0x44));                                      // garbage
  Gruppe fremd(Bytes(32, 1));
  echo.tr->sende(fremd.verpacke(hallo_von("fremd", 0, true, json::array()), WAND0));  // another group
  echo.sende(json{{"typ", "hallo"}, {"id", "kaputt"}, {"rang", "x"}});  // authentic, fails the check
  echo.sende(hallo_von("echt", 0, true, json::array()));
  // "echt" was sent last, so its arrival marks the point by which the packets before it have been
  // dealt with.
  ASSERT_TRUE(warte_bis([&] { return k->partner().count("echt") == 1; }));
  EXPECT_EQ(k->partner().size(), 1u);
  // The two entries come from "kaputt" and "echt". Opening with the group key is enough for an
  // address to be noted, even when the content then fails the check.
  std::vector<std::string> gemerkt;
  for (const auto& v : zeuge->vorgaenge())
    if (v.art == "merke") gemerkt.push_back(v.text);
  // Only the two authentic foreign packets taught the sender's address.
  EXPECT_EQ(gemerkt, (std::vector<std::string>{echo.tr->adresse, echo.tr->adresse}));
  k->stoppe();
}

// A transport whose receive call hangs until released, like a stuck socket.
class Klemme : public Transport {
 public:
  void sende(const Bytes&) override {}
  // Ignores the timeout, so a stop request goes unseen until loese(). `drin_` tells the test that
  // the thread is really inside, `zurueck_` that it came out again.
  std::optional<Datagramm> empfange(double) override {
    std::unique_lock<std::mutex> g(lock_);
    drin_ = true;
    cv_.wait(g, [&] { return los_; });
    zurueck_ = true;
    return std::nullopt;
  }
  void merke(const std::string&) override {}
  void schliesse() override {}
  void loese() {
    {
      // `los_` stays set, so a receive call that starts after the release returns at once instead
      // of hanging again.
      std::lock_guard<std::mutex> g(lock_);
      los_ = true;
    }
    cv_.notify_all();
  }
  bool zurueck() {
    std::lock_guard<std::mutex> g(lock_);
    return zurueck_;
  }
  bool drin() {
    std::lock_guard<std::mutex> g(lock_);
    return drin_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool los_ = false, zurueck_ = false, drin_ = false;
};

TEST(Lebenslauf, HaengenderThreadWirdAufgegeben) {
  log::Mitschnitt mit;
  // Outside the node's block on purpose: the abandoned thread may still read these clocks after
  // the node is gone.
  Uhren u;
  auto klemme = std::make_shared<Klemme>();
  {
    KnotenOptionen o = optionen(u);
    // How long the stop waits for a thread; kept short because this test has to sit the time out.
    o.beende_frist_s = 1.0;
    Knoten k("ich", "Ich", 0, std::make_shared<Gruppe>(schluessel()), klemme, {kamera("k1")}, std::move(o));
    k.starte();
    // Without this wait, the stop could come before the thread enters the receive call, and
    // nothing would hang.
    ASSERT_TRUE(warte_bis([&] { return klemme->drin(); }));
    k.stoppe();
  }  // the node is gone; its receive thread still hangs
  // The message must name the stuck thread alone; the heartbeat thread has to end in time in spite
  // of it.
  EXPECT_THAT(mit.alles(), HasSubstr("Thread ich-empfang endete nicht innerhalb von 1 s"));
  EXPECT_THAT(mit.alles(), Not(HasSubstr("ich-takt endete")));
  klemme->loese();
  // It runs on into the shared state (ASan would report freed memory) and ends.
  EXPECT_TRUE(warte_bis([&] { return klemme->zurueck(); }));
  // Only the test's own pointer is left, so the abandoned thread has let go of the state that it
  // kept alive.
  EXPECT_TRUE(warte_bis([&] { return klemme.use_count() == 1; }));
}

// A transport that fails every send (a broken socket layer, say).
class Kaputt : public Transport {
 public:
  void sende(const Bytes&) override { throw std::runtime_error("kaputt"); }
  std::optional<Datagramm> empfange(double t) override {
    // Sleeps in real time, at most 10 ms, so the node's receive loop does not spin while a stop is
    // still noticed quickly.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(t, 0.01)));
    return std::nullopt;
  }
  void merke(const std::string&) override {}
  void schliesse() override { geschlossen = true; }
  std::atomic<bool> geschlossen{false};
};

// Failed sends are logged and must not end the heartbeat thread or reach the caller. The transport
// has to be closed even though the goodbyes failed.
TEST(Lebenslauf, SendefehlerWerdenGeloggtUndUeberstanden) {
  log::Mitschnitt mit;
  Uhren u;
  auto kaputt = std::make_shared<Kaputt>();
  Knoten k("ich", "Ich", 0, std::make_shared<Gruppe>(schluessel()), kaputt, {kamera("k1")}, optionen(u));
  k.starte();
  ASSERT_TRUE(warte_bis([&] { return mit.alles().find("Hallo senden fehlgeschlagen") != std::string::npos; }));
  EXPECT_NO_THROW(k.setze_wach(true));
  EXPECT_NO_THROW(k.stoppe());
  EXPECT_TRUE(kaputt->geschlossen);
  EXPECT_THAT(mit.alles(), HasSubstr("Tschuess senden fehlgeschlagen"));
}

// ---- the owner's callback ----

TEST(BeiLage, AusserhalbDerSperrenUndNieUeberlappend) {
  Gruppenaufbau a;
  Gegenstelle poller(a.netz, a.uhren);
  // The callback needs the node, which does not exist until the options are complete. The pointer
  // is filled in before starte(), so the first call finds it set.
  std::shared_ptr<Knoten> k;
  std::atomic<int> aufrufe{0}, drin{0}, ueberlappt{0}, blockiert{0};
  std::mutex lock;
  std::vector<Lage> gesehen;
  auto knoten = a.knoten("ich", 5, {kamera("k1")}, [&](KnotenOptionen& o) {
    o.bei_lage = [&](const std::string& kam, const Lage& l) {
      // A value other than 0 means that another call was still running.
      if (drin.fetch_add(1) != 0) ++ueberlappt;
      {
        std::lock_guard<std::mutex> g(lock);
        gesehen.push_back(l);
      }
      // Another thread must get the state lock and the send lock now; it
      // could not if this call ran under either.
      auto fertig = std::make_shared<std::atomic<bool>>(false);
      // The thread holds its own pointers to the node and the flag, because it is detached and may
      // outlast a callback that gave up waiting.
      std::shared_ptr<Knoten> ich = k;
      std::thread([ich, fertig] {
        (void)ich->lagen();
        (void)ich->abrufer_fuer("k1");
        ich->setze_wach(true);
        *fertig = true;
      }).detach();
      // The time limit turns a deadlock into a counted failure. The thread is not joined, since a
      // blocked one would hang the test for good.
      if (!warte_bis([&] { return fertig->load(); }, 10)) ++blockiert;
      --drin;
      ++aufrufe;
      // Thrown after the counters are updated, so this call is still counted. The text is the
      // password itself, to prove that the log does not copy what an exception says.
      if (kam == "k1" && l.anlass == std::optional<std::string>("klingel")) throw std::runtime_error(PASSWORT);
    };
  });
  k = knoten;
  log::Mitschnitt mit;
  k->starte();
  json eintrag = {{"rolle", "fragt"}, {"bewegung", true}, {"anlass", "person"}, {"seit_s", 1.0}};
  poller.sende(hallo_von("poller", 0, true, json::array({"k1"}), {{"k1", eintrag}}));
  // Waiting for each call before sending the next message ties the entries in `gesehen` to their
  // messages.
  ASSERT_TRUE(warte_bis([&] { return aufrufe == 1; }));
  poller.sende(ereignis_von("poller", "k1", true, "klingel", 0.0));  // this call throws
  ASSERT_TRUE(warte_bis([&] { return aufrufe == 2; }));
  poller.sende(ereignis_von("poller", "k1", false, nullptr, nullptr));  // the thread lives on
  ASSERT_TRUE(warte_bis([&] { return aufrufe == 3; }));
  EXPECT_EQ(ueberlappt, 0);
  EXPECT_EQ(blockiert, 0);
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(gesehen.size(), 3u);
    EXPECT_EQ(gesehen[0].anlass, "person");
    EXPECT_EQ(gesehen[0].quelle, "poller");
    EXPECT_FALSE(gesehen[2].bewegung);
  }
  // The log names the callback and camera, enough to find the failure without the exception's
  // text.
  EXPECT_THAT(mit.alles(), HasSubstr("bei_lage(k1) hat eine Ausnahme geworfen"));
  k->stoppe();
  k.reset();
  // Nothing of the camera password, not even the owner's exception text.
  EXPECT_THAT(mit.alles(), Not(HasSubstr(PASSWORT)));
}

// Drives the node through the paths likely to log: a throwing callback, a message that fails the
// check and a late one. The password must appear in none of the output, from start to stop.
TEST(Geheimnis, KeinPasswortImLog) {
  log::Mitschnitt mit;
  Gruppenaufbau a;
  Gegenstelle p(a.netz, a.uhren);
  auto k = a.knoten("ich", 0, {kamera("k1"), kamera("strom", true)}, [](KnotenOptionen& o) {
    o.bei_lage = [](const std::string&, const Lage&) { throw std::runtime_error("x"); };
  });
  k->starte();
  p.sende(hallo_von("p", 0, true, json::array({"k1"}),
                    {{"k1", {{"rolle", "fragt"}, {"bewegung", true}, {"anlass", "person"}, {"seit_s", 1.0}}}}));
  p.sende(json{{"typ", "hallo"}, {"id", "kaputt"}});
  // 100 ms behind the newest stamp is inside the 5000 ms window, so it counts as late. Its empty
  // camera list must not replace the state set before.
  p.sende(hallo_von("p", 0, true, json::array()), p.naechstes_t - 100);  // late
  // The state has to be in place although the callback throws when it is reported.
  ASSERT_TRUE(warte_bis([&] { return k->lage("k1").bewegung; }));
  k->stoppe();
  ASSERT_THAT(mit.alles(), HasSubstr("bei_lage(k1)"));  // the log did see the node's failures
  EXPECT_THAT(mit.alles(), Not(HasSubstr(PASSWORT)));
}

}  // namespace
}  // namespace tarnello
