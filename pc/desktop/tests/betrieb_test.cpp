/*
 * Checks how the client builds, starts, restarts and stops its group node, on an in-memory network
 * and with clocks that move only when a test moves them. Anlage wires the real node factory to
 * Betrieb and puts counters, planned failures and a gate in front of it. A test changes a clock or
 * the name, calls wache or name_neu_anmelden, waits through ruhig until no restart thread is left
 * and then compares node, generation, queue and transport closes. The first node takes two calls,
 * baue_ersten and then starte_ersten. The smaller parts, such as the retry plan and the tick rest,
 * are tested alone without Anlage.
 */
#include "desktop/betrieb.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/basis/log.h"
#include "core/gruppe/transport.h"
#include "desktop/status_server.h"

#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Seconds, as the clocks give them; Gegenstelle counts in milliseconds and multiplies by 1000.
const double WAND0 = 1700000000.0;
// 32 times "5a" gives 64 hex characters, the same key as Bytes(32, 0x5a) in Gegenstelle. The two
// must agree, or neither side can open the other's messages.
const std::string SCHLUESSEL_HEX = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "5a";
  return s;
}();
// Unusual enough not to turn up by chance, since some tests check that the log does not contain
// it.
const std::string PASSWORT = "Kamera-Passwort:9f3!x";

// Restarts build and stop whole nodes: give them more time than the default.
bool warte_bis(const std::function<bool()>& ok, double sekunden = 20.0) {
  return testhilfe::warte_bis(ok, sekunden);
}

// Atomic because node and restart threads read the clocks while the test moves them.
struct Uhren {
  std::atomic<double> wand{WAND0};
  std::atomic<double> mono{1000.0};
  // Both clocks run on together, as in normal operation.
  void vor(double s) {
    // A read followed by a write, not one atomic step; this holds because only the test's own
    // thread moves the clocks.
    wand = wand + s;
    mono = mono + s;
  }
};

// Passes everything to an in-memory transport and counts the closes.
class Zaehler : public Transport {
 public:
  explicit Zaehler(std::shared_ptr<SpeicherTransport> innen) : innen_(std::move(innen)) {}
  void sende(const Bytes& p) override { innen_->sende(p); }
  std::optional<Datagramm> empfange(double t) override { return innen_->empfange(t); }
  void merke(const std::string& a) override { innen_->merke(a); }
  void schliesse() override {
    // Counts every call, also a repeated one, so a node stopped twice shows as 2 and a forgotten
    // one as 0.
    ++geschlossen;
    innen_->schliesse();
  }
  std::atomic<int> geschlossen{0};

 private:
  std::shared_ptr<SpeicherTransport> innen_;
};

// A group member played by the test: seals messages and reads the node's.
struct Gegenstelle {
  // Takes its own connection to the network and a group object of its own with the same key, so it
  // shares no replay memory with the node.
  explicit Gegenstelle(SpeicherNetz& netz) : tr(netz.anschluss()), g(Bytes(32, 0x5a)) {}
  std::shared_ptr<SpeicherTransport> tr;
  Gruppe g;
  long long t = static_cast<long long>(WAND0 * 1000);

  Bytes hallo(const std::string& id) {
    json m{{"typ", "hallo"}, {"id", id},           {"name", id},         {"rang", 9},
           {"wach", true},   {"erreicht", json::array()}, {"kameras", json::object()}, {"v", 1}};
    // Each message is stamped one millisecond after the last: the first at WAND0 plus 1.5 ms, the
    // next at plus 2.5 ms. The half keeps the value mid-millisecond, so rounding in the double
    // cannot move it into a neighbouring one.
    return g.verpacke(m, (++t + 0.5) / 1000.0);
  }
  // The next message of type `typ` with `feld` = `wert`, read with wall time `jetzt`.
  std::optional<json> warte_auf(const std::string& typ, const std::string& feld, const std::string& wert,
                                double jetzt) {
    // Real time, because the driven clocks stand still while this waits.
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < ende) {
      auto d = tr->empfange(0.05);
      if (!d) continue;
      auto m = g.entpacke(d->paket, jetzt);
      // What does not match is dropped for good. Messages must therefore be awaited in the order
      // they are sent.
      if (m && (*m)["typ"] == typ && m->contains(feld) && (*m)[feld] == wert) return m;
    }
    return std::nullopt;
  }
};

// A gate the node factory can be held at.
struct Tor {
  std::mutex lock;
  std::condition_variable cv;
  bool zu = false;
  int wartend = 0;
  void schliesse() {
    // zu changes only under the lock, so durch cannot miss a change between its test and its wait.
    std::lock_guard<std::mutex> g(lock);
    zu = true;
  }
  void oeffne() {
    {
      std::lock_guard<std::mutex> g(lock);
      zu = false;
    }
    cv.notify_all();
  }
  void durch() {
    std::unique_lock<std::mutex> g(lock);
    // Counted before the wait, so wartende() == 1 at a closed gate proves that a builder has
    // arrived and is held.
    ++wartend;
    cv.wait(g, [this] { return !zu; });
    --wartend;
  }
  int wartende() {
    std::lock_guard<std::mutex> g(lock);
    return wartend;
  }
};

KameraZugang stream_kamera() {
  Kamera k;
  k.id = "kam1";
  k.ip = "127.0.0.1";
  k.port = 9;
  k.pfad = "/onvif/device_service";
  k.benutzer = "admin";
  // Also the reason why the empty profile list below is enough: such a camera gets no profile, so
  // none is looked up.
  k.ohne_ereignisse = true;  // no worker: nothing reaches for a camera
  return zugang(k, PASSWORT, {});
}

// The operation phase on the in-memory network with driven clocks.
struct Anlage {
  // Nodes and the factory read the clocks and the network through captured references, so these
  // must outlive every node; the destructor sees to that.
  Uhren u;
  SpeicherNetz netz;
  std::shared_ptr<Halter> halter = std::make_shared<Halter>();
  std::shared_ptr<LagenSchlange> lagen = std::make_shared<LagenSchlange>();
  std::shared_ptr<EineGruppe> gruppe = std::make_shared<EineGruppe>(SCHLUESSEL_HEX);
  Tor tor;

  std::mutex lock;  // guards name, fehl_noch, transporte
  std::string name = "Flur";
  int fehl_noch = 0;  // builds that are still to fail
  std::vector<std::shared_ptr<Zaehler>> transporte;
  // Raised only once a node exists, whereas versuche rises on entering the factory. The difference
  // is the builds that failed or are still held.
  std::atomic<int> gebaut{0};  // nodes built
  std::atomic<int> versuche{0};

  // The bare factory without gate, counters or planned failures. Tests that call it directly leave
  // gebaut and versuche unchanged.
  Baue echt;
  std::shared_ptr<Betrieb> betrieb;

  explicit Anlage(double name_frist_s = 20.0, double aufraeum_frist_s = 20.0) {
    Bauplan p;
    p.halter = halter;
    p.lagen = lagen;
    // Called for each build, so a name set in between appears in the next node and not in the
    // running one.
    p.konfig = [this] {
      Konfig k;
      k.geraet_id = "pc1";
      k.rang = 3;
      std::lock_guard<std::mutex> g(lock);
      k.name = name;
      return k;
    };
    p.zugang = stream_kamera();
    p.gruppe = gruppe;
    p.port = 8766;
    p.http_port = 8765;
    p.version = "1.2.3";
    p.plattform = "linux";
    p.transport = [this](int port, const std::vector<std::string>&) -> std::shared_ptr<Transport> {
      EXPECT_EQ(port, 8766);
      auto t = std::make_shared<Zaehler>(netz.anschluss());
      std::lock_guard<std::mutex> g(lock);
      // Kept in order of creation: index 0 belongs to the first node, index 1 to its successor.
      transporte.push_back(t);
      return t;
    };
    p.grund.uhr = [this] { return u.wand.load(); };
    p.grund.mono = [this] { return u.mono.load(); };
    // Returns at once, so pauses inside the node cost the tests no time.
    p.grund.schlafe = [](double) {};
    echt = baue_fabrik(std::move(p));

    BetriebOptionen o;
    o.halter = halter;
    o.lagen = lagen;
    o.kamera_id = "kam1";
    o.baue = [this]() -> std::shared_ptr<Knoten> {
      // The order matters: the attempt is counted, then held at the gate, and only then does it
      // fail or build. A test can thus see an attempt that has begun but not finished.
      ++versuche;
      tor.durch();
      {
        // The lock ends with this block because echt() takes it again in the konfig and transport
        // functions; a std::mutex held here would block forever.
        std::lock_guard<std::mutex> g(lock);
        if (fehl_noch > 0) {
          --fehl_noch;
          throw TransportFehler("Port 8766 belegt");
        }
      }
      auto k = echt();
      ++gebaut;
      return k;
    };
    o.wand = [this] { return u.wand.load(); };
    o.mono = [this] { return u.mono.load(); };
    o.name_frist_s = name_frist_s;
    o.aufraeum_frist_s = aufraeum_frist_s;
    betrieb = Betrieb::erzeuge(std::move(o));
  }

  ~Anlage() {
    // A held restart would never end, so the gate opens first. Then the restarts must finish, as
    // they use members of this object, and only then is the node that is left stopped.
    tor.oeffne();
    warte_bis([this] { return betrieb->laufende_neustarts() == 0; });
    if (auto k = halter->knoten()) k->stoppe();
  }

  // True once no restart thread is left. Checking results before that would race with the restart.
  bool ruhig() { return warte_bis([this] { return betrieb->laufende_neustarts() == 0; }); }
  void setze_name(const std::string& n) {
    std::lock_guard<std::mutex> g(lock);
    name = n;
  }
  void fehlschlaege(int n) {
    std::lock_guard<std::mutex> g(lock);
    fehl_noch = n;
  }
  std::vector<std::shared_ptr<Zaehler>> alle_transporte() {
    std::lock_guard<std::mutex> g(lock);
    return transporte;
  }
  // Takes the entries out, so a second call returns only what came later.
  std::vector<LagenSchlange::Eintrag> leere_schlange() {
    std::vector<LagenSchlange::Eintrag> v;
    while (auto e = lagen->nimm()) v.push_back(*e);
    return v;
  }
};

Lage lage(bool bewegung, std::optional<std::string> anlass = std::nullopt) {
  Lage l;
  l.bewegung = bewegung;
  l.anlass = std::move(anlass);
  return l;
}

// ---- records ----

TEST(Zugang, ProfilNachKamera) {
  Profil generic;
  generic.id = "generic";
  Profil axis;
  axis.id = "axis";
  // The generic profile stands in the list because the unknown id is expected to fall back to it.
  const Profile profile{generic, axis};
  struct Fall {
    std::string profil_id;
    bool ohne;
    std::optional<std::string> erwartet;
  };
  // A known id finds its own profile, an unknown one the generic profile, and a camera without
  // events gets none even though its id is known.
  for (const Fall& f : {Fall{"axis", false, "axis"}, Fall{"unbekannt", false, "generic"},
                        Fall{"axis", true, std::nullopt}}) {
    Kamera k;
    k.id = "kam1";
    k.ip = "192.0.2.5";
    k.port = 8080;
    k.pfad = "/onvif";
    k.benutzer = "admin";
    k.profil_id = f.profil_id;
    k.ohne_ereignisse = f.ohne;
    const KameraZugang z = zugang(k, PASSWORT, profile);
    EXPECT_EQ(z.id, "kam1");
    EXPECT_EQ(z.ip, "192.0.2.5");
    EXPECT_EQ(z.port, 8080);
    EXPECT_EQ(z.pfad, "/onvif");
    EXPECT_EQ(z.benutzer, "admin");
    EXPECT_EQ(z.passwort.klartext(), PASSWORT);
    EXPECT_EQ(z.ohne_ereignisse, f.ohne);
    if (f.erwartet) {
      ASSERT_TRUE(z.profil) << f.profil_id;
      EXPECT_EQ(z.profil->id, *f.erwartet);
    } else {
      EXPECT_FALSE(z.profil);
    }
  }
  // Without a generic profile there is nothing to fall back to, so the unknown id becomes an
  // error.
  Kamera k;
  k.profil_id = "fehlt";
  EXPECT_THROW(zugang(k, PASSWORT, Profile{axis}), ProfilFehler);
}

TEST(Zugang, StartZeile) {
  EXPECT_EQ(start_zeile("1.4.0", "pc-flur", std::string("Samsung")),
            "Tarnello Desktop 1.4.0 startet (Geraet pc-flur, Panel Samsung)");
  // An absent panel name is written as "-", so the line keeps its shape.
  EXPECT_EQ(start_zeile("1.4.0", "pc-flur", std::nullopt),
            "Tarnello Desktop 1.4.0 startet (Geraet pc-flur, Panel -)");
}

TEST(Wiederholung, AbstaendeUndErfolg) {
  double mono = 100.0;
  Wiederholung plan([&] { return mono; });
  EXPECT_FALSE(plan.faellig());
  EXPECT_EQ(plan.versuch(), 0);
  int versuch = 0;
  // The wait grows up to 60 s and then stays there, however many attempts fail.
  for (double abstand : {5.0, 15.0, 30.0, 60.0, 60.0, 60.0}) {
    plan.fehlgeschlagen();
    EXPECT_EQ(plan.versuch(), ++versuch);
    // Checks both sides of the edge: after the first failure at 100 the plan is not due at 104.999
    // but is at 105.
    mono += abstand - 0.001;
    EXPECT_FALSE(plan.faellig()) << "Versuch " << versuch;
    mono += 0.001;
    EXPECT_TRUE(plan.faellig()) << "Versuch " << versuch;
  }
  plan.erfolg();
  EXPECT_EQ(plan.versuch(), 0);
  EXPECT_FALSE(plan.faellig());
  // After a success no time makes the plan due; only a new failure does.
  mono += 1000;
  EXPECT_FALSE(plan.faellig());
  plan.fehlgeschlagen();  // after a success the waits begin again at 5 s
  mono += 5;
  EXPECT_TRUE(plan.faellig());
}

TEST(RuhezustandsMelder, LueckenZwischenZweiPruefungen) {
  // dw and dm are the steps of the wall clock and the monotonic clock since the previous check.
  struct Schritt {
    double dw, dm;
    bool erwartet;
    const char* was;
  };
  // In these rows a report is expected just where the wall clock gained more than 30 s, whatever
  // the monotonic clock did: 31 s reports and 30 s does not. A step backwards never reports.
  const Schritt schritte[] = {
      {5, 5, false, "normal"},
      {5.2, 4.9, false, "kleine Abweichung"},
      {600, 5, true, "Linux: 10 Minuten Ruhezustand, monotone Uhr stand still"},
      {5, 5, false, "danach wieder normal"},
      {-3600, 5, false, "Uhr eine Stunde zurueckgestellt"},
      {5, 5, false, "neue Bezugszeit nach dem Zurueckstellen"},
      {65, 5, true, "Uhr eine Minute vorgestellt"},
      {600, 600, true, "Windows: monotone Uhr lief im Ruhezustand weiter"},
      {31, 31, true, "Prozess stand 31 s"},
      {30, 30, false, "genau an der Schwelle"},
      {35, 5, true, "Abweichung genau 30 s, aber dw ueber 30"},
      {20, 5, false, "Abweichung 15 s"},
  };
  double wand = WAND0, mono = 50.0;
  // One object goes through all rows, so each row is measured from the one before it. That is how
  // the row after the hour set back shows that the new time became the base.
  RuhezustandsMelder m([&] { return wand; }, [&] { return mono; });
  for (const Schritt& s : schritte) {
    wand += s.dw;
    mono += s.dm;
    EXPECT_EQ(m.pruefe(), s.erwartet) << s.was;
  }
}

// ---------------------------------------------------------------- tick rest

TEST(Taktruhe, RuhtBisZumNaechstenEintragUndWirdEinmalGeweckt) {
  int weckrufe = 0;
  Taktruhe r([&] { ++weckrufe; });
  r.wecke();  // the tick runs: nothing to wake
  EXPECT_EQ(weckrufe, 0);

  // True means the tick may stop. The function passed in is the second look for work that arrived
  // just before.
  EXPECT_TRUE(r.ruhe([] { return false; }));
  EXPECT_TRUE(r.ruht());
  r.wecke();
  r.wecke();  // the restart is already on its way
  // The first wake ended the rest, so the second finds nothing resting and calls nothing.
  EXPECT_EQ(weckrufe, 1);
  EXPECT_FALSE(r.ruht());

  // work that arrived before the rest began keeps the tick going
  EXPECT_FALSE(r.ruhe([] { return true; }));
  // The second look found work, so no rest was entered and no wake-up is needed.
  EXPECT_FALSE(r.ruht());
  EXPECT_EQ(weckrufe, 1);

  // work arriving during the second look wakes it: the tick may stop
  EXPECT_TRUE(r.ruhe([&] {
    r.wecke();
    return true;
  }));
  // The wake came when the rest had already been announced, so it fired the callback. ruhe then
  // returns true although the look found work, because the restart is already on its way.
  EXPECT_EQ(weckrufe, 2);

  EXPECT_TRUE(r.ruhe([] { return false; }));
  // After the end a wake stays silent even though the tick was resting.
  r.beende();
  r.wecke();
  EXPECT_EQ(weckrufe, 2);
}

// Writers on several threads, a "toolkit" thread that drains, rests and is
// woken: once everything is written and the tick rests, nothing is left.
TEST(Taktruhe, KeinEintragBleibtBeimRuhenLiegen) {
  LagenSchlange lagen;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It counts wake-ups instead of setting a flag, so one that comes before the wait
  // begins is still noticed.
  int geweckt = 0;
  Taktruhe ruhe([&] {
    std::lock_guard<std::mutex> g(m);
    ++geweckt;
    cv.notify_all();
  });
  // The queue calls this on the thread of whichever writer adds an entry.
  lagen.setze_wecker([&] { ruhe.wecke(); });
  std::atomic<bool> fertig{false};
  std::atomic<long> genommen{0};
  constexpr int SCHREIBER = 4, JE = 2000;

  std::thread werkzeug([&] {
    int gesehen = 0;
    while (true) {
      while (lagen.nimm()) ++genommen;
      // The second look closes the gap between the last empty nimm and the start of the rest: an
      // entry laid down there is found here, or its writer wakes the tick.
      if (!ruhe.ruhe([&] { return lagen.groesse() > 0; })) continue;
      std::unique_lock<std::mutex> g(m);
      // resting: only a wake-up or the end gets it going again
      cv.wait_for(g, std::chrono::milliseconds(50), [&] { return geweckt != gesehen || fertig; });
      // Several wake-ups may have come at once; one more round drains the queue for all of them.
      if (geweckt != gesehen) {
        gesehen = geweckt;
        continue;
      }
      // Leaves only when the writers are done and the tick still rests. A wake-up in between would
      // have ended the rest and calls for one more round.
      if (fertig && ruhe.ruht()) break;
    }
  });
  std::vector<std::thread> schreiber;
  for (int i = 0; i < SCHREIBER; ++i)
    schreiber.emplace_back([&] {
      // Only the number of entries matters here, so they carry no state.
      for (int j = 0; j < JE; ++j) lagen.lege_ab("tuer", std::nullopt);
    });
  for (auto& t : schreiber) t.join();
  // Set after all writers have been joined, so no entry can follow it.
  fertig = true;
  cv.notify_all();
  werkzeug.join();
  EXPECT_EQ(lagen.groesse(), 0u);
  // 4 writers with 2000 entries each make 8000, none lost and none taken twice.
  EXPECT_EQ(genommen.load(), long{SCHREIBER} * JE);
}

TEST(Lagen, PumpeMeldetNurDieGezeigteKamera) {
  LagenSchlange q;
  q.lege_ab("kam1", lage(true, "person"));
  q.lege_ab("kam2", lage(true, "klingel"));
  q.lege_ab("kam1", std::nullopt);
  q.lege_ab("kam1", lage(false));
  std::vector<std::pair<bool, std::optional<std::string>>> gemeldet;
  pumpe_lagen(q, "kam1", [&](bool b, const std::optional<std::string>& a) { gemeldet.emplace_back(b, a); });
  // Three of the four entries are reported, in their order; the one of kam2 is left out.
  ASSERT_EQ(gemeldet.size(), 3u);
  EXPECT_EQ(gemeldet[0], std::make_pair(true, std::optional<std::string>("person")));
  EXPECT_EQ(gemeldet[1], std::make_pair(false, std::optional<std::string>()));  // reset marker
  EXPECT_EQ(gemeldet[2], std::make_pair(false, std::optional<std::string>()));
  // The entry of the other camera was taken out too, not left for a later pump.
  EXPECT_EQ(q.groesse(), 0u);
  pumpe_lagen(q, "kam1", [&](bool, const std::optional<std::string>&) { ADD_FAILURE(); });
}

TEST(KnotenMitTransport, KnotenFehlerSchliesstTransport) {
  SpeicherNetz netz;
  auto t = std::make_shared<Zaehler>(netz.anschluss());
  EXPECT_THROW(knoten_mit_transport([&] { return t; },
                                    [](std::shared_ptr<Transport>) -> std::shared_ptr<Knoten> {
                                      throw KnotenFehler("Kamera doppelt");
                                    }),
               KnotenFehler);
  // The transport existed before the node failed, so it has to be closed, and just once.
  EXPECT_EQ(t->geschlossen, 1);
  EXPECT_THROW(knoten_mit_transport([]() -> std::shared_ptr<Transport> { throw TransportFehler("belegt"); },
                                    [](std::shared_ptr<Transport>) -> std::shared_ptr<Knoten> {
                                      // Must not be reached: without a transport there is nothing
                                      // to build a node on.
                                      ADD_FAILURE();
                                      return nullptr;
                                    }),
               TransportFehler);
}

TEST(EineGruppe, FalscherSchluesselOhneDenSchluesselImText) {
  // 62 characters are one byte short. The next key has the right length but ends in characters
  // that are not hex.
  const std::string kurz = SCHLUESSEL_HEX.substr(0, 62);
  const std::string nicht_hex = SCHLUESSEL_HEX.substr(0, 62) + "zz";
  for (const std::string& s : {kurz, nicht_hex, std::string()}) {
    // Construction accepts any text; the key is judged only in hole.
    EineGruppe g(s);
    try {
      g.hole();
      ADD_FAILURE() << "angenommen: " << s.size();
    } catch (const GruppenFehler& e) {
      // Every text contains the empty string, so the check below could not pass for the empty key.
      if (!s.empty()) {
        EXPECT_THAT(std::string(e.what()), ::testing::Not(HasSubstr(s.substr(0, 16))));
      }
    }
  }
  EineGruppe g(SCHLUESSEL_HEX);
  auto a = g.hole();
  EXPECT_EQ(a, g.hole());  // one object for every node
}

// ---- factory and holder ----

TEST(Baue, KnotenMitNameUndFeldernDerLaufendenKonfiguration) {
  Anlage a;
  Gegenstelle zuhoerer(a.netz);
  // Built past Betrieb and never put into the holder, so the destructor of Anlage does not know it
  // and the test stops it itself.
  auto k = a.echt();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->id(), "pc1");
  EXPECT_EQ(k->name(), "Flur");
  EXPECT_EQ(k->rang(), 3);
  EXPECT_EQ(k->plattform(), "linux");
  EXPECT_EQ(k->version(), "1.2.3");
  EXPECT_EQ(k->http_port(), 8765);
  EXPECT_EQ(k->kamera_ids(), std::vector<std::string>{"kam1"});
  EXPECT_EQ(k->ohne(), std::set<std::string>{"kam1"});
  k->starte();
  auto h = zuhoerer.warte_auf("hallo", "id", "pc1", a.u.wand.load());
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["name"], "Flur");
  k->stoppe();
  a.setze_name("Küche");
  // The name comes from the configuration at the time of the build. This node is never started and
  // goes away with the expression.
  EXPECT_EQ(a.echt()->name(), "Küche");
}

TEST(Baue, KnotenHalterFolgtDemHalter) {
  Anlage a;
  KnotenHalter kh(a.halter);
  // The proxy is made over an empty holder and must follow it through build and restart without
  // being replaced.
  EXPECT_TRUE(kh.ist_aus());
  EXPECT_FALSE(kh.stand());
  ASSERT_TRUE(a.betrieb->baue_ersten());
  EXPECT_FALSE(kh.ist_aus());
  auto s = kh.stand();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->geraet_id, "pc1");
  EXPECT_EQ(s->name, "Flur");
  EXPECT_EQ(s->rang, 3);
  ASSERT_EQ(s->kameras.size(), 1u);
  EXPECT_EQ(s->kameras[0].id, "kam1");
  // Follows from ohne_ereignisse of the test camera, the same mark that puts it into ohne().
  EXPECT_TRUE(s->kameras[0].nur_stream);
  const auto alt = kh.knoten();
  ASSERT_TRUE(a.betrieb->starte_ersten());
  // Calls the restart directly and not through the wake check, so it runs on this thread and is
  // finished when it returns.
  ASSERT_TRUE(knoten_neu_starten(*a.halter, a.echt, nullptr, 0));
  EXPECT_NE(kh.knoten(), alt);  // the same proxy, now the new node
  EXPECT_EQ(kh.knoten(), a.halter->knoten());
}

// ---- generation and reset marker ----

TEST(Neustart, GenerationVerwirftLagenDesErsetztenKnotens) {
  Anlage a;
  log::Mitschnitt mit;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  EXPECT_EQ(a.halter->gen(), 0);
  // Tagged with generation 0 while the holder is at 0, so this one goes into the queue.
  lage_weiterreichen(*a.halter, 0, *a.lagen, "kam1", lage(true, "person"));
  auto alt = a.halter->knoten();

  // A state the old node reports while its restart runs, after the
  // generation moved on: the reset callback is where that is certain.
  auto neu = knoten_neu_starten(*a.halter, a.echt, [&] {
    // The holder is at 1 by now, so a state tagged 0 is dropped. Were it let through, it would
    // stand before the reset marker.
    lage_weiterreichen(*a.halter, 0, *a.lagen, "kam1", lage(true, "klingel"));
    a.betrieb->zurueck();
  }, 0);
  ASSERT_TRUE(neu);
  EXPECT_EQ(a.halter->gen(), 1);
  EXPECT_EQ(a.halter->knoten(), neu);
  EXPECT_NE(neu, alt);
  lage_weiterreichen(*a.halter, 0, *a.lagen, "kam1", lage(true, "fahrzeug"));  // still the old one
  lage_weiterreichen(*a.halter, 1, *a.lagen, "kam1", lage(false));            // the new one

  const auto q = a.leere_schlange();
  // Four states and one marker were handed in. Two states carried generation 0 after the change
  // and were dropped, which leaves "person", the marker and the new node's standstill.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].second->anlass, "person");
  EXPECT_FALSE(q[1].second);  // reset marker, and nothing of the old node after it
  ASSERT_TRUE(q[2].second);
  EXPECT_FALSE(q[2].second->bewegung);

  // the old node was stopped once: its transport is closed
  const auto tr = a.alle_transporte();
  // One transport per node: the replaced one closed once, the running one still open.
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0]->geschlossen, 1);
  EXPECT_EQ(tr[1]->geschlossen, 0);
  EXPECT_THAT(mit.alles(), HasSubstr("Ruhezustand erkannt – Knoten neu gestartet"));
}

TEST(Neustart, NeuerKnotenNichtBaubarLaesstHalterLeer) {
  Anlage a;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  int rueck = 0;
  // Fails after the old node has been stopped, the point from which there is no way back to it.
  const Baue kaputt = []() -> std::shared_ptr<Knoten> { throw TransportFehler("Port 8766 belegt"); };
  EXPECT_THROW(knoten_neu_starten(*a.halter, kaputt, [&] { ++rueck; }, 0), TransportFehler);
  EXPECT_FALSE(a.halter->knoten());
  // The reset still ran although the restart threw: the old node is gone and its last state must
  // not stay on the display.
  EXPECT_EQ(rueck, 1);
  EXPECT_EQ(a.halter->gen(), 1);
  const auto tr = a.alle_transporte();
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0]->geschlossen, 1);

  // a factory that yields nothing counts as a failure too
  EXPECT_THROW(knoten_neu_starten(*a.halter, [] { return std::shared_ptr<Knoten>(); }, nullptr, 1),
               KnotenFehler);
  EXPECT_FALSE(a.halter->knoten());
  // The generation moves on with a failed restart too. The last argument of the calls follows it:
  // 0, 1 and then 2.
  EXPECT_EQ(a.halter->gen(), 2);
  EXPECT_EQ(tr[0]->geschlossen, 1);  // the old one is never stopped twice

  // the failing node factory of the Bauplan closes the transport it made
  auto ok = knoten_neu_starten(*a.halter, a.echt, nullptr, 2);
  ASSERT_TRUE(ok);
  // A failed restart leaves the holder usable, so a later one can fill it again.
  EXPECT_EQ(a.halter->knoten(), ok);
}

// ---- sleep, wake check, retries ----

TEST(Wache, RuhezustandStartetKnotenEinmalNeu) {
  Anlage a;
  log::Mitschnitt mit;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  const auto alt = a.halter->knoten();

  // An ordinary interval of 5 s on both clocks must not restart anything.
  a.u.vor(5);
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  EXPECT_EQ(a.gebaut, 1);

  a.u.wand = a.u.wand + 600;  // the PC slept for 10 minutes; the monotonic clock stood still
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  EXPECT_EQ(a.gebaut, 2);
  ASSERT_TRUE(a.halter->knoten());
  EXPECT_NE(a.halter->knoten(), alt);
  EXPECT_EQ(a.halter->gen(), 1);
  const auto q = a.leere_schlange();
  // The only entry is the reset marker: this camera has no worker, so neither node reports a state
  // of its own.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].first, "kam1");
  EXPECT_FALSE(q[0].second);

  // Quiet checks after the restart show that one sleep is reported once and not again at each
  // later check.
  for (int i = 0; i < 3; ++i) {
    a.u.vor(5);
    a.betrieb->wache();
  }
  a.u.wand = a.u.wand - 3600;  // clock set back by an hour
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  // Still two builds: a clock set back is no sleep.
  EXPECT_EQ(a.gebaut, 2);
  EXPECT_EQ(a.alle_transporte()[0]->geschlossen, 1);
  EXPECT_THAT(mit.alles(), HasSubstr("Ruhezustand erkannt – Knoten neu gestartet"));
}

TEST(Wache, MeldungWaehrendEinesNeustartsEntfaelltNamensaenderungWartet) {
  Anlage a;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  // Closed only after the first node stands, so the next build is the first one to be held.
  a.tor.schliesse();

  a.u.wand = a.u.wand + 120;
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();  // restart 1, held at the factory
  // The restart runs on its own thread. Without this wait the second report could come before the
  // first restart has really begun.
  ASSERT_TRUE(warte_bis([&] { return a.tor.wartende() == 1; }));

  a.u.wand = a.u.wand + 120;
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();  // a second sleep report while it runs: dropped
  a.setze_name("Wohnzimmer");
  a.betrieb->name_neu_anmelden();  // waits for the running restart
  // The held restart and the waiting name change make two; the dropped sleep report adds none.
  EXPECT_EQ(a.betrieb->laufende_neustarts(), 2);
  EXPECT_EQ(a.tor.wartende(), 1);

  a.tor.oeffne();
  ASSERT_TRUE(a.ruhig());
  // The held build reads the configuration only behind the gate, so it already gets the new name.
  // The count is what shows that the name restart still ran afterwards.
  EXPECT_EQ(a.versuche, 3);  // first node, the sleep restart, the name restart
  EXPECT_EQ(a.gebaut, 3);
  // Each of the two restarts moved the generation on by one.
  EXPECT_EQ(a.halter->gen(), 2);
  ASSERT_TRUE(a.halter->knoten());
  EXPECT_EQ(a.halter->knoten()->name(), "Wohnzimmer");
  const auto tr = a.alle_transporte();
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_EQ(tr[0]->geschlossen, 1);
  EXPECT_EQ(tr[1]->geschlossen, 1);
  EXPECT_EQ(tr[2]->geschlossen, 0);
}

TEST(Wache, NamensaenderungGibtNachDerFristAuf) {
  // The driven clocks stand still while the name change waits, so these 0.05 s pass in real time.
  Anlage a(/*name_frist_s=*/0.05);
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  a.tor.schliesse();
  a.u.wand = a.u.wand + 120;
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();
  ASSERT_TRUE(warte_bis([&] { return a.tor.wartende() == 1; }));
  a.betrieb->name_neu_anmelden();
  // the name thread gives up while the restart is held; only that one is left
  ASSERT_TRUE(warte_bis([&] { return a.betrieb->laufende_neustarts() == 1; }));
  a.tor.oeffne();
  ASSERT_TRUE(a.ruhig());
  // The first node and the sleep restart; the name change gave up without reaching the factory.
  EXPECT_EQ(a.versuche, 2);
}

TEST(Wache, ErsterKnotenScheitertUndWirdNachPlanWiederholt) {
  Anlage a;
  log::Mitschnitt mit;
  a.fehlschlaege(4);  // the first build and three retries fail
  // A failed first build is reported as false, yet starte_ersten below returns true: a missing
  // node is no failure to start, since the plan takes over.
  EXPECT_FALSE(a.betrieb->baue_ersten());
  EXPECT_FALSE(a.halter->knoten());
  EXPECT_TRUE(a.betrieb->starte_ersten());  // nothing to start; the plan has it
  EXPECT_EQ(a.betrieb->plan().versuch(), 1);
  EXPECT_THAT(mit.alles(), HasSubstr("Knoten nicht startbar, neuer Versuch folgt"));

  // Wake checks every 5 s; retries come due after 5, 15, 30 and 60 s.
  std::vector<double> versuche_bei;
  double seit = 0;
  // The limit of 400 s ends the loop if the plan never leads to a node.
  while (a.gebaut == 0 && seit < 400) {
    a.u.vor(5);
    seit += 5;
    // Most checks come before the plan is due and try nothing. Comparing the counter picks out the
    // ones that did.
    const int vorher = a.versuche;
    a.betrieb->wache();
    ASSERT_TRUE(a.ruhig());
    if (a.versuche != vorher) versuche_bei.push_back(seit);
  }
  // The waits add up from each failure: 5, then 5 + 15 = 20, 20 + 30 = 50 and 50 + 60 = 110. The
  // first three fail, the last one succeeds.
  EXPECT_EQ(versuche_bei, (std::vector<double>{5, 20, 50, 110}));
  ASSERT_TRUE(a.halter->knoten());
  EXPECT_EQ(a.betrieb->plan().versuch(), 0);
  EXPECT_FALSE(a.betrieb->plan().faellig());
  const std::string alles = mit.alles();
  // The numbering includes the first build, so the retries begin at 2 and the successful one is
  // attempt 5.
  for (int n : {2, 3, 4})
    EXPECT_THAT(alles, HasSubstr("Knoten-Neustart (Versuch " + std::to_string(n) + ") fehlgeschlagen"));
  EXPECT_THAT(alles, HasSubstr("Knoten-Neustart (Versuch 5) erfolgreich"));
  EXPECT_THAT(alles, HasSubstr("Port 8766 belegt"));  // the failure's description
  EXPECT_THAT(alles, ::testing::Not(HasSubstr(PASSWORT)));
  EXPECT_THAT(alles, ::testing::Not(HasSubstr(SCHLUESSEL_HEX.substr(0, 16))));

  // running again: no further attempt while a node is there
  a.u.vor(5);
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  EXPECT_EQ(a.versuche, 5);
}

TEST(Wache, FehlgeschlagenerNeustartNachRuhezustandFolgtDemPlan) {
  Anlage a;
  log::Mitschnitt mit;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  // Set after the first node was built, so it hits the restart.
  a.fehlschlaege(1);
  a.u.wand = a.u.wand + 100;
  a.u.mono = a.u.mono + 5;
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  EXPECT_FALSE(a.halter->knoten());
  EXPECT_THAT(mit.alles(), HasSubstr("Knoten-Neustart nach Ruhezustand fehlgeschlagen"));
  // A failed sleep restart starts the same plan as a failed first build, so the next attempt is
  // due 5 s later.
  EXPECT_EQ(a.betrieb->plan().versuch(), 1);
  // the reset marker came when the old node had stopped
  const auto q = a.leere_schlange();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_FALSE(q[0].second);
  a.u.vor(5);
  a.betrieb->wache();
  ASSERT_TRUE(a.ruhig());
  ASSERT_TRUE(a.halter->knoten());
  EXPECT_THAT(mit.alles(), HasSubstr("Knoten-Neustart (Versuch 2) erfolgreich"));
}

TEST(Name, NamensaenderungStartetKnotenEinmalMitNeuemNamen) {
  Anlage a;
  // Listens from before the first build, so the messages of both nodes reach it.
  Gegenstelle zuhoerer(a.netz);
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  ASSERT_TRUE(zuhoerer.warte_auf("hallo", "name", "Flur", a.u.wand.load()));
  a.setze_name("Küche");
  a.betrieb->name_neu_anmelden();
  ASSERT_TRUE(a.ruhig());
  EXPECT_EQ(a.gebaut, 2);
  ASSERT_TRUE(a.halter->knoten());
  EXPECT_EQ(a.halter->knoten()->name(), "Küche");
  // Awaited before the new hallo because warte_auf drops what it skips. This also shows that the
  // old node took its leave before the new one announced itself.
  ASSERT_TRUE(zuhoerer.warte_auf("tschuess", "id", "pc1", a.u.wand.load()));
  EXPECT_TRUE(zuhoerer.warte_auf("hallo", "name", "Küche", a.u.wand.load()));
}

// ---- end of the program ----

TEST(BetriebEnde, StopptDenKnotenImHalterUndDenServer) {
  Anlage a;
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  StatusServerOptionen so;
  // With port 0 the system picks a free one, so the test cannot clash with a running server.
  so.port = 0;
  so.adresse = "127.0.0.1";
  auto server = starte_status_server(StatusQuellen{}, so);
  ASSERT_TRUE(server);
  a.halter->setze_status(std::shared_ptr<StatusServer>(std::move(server)));
  // The same order as in the clean-up: first the node, then the server.
  a.betrieb->knoten_stoppen();
  a.betrieb->server_stoppen();
  EXPECT_FALSE(a.halter->knoten());
  EXPECT_EQ(a.alle_transporte()[0]->geschlossen, 1);
  // no restart after the clean-up
  a.u.wand = a.u.wand + 600;
  a.betrieb->wache();
  a.betrieb->name_neu_anmelden();
  ASSERT_TRUE(a.ruhig());
  // Neither the sleep of 600 s nor the name change reached the factory once the end had begun.
  EXPECT_EQ(a.versuche, 1);
}

// The clean-up runs while a restart is held in the node factory and a name
// change waits behind it. Whether the clean-up's bound runs out or the
// restart ends within it, every node is stopped exactly once, none is left
// running, and the waiting name change builds nothing.
TEST(BetriebEnde, WaehrendEinesNeustartsKeinKnotenDoppeltOderVergessen) {
  for (bool frist_laeuft_ab : {true, false}) {
    SCOPED_TRACE(frist_laeuft_ab ? "Frist laeuft ab" : "Neustart endet in der Frist");
    // The second value bounds how long the clean-up waits for a running restart: 0.05 s runs out
    // at the closed gate, while 20 s leaves time to open it.
    Anlage a(20.0, frist_laeuft_ab ? 0.05 : 20.0);
    log::Mitschnitt mit;
    ASSERT_TRUE(a.betrieb->baue_ersten());
    ASSERT_TRUE(a.betrieb->starte_ersten());
    a.tor.schliesse();
    a.u.wand = a.u.wand + 120;
    a.u.mono = a.u.mono + 5;
    a.betrieb->wache();
    ASSERT_TRUE(warte_bis([&] { return a.tor.wartende() == 1; }));
    // the restart has stopped the old node and is building the new one
    EXPECT_EQ(a.alle_transporte()[0]->geschlossen, 1);
    a.betrieb->name_neu_anmelden();

    // knoten_stoppen blocks this thread until the restart ends, so another one has to open the
    // gate.
    std::thread freigabe;
    if (!frist_laeuft_ab)
      freigabe = std::thread([&] {
        // once the clean-up has begun, the restart may go on
        if (warte_bis([&] { return a.halter->beendet(); })) a.tor.oeffne();
      });
    a.betrieb->knoten_stoppen();
    if (frist_laeuft_ab) {
      EXPECT_THAT(mit.alles(), HasSubstr("Knoten-Neustart laeuft beim Beenden noch"));
      // Opened only after the clean-up gave up waiting. The restart then finishes its node with
      // nobody left to stop it, and must do so itself.
      a.tor.oeffne();
    } else {
      freigabe.join();
    }
    ASSERT_TRUE(a.ruhig());
    EXPECT_FALSE(a.halter->knoten());
    EXPECT_EQ(a.versuche, 2);  // the name change came too late to build
    const auto tr = a.alle_transporte();
    // One transport of the first node and one of the held restart. Each must be closed once,
    // whichever side did it.
    ASSERT_EQ(tr.size(), 2u);
    for (const auto& t : tr) EXPECT_EQ(t->geschlossen, 1);
  }
}

// ---- one group envelope for the life of the process ----

TEST(EinGruppenobjekt, WiederholungsgedaechtnisUeberlebtDenNeustart) {
  Anlage a;
  Gegenstelle fremd(a.netz);
  ASSERT_TRUE(a.betrieb->baue_ersten());
  ASSERT_TRUE(a.betrieb->starte_ersten());
  // Kept as sealed bytes so that exactly the same packet can be sent a second time.
  const Bytes paket = fremd.hallo("tv1");
  fremd.tr->sende(paket);
  ASSERT_TRUE(warte_bis([&] { return a.halter->knoten()->partner().count("tv1") == 1; }));
  auto gruppe_vorher = a.gruppe->hole();

  // The name change serves only as a way to get a new node.
  a.setze_name("Küche");
  a.betrieb->name_neu_anmelden();
  ASSERT_TRUE(a.ruhig());
  auto neu = a.halter->knoten();
  ASSERT_TRUE(neu);
  EXPECT_EQ(a.gruppe->hole(), gruppe_vorher);
  // The new node starts without partners, so a tv1 seen later could only come from the repeated
  // packet.
  EXPECT_TRUE(neu->partner().empty());

  // The same packet again, within its freshness window, then a fresh one
  // from another device: once that has arrived, the copy was seen and refused.
  fremd.tr->sende(paket);
  fremd.tr->sende(fremd.hallo("tv2"));
  ASSERT_TRUE(warte_bis([&] { return neu->partner().count("tv2") == 1; }));
  // The memory of seen packets lives in the shared group object. With one group per node the copy
  // would have been taken as new.
  EXPECT_EQ(neu->partner().count("tv1"), 0u);
}

// ---- set-up as the start-up calls it ----

TEST(Vorbereitung, ErsterKnotenGebautNichtGestartet) {
  struct Fall {
    std::string schluessel;
    bool knoten;
  };
  // The second key lacks two characters and makes only 31 bytes, so the node cannot be built.
  for (const Fall& f : {Fall{SCHLUESSEL_HEX, true}, Fall{SCHLUESSEL_HEX.substr(2), false}}) {
    SpeicherNetz netz;
    Gegenstelle zuhoerer(netz);
    Uhren u;
    log::Mitschnitt mit;
    std::vector<std::string> partner_gesehen;
    BetriebDaten d;
    d.konfig = [] {
      Konfig k;
      k.geraet_id = "pc1";
      k.name = "Flur";
      k.partner_ips = {"192.0.2.7"};
      return k;
    };
    d.kamera.id = "kam1";
    d.kamera.ip = "127.0.0.1";
    d.kamera.ohne_ereignisse = true;
    d.passwort = PASSWORT;
    d.gruppenschluessel = f.schluessel;
    // Both ports differ from the usual ones, so a value fixed somewhere in the set-up would show.
    d.port = 18766;
    d.status_port = 18765;
    d.version = "1.2.3";
    d.plattform = "linux";
    d.transport = [&](int port, const std::vector<std::string>& partner) -> std::shared_ptr<Transport> {
      EXPECT_EQ(port, 18766);
      partner_gesehen = partner;
      return netz.anschluss();
    };
    d.grund.uhr = [&u] { return u.wand.load(); };
    d.grund.mono = [&u] { return u.mono.load(); };
    d.grund.schlafe = [](double) {};
    d.wand = [&u] { return u.wand.load(); };
    d.mono = [&u] { return u.mono.load(); };
    Normalbetrieb n = bereite_betrieb_vor(std::move(d));
    // Expected for the bad key as well: the transport is opened before the key is found to be
    // unusable.
    EXPECT_EQ(partner_gesehen, std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(n.halter->gen(), 0);
    if (f.knoten) {
      ASSERT_TRUE(n.halter->knoten());
      EXPECT_EQ(n.halter->knoten()->http_port(), 18765);
      EXPECT_FALSE(n.knoten_halter->ist_aus());
      // built, not started: nothing went out yet
      EXPECT_FALSE(zuhoerer.tr->empfange(0.0));
      ASSERT_TRUE(n.betrieb->starte_ersten());
      EXPECT_TRUE(zuhoerer.warte_auf("hallo", "id", "pc1", u.wand.load()));
      // The node reads the clocks and the network of this round by reference, so it must stop
      // before they go out of scope.
      n.betrieb->knoten_stoppen();
    } else {
      // the client keeps running without a node; the wake check retries in 5 s
      EXPECT_FALSE(n.halter->knoten());
      EXPECT_TRUE(n.knoten_halter->ist_aus());
      EXPECT_EQ(n.betrieb->plan().versuch(), 1);
      EXPECT_THAT(mit.alles(), HasSubstr("Knoten nicht startbar, neuer Versuch folgt"));
      EXPECT_THAT(mit.alles(), ::testing::Not(HasSubstr(f.schluessel.substr(0, 16))));
      EXPECT_THAT(mit.alles(), ::testing::Not(HasSubstr(PASSWORT)));
      EXPECT_TRUE(n.betrieb->starte_ersten());
      u.vor(5);
      n.betrieb->wache();
      ASSERT_TRUE(warte_bis([&] { return n.betrieb->laufende_neustarts() == 0; }));
      EXPECT_THAT(mit.alles(), HasSubstr("Knoten-Neustart (Versuch 2) fehlgeschlagen"));
      // The key stays wrong, so the retry fails too and the plan moves on to its second wait.
      EXPECT_EQ(n.betrieb->plan().versuch(), 2);
    }
  }
}

}  // namespace
}  // namespace tarnello
