// The node's camera worker and its stream-only triggers, on the in-memory
// network with a driven clock: against the ONVIF camera double (the real
// client) and against a scripted client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/basis/http_klient.h"
#include "core/gruppe/knoten.h"
#include "core/basis/log.h"
#include "core/kamera/onvif.h"
#include "core/kamera/profil.h"
#include "core/basis/stopp.h"
#include "core/gruppe/transport.h"
#include "tests/fixtures/kamera_double.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const double WAND0 = 1700000000.0;
const std::string BENUTZER = "admin";
const std::string PASSWORT = "Kamera&Passwort:7q!";

Bytes schluessel() { return Bytes(32, 0x33); }

// The clocks and the in-memory network of every node of a test, in lock
// step: the clock moves only once every thread under test waits on it (for
// a deadline, for a packet or, for a camera double's answer, as a camera
// would hold a pull) and no packet is still on its way, and then only up to
// the nearest deadline. So no test depends on how fast or busy the machine
// is. A thread joins with its first wait and leaves when it ends; the test
// announces the threads it starts (`erwarte`), so that none is overlooked
// before its first wait. The node's repeat threads are announced by the
// first copy of an `ereignis`, which a node always sends just before it
// starts one.
class Zeit : public std::enable_shared_from_this<Zeit> {
 public:
  std::atomic<double> wand{WAND0};
  std::atomic<double> mono{1000.0};

  // ---- for the threads under test ----

  // Up to `s` driven seconds, or until the stop signal.
  bool warte(Stoppsignal& stopp, double s) { return parke(s, &stopp); }
  // `s` driven seconds (a camera holding a pull).
  void halte(double s) { parke(s, nullptr); }

  // One end of the network: for a node, or for a listener played by the test.
  class Anschluss : public Transport {
   public:
    Anschluss(std::shared_ptr<Zeit> z, std::string adresse, bool knoten)
        : zeit_(std::move(z)), adresse_(std::move(adresse)), knoten_(knoten) {}
    void sende(const Bytes& paket) override { zeit_->verteile(*this, paket); }
    std::optional<Datagramm> empfange(double timeout) override { return zeit_->empfange(*this, timeout); }
    void merke(const std::string&) override {}
    void schliesse() override { zeit_->schliesse(*this); }

   private:
    friend class Zeit;
    const std::shared_ptr<Zeit> zeit_;
    const std::string adresse_;
    const bool knoten_;
    std::deque<Datagramm> eingang_;  // guarded by the clock's lock
    bool offen_ = true;
  };
  std::shared_ptr<Transport> anschluss(bool knoten = true) {
    std::lock_guard<std::mutex> l(lock_);
    auto a = std::make_shared<Anschluss>(shared_from_this(), "10.0.0." + std::to_string(netz_.size() + 1), knoten);
    netz_.push_back(a);
    return a;
  }
  // Cuts the way between two ends (both directions) or mends it; listeners
  // and the other ends still hear both, as the camera's side of a network
  // split in two.
  void trenne(const Transport& a, const Transport& b, bool getrennt = true) {
    std::lock_guard<std::mutex> l(lock_);
    const auto& x = dynamic_cast<const Anschluss&>(a).adresse_;
    const auto& y = dynamic_cast<const Anschluss&>(b).adresse_;
    if (getrennt) {
      getrennt_.insert({x, y});
      getrennt_.insert({y, x});
    } else {
      getrennt_.erase({x, y});
      getrennt_.erase({y, x});
    }
  }

  // ---- for the test thread ----

  // `n` threads are about to start.
  void erwarte(int n) {
    std::lock_guard<std::mutex> l(lock_);
    erwartet_ += n;
  }
  // Until every thread under test waits (without moving the clock). False,
  // with a test failure, when one hangs: the bound only guards against that.
  bool ruhe() {
    std::unique_lock<std::mutex> l(lock_);
    const auto grenze = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A stop signal changes without telling the clock: look again now and then.
    while (!ruhig_gehalten()) {
      if (std::chrono::steady_clock::now() >= grenze) {
        ADD_FAILURE() << "Die Threads unter Test kommen nicht zur Ruhe (" << erwartet_ << " erwartet, "
                      << faeden_.size() << " bekannt)";
        return false;
      }
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    return true;
  }
  // Moves the clock from rest to rest, each time to the nearest deadline but
  // at most `schritt` on, until `ok` holds at rest or `max_s` driven seconds
  // have passed. `je_schritt` runs after each move.
  bool treibe_bis(const std::function<bool()>& ok, double max_s, double schritt = 0.05,
                  const std::function<void()>& je_schritt = {}) {
    const double ende = mono.load() + max_s;
    while (true) {
      if (!ruhe()) return false;
      if (ok()) return true;
      if (mono.load() >= ende) return false;
      stelle(naechste_frist(std::min(mono.load() + schritt, ende)));
      if (je_schritt) je_schritt();
    }
  }
  void treibe(double s, double schritt = 0.05, const std::function<void()>& je_schritt = {}) {
    treibe_bis([] { return false; }, s, schritt, je_schritt);
  }
  // Whether `ok` holds once every thread has done what it can without the clock moving.
  bool in_ruhe(const std::function<bool()>& ok) { return treibe_bis(ok, 0); }

 private:
  struct Faden {
    bool wartet = false;
    std::optional<double> frist;                   // waits for this driven time
    Stoppsignal* stopp = nullptr;                  // or for this signal
    const std::deque<Datagramm>* eingang = nullptr;  // or for a packet
  };

  // The calling thread's entry; it joins the clock on its first wait and
  // leaves when it ends.
  Faden& eigener_gehalten() {
    struct Mitglied {
      std::shared_ptr<Zeit> zeit;
      ~Mitglied() {
        if (zeit) zeit->verlasse(std::this_thread::get_id());
      }
    };
    thread_local Mitglied mitglied;
    const auto id = std::this_thread::get_id();
    auto it = faeden_.find(id);
    if (it == faeden_.end()) {
      if (erwartet_ > 0) --erwartet_;
      it = faeden_.emplace(id, Faden{}).first;
      mitglied.zeit = shared_from_this();
    }
    return it->second;
  }
  void verlasse(std::thread::id id) {
    std::lock_guard<std::mutex> l(lock_);
    faeden_.erase(id);
    cv_.notify_all();
  }

  bool ruhig_gehalten() const {
    if (erwartet_ > 0) return false;
    const double jetzt = mono.load();
    for (const auto& [id, f] : faeden_) {
      if (!f.wartet) return false;
      if (f.frist && *f.frist <= jetzt) return false;
      if (f.stopp && f.stopp->gesetzt()) return false;
      if (f.eingang && !f.eingang->empty()) return false;
    }
    return true;
  }

  double naechste_frist(double hoechstens) {
    std::lock_guard<std::mutex> l(lock_);
    for (const auto& [id, f] : faeden_)
      if (f.wartet && f.frist) hoechstens = std::min(hoechstens, *f.frist);
    return hoechstens;
  }
  void stelle(double ziel) {
    std::lock_guard<std::mutex> l(lock_);
    wand = wand.load() + (ziel - mono.load());
    mono = ziel;
    cv_.notify_all();
  }

  bool parke(double s, Stoppsignal* stopp) {
    std::unique_lock<std::mutex> l(lock_);
    if (std::this_thread::get_id() == treiber_) {
      ADD_FAILURE() << "Der Test-Thread wartet auf die Uhr, die nur er bewegt";
      return stopp && stopp->gesetzt();
    }
    Faden& f = eigener_gehalten();
    const double ende = mono.load() + s;
    f = Faden{true, ende, stopp, nullptr};
    cv_.notify_all();
    // The stop signal has a condition of its own: look at it now and then.
    while (mono.load() < ende && !(stopp && stopp->gesetzt())) cv_.wait_for(l, std::chrono::milliseconds(2));
    f = Faden{};
    return stopp && stopp->gesetzt();
  }

  void verteile(const Anschluss& von, const Bytes& paket) {
    // A node's first copy of an `ereignis` comes just before its repeat thread.
    bool wiederholung_folgt = false;
    if (von.knoten_) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string_view(name).substr(0, 4) != "wdh-") {
        auto m = Gruppe(schluessel()).entpacke(paket, wand.load());
        wiederholung_folgt = m && m->value("typ", "") == "ereignis";
      }
    }
    std::lock_guard<std::mutex> l(lock_);
    if (!von.offen_) return;
    if (wiederholung_folgt) ++erwartet_;
    for (auto& w : netz_) {
      auto a = w.lock();
      if (a && a.get() != &von && a->offen_ && !getrennt_.count({von.adresse_, a->adresse_}))
        a->eingang_.push_back({paket, von.adresse_});
    }
    cv_.notify_all();
  }
  // Waits `timeout` real seconds at most: the receive loop looks at its stop
  // signal in between. Waiting for a packet lets the clock move.
  std::optional<Datagramm> empfange(Anschluss& a, double timeout) {
    std::unique_lock<std::mutex> l(lock_);
    Faden& f = eigener_gehalten();
    const auto grenze = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::optional<Datagramm> d;
    while (true) {
      if (!a.eingang_.empty()) {
        d = std::move(a.eingang_.front());
        a.eingang_.pop_front();
        break;
      }
      if (!a.offen_ || std::chrono::steady_clock::now() >= grenze) break;
      f = Faden{true, std::nullopt, nullptr, &a.eingang_};
      cv_.notify_all();
      cv_.wait_until(l, grenze);
    }
    f = Faden{};
    return d;
  }
  void schliesse(Anschluss& a) {
    std::lock_guard<std::mutex> l(lock_);
    a.offen_ = false;
    cv_.notify_all();
  }

  const std::thread::id treiber_ = std::this_thread::get_id();  // made by the test thread
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::thread::id, Faden> faeden_;
  int erwartet_ = 0;
  std::vector<std::weak_ptr<Anschluss>> netz_;
  std::set<std::pair<std::string, std::string>> getrennt_;  // cut ways, both directions listed
};

std::shared_ptr<const Profil> generisch() {
  static const Profile alle = lade(std::filesystem::path(TARNELLO_QUELLE) / "profiles");
  static const auto p = std::make_shared<const Profil>(*finde_profil(alle, "generic"));
  return p;
}

KameraZugang kamera_am_double(const test::KameraDouble& d, const std::string& passwort = PASSWORT) {
  KameraZugang k;
  k.id = "k1";
  k.ip = "127.0.0.1";
  k.port = d.port;
  k.pfad = "/onvif/device_service";
  k.benutzer = BENUTZER;
  k.passwort = Passwort(passwort);
  k.profil = generisch();
  return k;
}

KameraZugang nur_stream(const std::string& id) {
  KameraZugang k;
  k.id = id;
  k.ip = "127.0.0.1";
  k.port = 9;
  k.ohne_ereignisse = true;
  return k;
}

// Short pulls: the double holds a pull for this long in real time.
Takt test_takt() {
  Takt::Werte w;
  w.abruf_s = 0.05;
  return Takt(w);
}

// Every group packet that passes by, opened, with the driven time of arrival.
class Zuhoerer {
 public:
  Zuhoerer(Zeit& z) : tr_(z.anschluss(false)), zeit_(z) {
    z.erwarte(1);
    faden_ = std::thread([this] {
      Gruppe g(schluessel());
      while (!stopp_.gesetzt()) {
        auto d = tr_->empfange(0.01);
        if (!d) continue;
        auto m = g.entpacke(d->paket, zeit_.wand.load());
        if (!m) continue;
        std::lock_guard<std::mutex> l(lock_);
        nachrichten_.push_back({*m, zeit_.mono.load()});
      }
    });
  }
  ~Zuhoerer() {
    stopp_.setze();
    faden_.join();
  }
  struct Eintrag {
    json m;
    double mono;
  };
  std::vector<Eintrag> von(const std::string& id, const std::string& typ) const {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<Eintrag> aus;
    for (const auto& e : nachrichten_)
      if (e.m["id"] == id && e.m["typ"] == typ) aus.push_back(e);
    return aus;
  }
  // Sends like a group member played by the test.
  void sende(json m) {
    Gruppe g(schluessel());
    m["id"] = m.value("id", "test");
    // Fresh on the driven wall clock, and rising.
    const long long t = std::max(t_ + 1, static_cast<long long>(zeit_.wand.load() * 1000));
    t_ = t;
    tr_->sende(g.verpacke(m, (t + 0.5) / 1000.0));
  }

 private:
  std::shared_ptr<Transport> tr_;
  Zeit& zeit_;
  Stoppsignal stopp_;
  mutable std::mutex lock_;
  std::vector<Eintrag> nachrichten_;
  long long t_ = static_cast<long long>(WAND0 * 1000);
  std::thread faden_;
};

// Driven times of the requests that reached the camera, and their statuses.
struct Anfragen {
  std::mutex lock;
  std::vector<std::pair<double, long>> liste;
  std::vector<double> abgelehnt() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<double> z;
    for (auto& [t, s] : liste)
      if (s != 200) z.push_back(t);
    return z;
  }
};

// The camera double, switched to answer a pull at once with what it has:
// the client below holds an empty pull for its time-out on the driven clock.
struct Kamera : test::KameraDouble {
  Kamera(const std::string& benutzer, const std::string& passwort) : KameraDouble(benutzer, passwort) {
    steuere({{"sofort", true}});
  }
  // A reboot: the same address, nothing remembered.
  void neustart() {
    KameraDouble::neustart();
    steuere({{"sofort", true}});
  }
};

// The real client against the camera double, on the driven clock: a pull
// without events holds for its time-out, as at a camera. Records the answers
// in `a` when given.
KlientFabrik am_double(std::shared_ptr<Zeit> z, std::shared_ptr<Anfragen> a = nullptr) {
  return [z, a](const KameraZugang& zugang) {
    return onvif_ereignisklient(
        zugang, [z] { return z->mono.load(); }, [](double) {},
        [z, a](OnvifKlient& k) {
          k.http = [z, a](const HttpAnfrage& anfrage) {
            HttpAntwort antwort = http_sende(anfrage);
            if (a) {
              std::lock_guard<std::mutex> l(a->lock);
              a->liste.push_back({z->mono.load(), antwort.status});
            }
            if (antwort.status == 200 && anfrage.inhalt.find("<PullMessages ") != std::string::npos &&
                antwort.inhalt.find("NotificationMessage") == std::string::npos)
              z->halte(test_takt().abruf_s());
            return antwort;
          };
        });
  };
}

// A few nodes on one in-memory network and one driven clock; every bei_lage
// call is recorded with the driven time.
struct Gruppe3 {
  // Shared with the nodes' waits: a short-lived repeat thread may still be
  // waiting when the test ends.
  std::shared_ptr<Zeit> zeit_teil = std::make_shared<Zeit>();
  Zeit& zeit = *zeit_teil;
  struct Meldung {
    std::string kamera;
    Lage lage;
    double mono;
  };
  mutable std::mutex lock;
  std::map<std::string, std::vector<Meldung>> meldungen;
  std::vector<std::shared_ptr<Knoten>> alle;
  std::map<const Knoten*, int> faeden_von;
  std::map<const Knoten*, std::shared_ptr<Transport>> netz_von;

  std::shared_ptr<Knoten> knoten(const std::string& id, long long rang, std::vector<KameraZugang> kameras,
                                 const std::function<void(KnotenOptionen&)>& anpassen = {}) {
    KnotenOptionen o;
    o.takt = test_takt();
    auto z = zeit_teil;
    o.uhr = [z] { return z->wand.load(); };
    o.mono = [z] { return z->mono.load(); };
    o.schlafe = [](double) {};
    o.warte = [z](Stoppsignal& s, double d) { return z->warte(s, d); };
    o.bei_lage = [this, id](const std::string& k, const Lage& l) {
      std::lock_guard<std::mutex> g(lock);
      meldungen[id].push_back({k, l, zeit.mono.load()});
    };
    if (anpassen) anpassen(o);
    if (!o.klient_fabrik) o.klient_fabrik = am_double(zeit_teil);
    // Receive and heartbeat, one worker per camera with events, one trigger
    // watcher for the stream-only ones.
    int faeden = 2;
    bool ohne = false;
    for (const auto& kamera : kameras) {
      faeden += !kamera.ohne_ereignisse;
      ohne = ohne || kamera.ohne_ereignisse;
    }
    faeden += ohne;
    auto tr = zeit.anschluss();
    auto k = std::make_shared<Knoten>(id, id, rang, std::make_shared<Gruppe>(schluessel()), tr,
                                      std::move(kameras), std::move(o));
    netz_von[k.get()] = tr;
    alle.push_back(k);
    faeden_von[k.get()] = faeden;
    return k;
  }
  // Splits the group between two nodes, or joins it again.
  void trenne(const std::shared_ptr<Knoten>& a, const std::shared_ptr<Knoten>& b, bool getrennt = true) {
    zeit.trenne(*netz_von.at(a.get()), *netz_von.at(b.get()), getrennt);
  }
  void starte(const std::shared_ptr<Knoten>& k) {
    zeit.erwarte(faeden_von.at(k.get()));
    k->starte();
  }
  // Ends a node while the clock goes on: its threads may still wait on it
  // (a camera holding a pull), the other nodes go on.
  void stoppe(const std::shared_ptr<Knoten>& k) { beende(k, true); }
  void verstumme(const std::shared_ptr<Knoten>& k) { beende(k, false); }
  void beende(const std::shared_ptr<Knoten>& k, bool abschied) {
    std::atomic<bool> fertig{false};
    std::thread t([&] {
      abschied ? k->stoppe() : k->verstumme();
      fertig = true;
    });
    zeit.treibe_bis([&] { return fertig.load(); }, 3600);
    t.join();
  }
  std::vector<Meldung> von(const std::string& id) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = meldungen.find(id);
    return it == meldungen.end() ? std::vector<Meldung>{} : it->second;
  }
  ~Gruppe3() {
    for (auto& k : alle) verstumme(k);
  }
};

int zahl(const json& protokoll, const std::string& anfrage, std::optional<long> status = std::nullopt) {
  int n = 0;
  for (const auto& e : protokoll)
    if (e.value("anfrage", "") == anfrage && (!status || (e.contains("status") && e["status"] == *status))) ++n;
  return n;
}

size_t zaehle_text(const std::string& text, const std::string& muster) {
  size_t n = 0;
  for (auto p = text.find(muster); p != std::string::npos; p = text.find(muster, p + muster.size())) ++n;
  return n;
}

bool alle_zeigen(const std::vector<std::shared_ptr<Knoten>>& ks, const std::string& kamera,
                 const std::function<bool(const Lage&)>& ok) {
  for (auto& k : ks)
    if (!ok(k->lage(kamera))) return false;
  return true;
}

// ---- three nodes and the camera double ----

TEST(Arbeiter, DreiKnotenEinAbruferUndGeteilteLage) {
  Kamera kamera(BENUTZER, PASSWORT);
  Gruppe3 g;
  Zuhoerer ohr(g.zeit);
  auto eins = g.knoten("eins", 1, {kamera_am_double(kamera)});
  auto zwei = g.knoten("zwei", 2, {kamera_am_double(kamera)});
  auto drei = g.knoten("drei", 3, {kamera_am_double(kamera)});
  const std::vector<std::shared_ptr<Knoten>> ks{eins, zwei, drei};
  for (auto& k : ks) g.starte(k);

  // Run-up: nobody polls in the first 7.5 s, and every role reads "liest".
  g.zeit.treibe(7.0);
  EXPECT_EQ(zahl(kamera.protokoll(), "CreatePullPointSubscription"), 0);
  for (auto& k : ks) EXPECT_EQ(k->rollen().at("k1"), Rolle::liest) << k->id();
  for (auto& k : ks) EXPECT_EQ(k->erreicht(), std::set<std::string>{"k1"});  // the TCP check

  ASSERT_TRUE(g.zeit.treibe_bis([&] { return eins->rollen().at("k1") == Rolle::fragt; }, 20));
  g.zeit.treibe(40.0, 0.1);  // long enough for a renewal at half the 60 s run time
  auto p = kamera.protokoll();
  EXPECT_EQ(zahl(p, "CreatePullPointSubscription"), 1);  // exactly one node subscribed
  EXPECT_GE(zahl(p, "Renew", 200), 1);
  EXPECT_EQ(zwei->rollen().at("k1"), Rolle::liest);
  EXPECT_EQ(drei->rollen().at("k1"), Rolle::liest);
  EXPECT_GT(eins->statistik().at("k1").ok, 0);
  EXPECT_EQ(eins->statistik().at("k1").fehl, 0);
  EXPECT_EQ(zwei->statistik().at("k1").ok, 0);
  EXPECT_EQ(ohr.von("zwei", "hallo").back().m["kameras"]["k1"]["rolle"], "liest");
  EXPECT_EQ(ohr.von("eins", "hallo").back().m["kameras"]["k1"]["rolle"], "fragt");

  // Motion reaches every node with the poller as source.
  const size_t vorher = ohr.von("eins", "ereignis").size();
  kamera.steuere({{"ereignis", "bewegung"}, {"wert", true}});
  ASSERT_TRUE(g.zeit.treibe_bis(
      [&] {
        return alle_zeigen(ks, "k1", [](const Lage& l) {
          return l.bewegung && l.anlass == "bewegung" && l.quelle == "eins";
        });
      },
      10));
  // Three copies of the change, each sealed anew.
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return ohr.von("eins", "ereignis").size() >= vorher + 3; }, 2));
  auto ev = ohr.von("eins", "ereignis");
  for (size_t i = vorher; i < vorher + 3; ++i) {
    EXPECT_EQ(ev[i].m["bewegung"], true);
    EXPECT_EQ(ev[i].m["anlass"], "bewegung");
    EXPECT_EQ(ev[i].m["kamera"], "k1");
    if (i > vorher) {
      EXPECT_GT(ev[i].m["t"].get<long long>(), ev[i - 1].m["t"].get<long long>());
    }
  }

  // A person during the motion turns the reason to "person" everywhere.
  kamera.steuere({{"ereignis", "person"}, {"wert", true}});
  ASSERT_TRUE(g.zeit.treibe_bis(
      [&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return l.bewegung && l.anlass == "person"; }); }, 10));

  // "Off" for every topic ends it.
  kamera.steuere({{"ereignis", "bewegung"}, {"wert", false}});
  kamera.steuere({{"ereignis", "person"}, {"wert", false}});
  ASSERT_TRUE(g.zeit.treibe_bis(
      [&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return !l.bewegung && !l.anlass; }); }, 10));
  EXPECT_EQ(drei->lage("k1").quelle, "eins");

  // Without an "off", the motion ends 30 s after the last report.
  kamera.steuere({{"ereignis", "bewegung"}, {"wert", true}});
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return l.bewegung; }); }, 10));
  const double seit = *eins->lage("k1").seit;
  g.zeit.treibe_bis([&] { return g.zeit.mono.load() >= seit + 29.5; }, 40, 0.1);
  EXPECT_TRUE(alle_zeigen(ks, "k1", [](const Lage& l) { return l.bewegung; }));
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return !l.bewegung; }); }, 10));
  // The owner hears of a state just after it is stored.
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return !g.von("eins").empty() && !g.von("eins").back().lage.bewegung; }));
  const auto m = g.von("eins");
  EXPECT_GE(m.back().mono, seit + 30.0);
  EXPECT_LE(m.back().mono, seit + 33.0);

  // Mirrors report what the poller said, and only that: every state a
  // partner passed to its owner came from "eins".
  for (const auto& id : {"zwei", "drei"})
    for (const auto& x : g.von(id)) EXPECT_EQ(x.lage.quelle, "eins") << id;

  // The orderly stop cancels the subscription.
  g.stoppe(eins);
  EXPECT_EQ(zahl(kamera.protokoll(), "Unsubscribe", 200), 1);
}

TEST(Arbeiter, VerstummterAbruferWirdAbgeloest) {
  Kamera kamera(BENUTZER, PASSWORT);
  Gruppe3 g;
  auto eins = g.knoten("eins", 1, {kamera_am_double(kamera)});
  auto zwei = g.knoten("zwei", 2, {kamera_am_double(kamera)});
  auto drei = g.knoten("drei", 3, {kamera_am_double(kamera)});
  for (auto& k : g.alle) g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return eins->rollen().at("k1") == Rolle::fragt; }, 20));
  g.zeit.treibe(1.0);

  g.verstumme(eins);
  const double still = g.zeit.mono.load();
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return zwei->rollen().at("k1") == Rolle::fragt; }, 40));
  const double uebernommen = g.zeit.mono.load();
  // Not before the silent poller stops counting, and not much later.
  EXPECT_GE(uebernommen - still, 15.0 - 5.0);
  EXPECT_LE(uebernommen - still, 15.0 + 5.0 + 2.0);
  EXPECT_EQ(drei->rollen().at("k1"), Rolle::liest);

  auto p = kamera.protokoll();
  EXPECT_EQ(zahl(p, "CreatePullPointSubscription", 200), 2);  // the new poller subscribed anew
  EXPECT_EQ(zahl(p, "Unsubscribe"), 0);                       // and nobody cancelled the old one

  kamera.steuere({{"ereignis", "bewegung"}, {"wert", true}});
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return drei->lage("k1").bewegung; }, 10));
  EXPECT_EQ(drei->lage("k1").quelle, "zwei");
}

TEST(Arbeiter, BessererNeuerWartetAufDieUebergabe) {
  Kamera kamera(BENUTZER, PASSWORT);
  Gruppe3 g;
  auto zwei = g.knoten("zwei", 2, {kamera_am_double(kamera)});
  auto drei = g.knoten("drei", 3, {kamera_am_double(kamera)});
  g.starte(zwei);
  g.starte(drei);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return zwei->rollen().at("k1") == Rolle::fragt; }, 20));

  auto eins = g.knoten("eins", 1, {kamera_am_double(kamera)});
  g.starte(eins);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return eins->rollen().at("k1") == Rolle::fragt; }, 30));
  g.zeit.treibe(2.0);
  EXPECT_EQ(zwei->rollen().at("k1"), Rolle::liest);

  // In the camera's log the new subscription starts before the old one
  // ends: the old poller pulls until the new one has taken over.
  auto p = kamera.protokoll();
  std::vector<std::string> abos;
  std::optional<size_t> alt_weg, neu_da;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].value("anfrage", "") == "CreatePullPointSubscription" && p[i].value("status", 0) == 200) {
      abos.push_back(p[i].value("abo", ""));
      if (abos.size() == 2) neu_da = i;
    }
    if (p[i].value("anfrage", "") == "Unsubscribe" && p[i].value("status", 0) == 200 && !abos.empty() &&
        p[i].value("an", "") == abos[0])
      alt_weg = i;
  }
  ASSERT_EQ(abos.size(), 2u);
  ASSERT_TRUE(alt_weg && neu_da);
  EXPECT_LT(*neu_da, *alt_weg);
}

TEST(Arbeiter, NachKameraNeustartGleichNeuAbonniert) {
  log::Mitschnitt mit;
  Kamera kamera(BENUTZER, PASSWORT);
  Gruppe3 g;
  auto k = g.knoten("ich", 1, {kamera_am_double(kamera)});
  g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->statistik().at("k1").ok >= 3; }, 20));
  const long long fehl = k->statistik().at("k1").fehl;

  // Between two pulls (the worker holds an empty one on the driven clock)
  // the camera reboots and forgets its subscriptions; motion follows at once.
  kamera.neustart();
  const double neustart = g.zeit.mono.load();
  kamera.steuere({{"ereignis", "bewegung"}, {"wert", true}});
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->lage("k1").bewegung; }, 90));
  // Long before the 60 s without a good pull would have made a new one.
  EXPECT_LT(g.zeit.mono.load() - neustart, 5.0);
  const auto p = kamera.protokoll();  // the restarted camera's
  EXPECT_EQ(zahl(p, "PullMessages", 400), 1) << p.dump();  // the forgotten subscription, asked once
  EXPECT_EQ(zahl(p, "Unsubscribe"), 1);  // its cancel ends at "unknown", no retries
  EXPECT_EQ(zahl(p, "CreatePullPointSubscription", 200), 1);
  EXPECT_EQ(k->statistik().at("k1").fehl, fehl + 1);
  EXPECT_EQ(k->rollen().at("k1"), Rolle::fragt);
  EXPECT_THAT(mit.alles(), HasSubstr("ich/k1: Kamera kennt das Abonnement nicht mehr, abonniere neu"));
}

// ---- a scripted client ----

// Records the calls with the driven time; answers as the test says.
struct Drehbuch {
  std::mutex lock;
  std::vector<std::pair<std::string, double>> aufrufe;
  std::vector<std::vector<std::pair<std::string, bool>>> ereignisse;  // answers of the next pulls
  std::function<void(const std::string&)> bei;  // may throw to fail the call
  int zaehle(const std::string& was) {
    std::lock_guard<std::mutex> l(lock);
    int n = 0;
    for (auto& a : aufrufe) n += a.first == was;
    return n;
  }
  std::vector<double> zeiten(const std::string& was) {
    std::lock_guard<std::mutex> l(lock);
    std::vector<double> z;
    for (auto& a : aufrufe)
      if (a.first == was) z.push_back(a.second);
    return z;
  }
};

class GeskripteterKlient : public EreignisKlient {
 public:
  GeskripteterKlient(std::shared_ptr<Drehbuch> d, Zeit& z) : d_(std::move(d)), zeit_(z) {}
  void entdecke_dienste() override { ruf("entdecke_dienste"); }
  bool hat_abo() const override { return abo_; }
  void abonnieren(int) override {
    ruf("abonnieren");
    abo_ = true;
  }
  bool braucht_verlaengerung() const override { return false; }
  void verlaengern() override { ruf("verlaengern"); }
  // Holds like a camera: until the time-out has passed on the driven clock.
  std::vector<std::pair<std::string, bool>> ziehe(double timeout_s) override {
    ruf("ziehe");
    {
      std::lock_guard<std::mutex> l(d_->lock);
      if (!d_->ereignisse.empty()) {
        auto e = d_->ereignisse.front();
        d_->ereignisse.erase(d_->ereignisse.begin());
        return e;
      }
    }
    zeit_.halte(timeout_s);
    return {};
  }
  void abbestellen() override {
    if (!abo_) return;
    abo_ = false;
    try {
      ruf("abbestellen");
    } catch (...) {
    }
  }

 private:
  void ruf(const std::string& was) {
    {
      std::lock_guard<std::mutex> l(d_->lock);
      d_->aufrufe.push_back({was, zeit_.mono.load()});
    }
    if (d_->bei) d_->bei(was);
  }
  std::shared_ptr<Drehbuch> d_;
  Zeit& zeit_;
  bool abo_ = false;
};

KameraZugang kamera_geskriptet() {
  KameraZugang k;
  k.id = "k1";
  k.ip = "127.0.0.1";
  k.port = 9;
  k.benutzer = BENUTZER;
  k.passwort = Passwort(PASSWORT);
  k.profil = generisch();
  return k;
}

std::function<void(KnotenOptionen&)> mit_drehbuch(Gruppe3& g, std::shared_ptr<Drehbuch> d) {
  return [&g, d](KnotenOptionen& o) {
    o.erreichbar = [](const KameraZugang&) { return true; };
    o.klient_fabrik = [&g, d](const KameraZugang&) { return std::make_unique<GeskripteterKlient>(d, g.zeit); };
  };
}

TEST(Arbeiter, UebergabeWartetAufLiestOderHoechstensStille) {
  struct Fall {
    const char* was;
    std::optional<double> gibt_ab_nach_s;  // when the old poller reports "liest"; absent: never
  };
  for (const Fall& f : {Fall{"old poller lets go after 5 s", 5.0}, Fall{"old poller never lets go", std::nullopt}}) {
    SCOPED_TRACE(f.was);
    log::Mitschnitt mit;
    Gruppe3 g;
    Zuhoerer alt(g.zeit);
    auto d = std::make_shared<Drehbuch>();
    auto neu = g.knoten("neu", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
    std::string rolle = "fragt";
    double zuletzt_gesendet = -1e9;
    auto melde_alt = [&] {
      if (g.zeit.mono.load() - zuletzt_gesendet < 2.0) return;
      zuletzt_gesendet = g.zeit.mono.load();
      alt.sende(json{{"typ", "hallo"},   {"id", "alt"},        {"name", "alt"},
                     {"rang", 5},        {"wach", true},       {"erreicht", json::array({"k1"})},
                     {"v", 1},
                     {"kameras", {{"k1", {{"rolle", rolle}, {"bewegung", false}, {"anlass", nullptr}, {"seit_s", nullptr}}}}}});
    };
    g.starte(neu);
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return neu->abrufer_fuer("k1") == "neu"; }, 10, 0.05, melde_alt));
    const double gewaehlt = g.zeit.mono.load();
    if (f.gibt_ab_nach_s) {
      g.zeit.treibe(*f.gibt_ab_nach_s, 0.05, melde_alt);
      EXPECT_EQ(d->zaehle("abonnieren"), 0);
      rolle = "liest";
      zuletzt_gesendet = -1e9;
    }
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return neu->rollen().at("k1") == Rolle::fragt; }, 30, 0.05, melde_alt));
    const double abonniert = d->zeiten("abonnieren").at(0);
    if (f.gibt_ab_nach_s) {
      EXPECT_GE(abonniert - gewaehlt, *f.gibt_ab_nach_s);
      EXPECT_LE(abonniert - gewaehlt, *f.gibt_ab_nach_s + 1.0);
      EXPECT_THAT(mit.alles(), Not(HasSubstr("uebernehme trotzdem")));
    } else {
      // Elected since the end of its listening second, then 15 s.
      EXPECT_GT(abonniert - gewaehlt, 15.0);
      EXPECT_LE(abonniert - gewaehlt, 17.5);
      EXPECT_THAT(mit.alles(), HasSubstr("neu/k1: Partner meldet seit mehr als 15.0 s noch 'fragt', uebernehme trotzdem"));
    }
  }
}

// The largest time without a pull between `ab` and `bis`, over the pulls of
// every node together (the camera's view).
double groesste_luecke(std::vector<double> zuege, double ab, double bis) {
  std::erase_if(zuege, [&](double t) { return t < ab || t > bis; });
  zuege.push_back(ab);
  zuege.push_back(bis);
  std::sort(zuege.begin(), zuege.end());
  double luecke = 0;
  for (size_t i = 1; i < zuege.size(); ++i) luecke = std::max(luecke, zuege[i] - zuege[i - 1]);
  return luecke;
}

std::vector<double> vereint(std::initializer_list<std::shared_ptr<Drehbuch>> ds, const std::string& was) {
  std::vector<double> z;
  for (const auto& d : ds) {
    auto e = d->zeiten(was);
    z.insert(z.end(), e.begin(), e.end());
  }
  return z;
}

// A device handing the camera over keeps pulling until the new poller has a
// subscription, so the camera is never left alone; and two pollers pull side
// by side only briefly.
TEST(Arbeiter, UebergabeOhneLueckeImAbruf) {
  struct Fall {
    const char* was;
    bool trennung;  // false: a better device starts; true: a split group joins again
  };
  for (const Fall& f : {Fall{"a better device starts", false}, Fall{"the split group joins again", true}}) {
    SCOPED_TRACE(f.was);
    log::Mitschnitt mit;
    Gruppe3 g;
    auto d_gut = std::make_shared<Drehbuch>(), d_schlecht = std::make_shared<Drehbuch>();
    auto gut = g.knoten("gut", 1, {kamera_geskriptet()}, mit_drehbuch(g, d_gut));
    auto schlecht = g.knoten("schlecht", 2, {kamera_geskriptet()}, mit_drehbuch(g, d_schlecht));
    double beginn;
    if (!f.trennung) {
      g.starte(schlecht);
      ASSERT_TRUE(g.zeit.treibe_bis([&] { return schlecht->rollen().at("k1") == Rolle::fragt; }, 15));
      g.zeit.treibe(2.0);
      beginn = g.zeit.mono.load();
      g.starte(gut);
      ASSERT_TRUE(g.zeit.treibe_bis([&] { return gut->abrufer_fuer("k1") == "gut"; }, 15));
    } else {
      g.starte(gut);
      g.starte(schlecht);
      ASSERT_TRUE(g.zeit.treibe_bis([&] { return gut->rollen().at("k1") == Rolle::fragt; }, 15));
      g.zeit.treibe(2.0);
      beginn = g.zeit.mono.load();
      // Each half elects its own poller.
      g.trenne(gut, schlecht);
      ASSERT_TRUE(g.zeit.treibe_bis([&] { return schlecht->rollen().at("k1") == Rolle::fragt; }, 25));
      g.zeit.treibe_bis([&] { return g.zeit.mono.load() >= beginn + 30.0; }, 30);
      EXPECT_EQ(gut->rollen().at("k1"), Rolle::fragt);
      g.trenne(gut, schlecht, false);
    }
    // From when the outgoing device knows of the better one.
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return schlecht->abrufer_fuer("k1") == "gut"; }, 10));
    const double einig = g.zeit.mono.load();
    g.zeit.treibe(30.0, 0.1);
    const double ende = g.zeit.mono.load();
    EXPECT_EQ(gut->rollen().at("k1"), Rolle::fragt);
    EXPECT_EQ(schlecht->rollen().at("k1"), Rolle::liest);

    EXPECT_LE(groesste_luecke(vereint({d_gut, d_schlecht}, "ziehe"), beginn, ende), 3.0);
    // The one giving up stops soon after it knows of the better one.
    const auto z_schlecht = d_schlecht->zeiten("ziehe");
    ASSERT_FALSE(z_schlecht.empty());
    EXPECT_LE(z_schlecht.back() - einig, 3.0);
    EXPECT_EQ(d_schlecht->zaehle("abbestellen"), d_schlecht->zaehle("abonnieren"));
    // One subscription each: no back and forth once the group is whole again.
    EXPECT_EQ(d_gut->zaehle("abonnieren"), 1);
    EXPECT_EQ(d_schlecht->zaehle("abonnieren"), 1);

    if (f.trennung) {
      // The silence and its end, once per partner, not per heartbeat.
      const std::string alles = mit.alles();
      for (const auto& [wer, von] : {std::pair{"gut", "schlecht"}, std::pair{"schlecht", "gut"}}) {
        const std::string still = std::string(wer) + ": Partner " + von + " seit 15 s still";
        const std::string wieder = std::string(wer) + ": Partner " + von + " wieder zu hoeren";
        EXPECT_EQ(zaehle_text(alles, still), 1u) << still;
        EXPECT_EQ(zaehle_text(alles, wieder), 1u) << wieder;
      }
    }
  }
}

// A motion that only the outgoing poller's subscription saw (cameras give
// each subscription its own events) reaches every device, and the new
// poller's fresh subscription does not end it.
TEST(Arbeiter, BewegungWaehrendDerUebergabeGehtNichtVerloren) {
  Gruppe3 g;
  auto d_alt = std::make_shared<Drehbuch>(), d_neu = std::make_shared<Drehbuch>();
  auto alt = g.knoten("alt", 2, {kamera_geskriptet()}, mit_drehbuch(g, d_alt));
  auto neu = g.knoten("neu", 1, {kamera_geskriptet()}, mit_drehbuch(g, d_neu));
  // drei cannot reach the camera: it only mirrors.
  auto drei = g.knoten("drei", 3, {kamera_geskriptet()}, [](KnotenOptionen& o) {
    o.erreichbar = [](const KameraZugang&) { return false; };
  });
  g.starte(alt);
  g.starte(drei);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alt->rollen().at("k1") == Rolle::fragt; }, 15));
  g.zeit.treibe(2.0);
  g.starte(neu);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return neu->abrufer_fuer("k1") == "neu"; }, 15));
  ASSERT_EQ(d_neu->zaehle("abonnieren"), 0);
  {
    std::lock_guard<std::mutex> l(d_alt->lock);
    d_alt->ereignisse = {{{"tns1:RuleEngine/PeopleDetector/People", true}}};
  }
  const std::vector<std::shared_ptr<Knoten>> ks{alt, neu, drei};
  EXPECT_TRUE(g.zeit.treibe_bis(
      [&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return l.bewegung && l.anlass == "person"; }); }, 3));
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return neu->rollen().at("k1") == Rolle::fragt; }, 20));
  // Some seconds into the new poller's subscription, which never reported it.
  g.zeit.treibe(5.0);
  for (auto& k : ks) {
    const Lage l = k->lage("k1");
    EXPECT_TRUE(l.bewegung) << k->id();
    EXPECT_EQ(l.anlass, "person") << k->id();
    EXPECT_EQ(l.quelle, "neu") << k->id();
  }
  // Without a report it ends as any motion does, 30 s after it began.
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(ks, "k1", [](const Lage& l) { return !l.bewegung; }); }, 40));
}

TEST(Arbeiter, FehlerZaehlenPauseUndNeuAbonnieren) {
  Gruppe3 g;
  auto d = std::make_shared<Drehbuch>();
  std::atomic<bool> ziehen_scheitert{false};
  d->bei = [&](const std::string& was) {
    if (was == "ziehe" && ziehen_scheitert) throw HttpZeitFehler("Zeitueberschreitung");
  };
  auto k = g.knoten("ich", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
  g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->rollen().at("k1") == Rolle::fragt; }, 15));
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->statistik().at("k1").ok > 5; }, 5));

  // Transient failures: counted, 1 s apart, and after 60 s without success
  // the subscription is made anew.
  ziehen_scheitert = true;
  const double beginn = g.zeit.mono.load();
  const long long fehl_vorher = k->statistik().at("k1").fehl;
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return d->zaehle("abbestellen") == 1; }, 70, 0.1));
  const double neu = g.zeit.mono.load();
  EXPECT_GE(neu - beginn, 60.0);
  EXPECT_LE(neu - beginn, 62.5);
  const long long fehl = k->statistik().at("k1").fehl - fehl_vorher;
  EXPECT_GE(fehl, 50);  // about one a second
  EXPECT_LE(fehl, 63);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return d->zaehle("abonnieren") == 2; }, 3));
  EXPECT_EQ(k->rollen().at("k1"), Rolle::fragt);

  ziehen_scheitert = false;
  const long long ok = k->statistik().at("k1").ok;
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->statistik().at("k1").ok > ok; }, 5));
  // Silenced: the subscription is left to expire at the camera.
  g.verstumme(k);
  EXPECT_EQ(d->zaehle("abbestellen"), 1);
}

TEST(Arbeiter, VergessenesAboEinmalGleichDannNachDerRegel) {
  Gruppe3 g;
  auto d = std::make_shared<Drehbuch>();
  std::atomic<bool> vergessen{false};
  d->bei = [&](const std::string& was) {
    if (was == "ziehe" && vergessen) throw AboUnbekannt("HTTP 400");
  };
  auto k = g.knoten("ich", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
  g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->statistik().at("k1").ok > 3; }, 15));

  // From now on the camera knows no subscription: the one that worked is
  // made anew in the next round, ...
  vergessen = true;
  const double beginn = g.zeit.mono.load();
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return d->zaehle("abonnieren") == 2; }, 70, 0.1));
  auto z = d->zeiten("abonnieren");
  EXPECT_LT(z[1] - beginn, 0.5);
  EXPECT_EQ(d->zaehle("abbestellen"), 1);
  // ... but a new one that never delivered waits out the 60 s rule.
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return d->zaehle("abonnieren") == 3; }, 70, 0.1));
  z = d->zeiten("abonnieren");
  EXPECT_GE(z[2] - z[1], 60.0);
  EXPECT_LE(z[2] - z[1], 62.5);
  EXPECT_EQ(k->rollen().at("k1"), Rolle::fragt);
}

TEST(Arbeiter, PauseNurNachMeldungenUndGleicheLageSendetNichts) {
  Gruppe3 g;
  Zuhoerer ohr(g.zeit);
  auto d = std::make_shared<Drehbuch>();
  auto k = g.knoten("ich", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
  g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->statistik().at("k1").ok >= 3; }, 15));
  // Past the repeats of the first own state (they would carry the new one).
  g.zeit.treibe(1.0);
  const std::string thema = "tns1:RuleEngine/CellMotionDetector/Motion";
  {
    std::lock_guard<std::mutex> l(d->lock);
    d->ereignisse = {{{thema, true}}, {{thema, true}}};  // the second says nothing new
  }
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->lage("k1").bewegung; }, 5));
  g.zeit.treibe(5.0);
  const auto z = d->zeiten("ziehe");
  size_t mit_ereignis = 0;  // the index of the first pull that returned the motion
  for (size_t i = 0; i + 1 < z.size(); ++i)
    if (z[i + 1] - z[i] > 0.5) {
      mit_ereignis = i;
      break;
    }
  ASSERT_GT(mit_ereignis, 0u);
  EXPECT_GE(z[mit_ereignis + 1] - z[mit_ereignis], 1.0);      // a pause after a report
  EXPECT_GE(z[mit_ereignis + 2] - z[mit_ereignis + 1], 1.0);  // the repeated report, too
  EXPECT_LT(z[mit_ereignis + 3] - z[mit_ereignis + 2], 0.5);  // none: the next pull at once
  EXPECT_LT(z[mit_ereignis] - z[mit_ereignis - 1], 0.5);

  // One change, three copies; the same state again sends nothing and does
  // not call back.
  std::vector<json> an;
  for (auto& e : ohr.von("ich", "ereignis"))
    if (e.m["bewegung"] == true) an.push_back(e.m);
  EXPECT_EQ(an.size(), 3u) << json(an).dump();
  int meldungen = 0;
  for (auto& m : g.von("ich")) meldungen += m.lage.bewegung;
  EXPECT_EQ(meldungen, 1);
}

TEST(Arbeiter, OhneAbruferGiltDieGrundlage) {
  Gruppe3 g;
  auto d = std::make_shared<Drehbuch>();
  auto eins = g.knoten("eins", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
  // zwei cannot reach the camera: never a candidate, it only mirrors.
  auto zwei = g.knoten("zwei", 2, {kamera_geskriptet()}, [](KnotenOptionen& o) {
    o.erreichbar = [](const KameraZugang&) { return false; };
  });
  g.starte(eins);
  g.starte(zwei);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return eins->rollen().at("k1") == Rolle::fragt; }, 15));
  {
    std::lock_guard<std::mutex> l(d->lock);
    d->ereignisse = {{{"tns1:RuleEngine/PeopleDetector/People", true}}};
  }
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return zwei->lage("k1").bewegung; }, 5));
  EXPECT_EQ(zwei->lage("k1").anlass, "person");
  EXPECT_EQ(zwei->lage("k1").quelle, "eins");

  g.verstumme(eins);
  const double zuletzt = zwei->partner().at("eins").zuletzt;
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return !zwei->lage("k1").bewegung; }, 30));
  // Nobody polls once the silent poller stops counting: no motion, no source.
  EXPECT_GT(g.zeit.mono.load(), zuletzt + 15.0);
  EXPECT_LE(g.zeit.mono.load(), zuletzt + 15.5);
  const Lage l = zwei->lage("k1");
  EXPECT_FALSE(l.anlass);
  EXPECT_FALSE(l.seit);
  EXPECT_FALSE(l.quelle);
  EXPECT_EQ(zwei->abrufer_fuer("k1"), std::nullopt);
}

TEST(Arbeiter, SchlafGibtDasAboVorDerRolleAuf) {
  Gruppe3 g;
  Zuhoerer ohr(g.zeit);
  auto d = std::make_shared<Drehbuch>();
  auto k = g.knoten("ich", 1, {kamera_geskriptet()}, mit_drehbuch(g, d));
  g.starte(k);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->rollen().at("k1") == Rolle::fragt; }, 15));
  g.zeit.treibe(1.0);
  const size_t vorher = ohr.von("ich", "hallo").size();

  k->setze_wach(false);
  EXPECT_EQ(k->abrufer_fuer("k1"), std::nullopt);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->rollen().at("k1") == Rolle::liest; }, 5));
  EXPECT_EQ(d->zaehle("abbestellen"), 1);
  g.zeit.treibe(1.0);
  // While the role still read "fragt" the device kept its place (wach true);
  // from the drop on it says wach false, three times.
  auto h = ohr.von("ich", "hallo");
  int liest_schlaeft = 0;
  for (size_t i = vorher; i < h.size(); ++i) {
    const bool fragt = h[i].m["kameras"]["k1"]["rolle"] == "fragt";
    EXPECT_EQ(h[i].m["wach"], fragt) << i;
    liest_schlaeft += !fragt;
  }
  EXPECT_GE(liest_schlaeft, 3);

  // Awake again: a hallo at once, and after listening it polls anew.
  const size_t wach_vorher = ohr.von("ich", "hallo").size();
  k->setze_wach(true);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return ohr.von("ich", "hallo").size() > wach_vorher; }));
  EXPECT_EQ(ohr.von("ich", "hallo").back().m["wach"], true);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return d->zaehle("abonnieren") == 2; }, 5));
}

// ---- refused logins ----

std::function<void(KnotenOptionen&)> zaehle_anfragen(Gruppe3& g, std::shared_ptr<Anfragen> a) {
  return [&g, a](KnotenOptionen& o) { o.klient_fabrik = am_double(g.zeit_teil, a); };
}

// Run against a camera that checks every login and against one that, like
// many, answers its discovery (GetCapabilities and the like) without looking
// at the login: such an answer proves nothing about the password.
class FalschesPasswort : public ::testing::TestWithParam<bool> {};

TEST_P(FalschesPasswort, WirdNichtBedraengt) {
  log::Mitschnitt mit;
  Kamera kamera(BENUTZER, PASSWORT);
  if (GetParam()) kamera.steuere({{"offen", true}});
  const std::string falsch = "falsches-Passwort-31x";
  Gruppe3 g;
  auto a = std::make_shared<Anfragen>();
  auto k = g.knoten("ich", 1, {kamera_am_double(kamera, falsch)}, zaehle_anfragen(g, a));
  const double start = g.zeit.mono.load();
  g.starte(k);
  g.zeit.treibe(600.0, 0.5);  // ten minutes

  const auto z = a->abgelehnt();
  ASSERT_FALSE(z.empty());
  int in_60 = 0;
  for (double t : z) in_60 += t < z[0] + 60.0;
  EXPECT_LE(in_60, 2);
  // The waits double: 60, 120, 240 s, ...
  for (size_t i = 1; i < z.size(); ++i) EXPECT_GE(z[i] - z[i - 1], 60.0 * (1 << (i - 1))) << i;
  EXPECT_EQ(z.size(), 4u);  // at 8.5 s, then 60, 180 and 420 s later
  EXPECT_LT(z[0] - start, 10.0);
  // What the camera saw matches: every refusal was a wrong digest.
  auto p = kamera.protokoll();
  int falsche = 0;
  for (const auto& e : p)
    falsche += e.contains("digest_gueltig") && e["digest_gueltig"] == false && e.value("status", json()) != 200;
  EXPECT_EQ(falsche, static_cast<int>(z.size()));
  EXPECT_EQ(k->statistik().at("k1").fehl, static_cast<long long>(z.size()));
  EXPECT_NE(k->rollen().at("k1"), Rolle::fragt);
  g.verstumme(k);
  EXPECT_THAT(mit.alles(), HasSubstr("ich/k1: Anmeldung an der Kamera abgelehnt, naechster Versuch in 120 s"));
  EXPECT_THAT(mit.alles(), Not(HasSubstr(falsch)));
  EXPECT_THAT(mit.alles(), Not(HasSubstr(PASSWORT)));
}

INSTANTIATE_TEST_SUITE_P(Anmeldung, FalschesPasswort, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "SuchenOhneAnmeldung" : "AllesGeprueft";
                         });

TEST(Anmeldung, ErfolgSetztDieWartezeitZurueck) {
  for (const auto& [art, offen] : {std::pair<std::string, bool>{"401", false}, {"fault", false}, {"401", true}}) {
    SCOPED_TRACE(art + (offen ? ", discovery without a login" : ""));
    Kamera kamera(BENUTZER, PASSWORT);
    kamera.steuere({{"ablehnen", art}, {"offen", offen}});
    Gruppe3 g;
    auto a = std::make_shared<Anfragen>();
    auto k = g.knoten("ich", 1, {kamera_am_double(kamera)}, zaehle_anfragen(g, a));
    g.starte(k);
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return a->abgelehnt().size() == 2; }, 100, 0.5));
    kamera.steuere({{"ablehnen", nullptr}});
    // The third try comes 120 s after the second and succeeds.
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return k->rollen().at("k1") == Rolle::fragt; }, 130, 0.5));
    EXPECT_GE(g.zeit.mono.load() - a->abgelehnt()[1], 120.0);
    g.zeit.treibe(5.0, 0.1);

    // Refused again (a changed password, say): the wait starts at 60 s once more.
    kamera.steuere({{"ablehnen", art}});
    ASSERT_TRUE(g.zeit.treibe_bis([&] { return a->abgelehnt().size() == 4; }, 100, 0.5));
    const auto z = a->abgelehnt();
    EXPECT_GE(z[3] - z[2], 60.0);
    EXPECT_LT(z[3] - z[2], 62.0);
    // The device stays the poller; it only holds back its logins.
    EXPECT_EQ(k->rollen().at("k1"), Rolle::fragt);
    // Counted once the refusal has come back through the client.
    EXPECT_TRUE(g.zeit.in_ruhe([&] { return k->statistik().at("k1").fehl == 4; }));
  }
}

// ---- stream-only cameras ----

TEST(Ausloeser, ZeigeAufAllenKnotenUndEndeNachDerDauer) {
  Gruppe3 g;
  Zuhoerer ohr(g.zeit);
  auto eins = g.knoten("eins", 1, {nur_stream("tuer"), kamera_geskriptet()},
                       [](KnotenOptionen& o) { o.erreichbar = [](const KameraZugang&) { return false; }; });
  auto zwei = g.knoten("zwei", 2, {nur_stream("tuer")});
  auto drei = g.knoten("drei", 3, {nur_stream("tuer")});
  for (auto& k : g.alle) g.starte(k);
  const auto aktiv = [](const std::string& quelle) {
    return [quelle](const Lage& l) { return l.bewegung && l.anlass == "ausgeloest" && l.quelle == quelle; };
  };

  EXPECT_EQ(eins->zeige("k1", 30), false);      // a camera with events
  EXPECT_EQ(eins->zeige("garage", 30), false);  // unknown
  const double beginn = g.zeit.mono.load();
  EXPECT_EQ(eins->zeige("tuer", 30), true);
  EXPECT_TRUE(aktiv("eins")(eins->lage("tuer")));  // at once, before anything is sent on
  EXPECT_EQ(eins->lage("tuer").seit, beginn);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return alle_zeigen(g.alle, "tuer", aktiv("eins")); }));  // no clock moved
  g.zeit.treibe(1.0);
  auto ev = ohr.von("eins", "ereignis");
  ASSERT_EQ(ev.size(), 3u);
  for (auto& e : ev) {
    EXPECT_EQ(e.m["bewegung"], true);
    EXPECT_EQ(e.m["anlass"], "ausgeloest");
  }

  // 10 s later, 5 s more: the end stays 30 s after the first call.
  g.zeit.treibe(9.0);
  EXPECT_EQ(eins->zeige("tuer", 5), true);
  g.zeit.treibe_bis([&] { return g.zeit.mono.load() >= beginn + 29.8; }, 30);
  EXPECT_TRUE(alle_zeigen(g.alle, "tuer", aktiv("eins")));
  EXPECT_EQ(drei->lage("tuer").seit.has_value(), true);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(g.alle, "tuer", [](const Lage& l) { return !l.bewegung; }); }, 2));
  EXPECT_LE(g.zeit.mono.load(), beginn + 30.5);
  for (auto& k : g.alle) EXPECT_FALSE(k->lage("tuer").quelle) << k->id();  // the default state
  g.zeit.treibe(1.0);
  ev = ohr.von("eins", "ereignis");
  ASSERT_EQ(ev.size(), 3u + 3u + 3u);
  for (size_t i = 6; i < 9; ++i) {
    EXPECT_EQ(ev[i].m["bewegung"], false);
    EXPECT_EQ(ev[i].m["anlass"], nullptr);
    EXPECT_EQ(ev[i].m["seit_s"], nullptr);
  }
  // Stream-only cameras are not part of the heartbeat.
  auto h = ohr.von("eins", "hallo");
  ASSERT_FALSE(h.empty());
  EXPECT_FALSE(h.back().m["kameras"].contains("tuer"));
  EXPECT_EQ(h.back().m["erreicht"], json::array());

  g.stoppe(eins);
  EXPECT_EQ(eins->zeige("tuer", 30), std::nullopt);
}

TEST(Ausloeser, FruehererAusloeserBleibtQuelle) {
  Gruppe3 g;
  auto eins = g.knoten("eins", 1, {nur_stream("tuer")});
  auto zwei = g.knoten("zwei", 2, {nur_stream("tuer")});
  auto drei = g.knoten("drei", 3, {nur_stream("tuer")});
  for (auto& k : g.alle) g.starte(k);
  const auto von = [](const std::string& q) { return [q](const Lage& l) { return l.bewegung && l.quelle == q; }; };

  const double beginn = g.zeit.mono.load();
  eins->zeige("tuer", 30);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return alle_zeigen(g.alle, "tuer", von("eins")); }));
  g.zeit.treibe(2.0);
  zwei->zeige("tuer", 30);
  g.zeit.treibe(1.0);
  EXPECT_TRUE(alle_zeigen(g.alle, "tuer", von("eins")));

  // The earlier one ends: the source moves on, the motion goes on.
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(g.alle, "tuer", von("zwei")); }, 30));
  EXPECT_GE(g.zeit.mono.load(), beginn + 30.0);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return alle_zeigen(g.alle, "tuer", [](const Lage& l) { return !l.bewegung; }); }, 5));
  EXPECT_GE(g.zeit.mono.load(), beginn + 32.0);
  EXPECT_LE(g.zeit.mono.load(), beginn + 32.5);
  for (const auto& id : {"eins", "zwei", "drei"}) {
    g.zeit.in_ruhe([&] { return g.von(id).size() >= 3; });  // the owner hears just after the store
    const auto m = g.von(id);
    ASSERT_EQ(m.size(), 3u) << id;  // eins, then zwei, then the end: never off in between
    EXPECT_EQ(m[0].lage.quelle, "eins");
    EXPECT_EQ(m[1].lage.quelle, "zwei");
    EXPECT_TRUE(m[1].lage.bewegung);
    EXPECT_FALSE(m[2].lage.bewegung);
  }
}

TEST(Ausloeser, AbgestuerzterUndVerabschiedeterAusloeser) {
  Gruppe3 g;
  auto eins = g.knoten("eins", 1, {nur_stream("tuer")});
  auto zwei = g.knoten("zwei", 2, {nur_stream("tuer")});
  auto drei = g.knoten("drei", 3, {nur_stream("tuer")});
  for (auto& k : g.alle) g.starte(k);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return zwei->partner().count("eins") && drei->partner().count("eins"); }));
  g.zeit.treibe(3.0);

  // A crash: no goodbye, the trigger of 600 s ends 15 s after the last hallo.
  eins->zeige("tuer", 600);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return zwei->lage("tuer").bewegung && drei->lage("tuer").bewegung; }));
  g.verstumme(eins);
  const double zuletzt = zwei->partner().at("eins").zuletzt;
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return !zwei->lage("tuer").bewegung && !drei->lage("tuer").bewegung; }, 30));
  EXPECT_GT(g.zeit.mono.load(), zuletzt + 15.0);
  EXPECT_LE(g.zeit.mono.load(), zuletzt + 15.5);

  // A goodbye ends the sender's trigger at once.
  zwei->zeige("tuer", 600);
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return drei->lage("tuer").bewegung; }));
  g.stoppe(zwei);
  EXPECT_TRUE(g.zeit.in_ruhe([&] { return !drei->lage("tuer").bewegung; }));
}

TEST(Ausloeser, FremderAusloeserOhneHalloVerfaelltNach610s) {
  Gruppe3 g;
  Zuhoerer fremd(g.zeit);
  auto k = g.knoten("ich", 1, {nur_stream("tuer")});
  g.starte(k);
  const double beginn = g.zeit.mono.load();
  // A sender that never said hallo, with a start 4 s in the past.
  fremd.sende(json{{"typ", "ereignis"}, {"id", "fremd"}, {"kamera", "tuer"}, {"bewegung", true},
                   {"anlass", "person"}, {"seit_s", 4.0}});
  ASSERT_TRUE(g.zeit.in_ruhe([&] { return k->lage("tuer").bewegung; }));
  EXPECT_EQ(k->lage("tuer").anlass, "ausgeloest");  // whatever the message said
  EXPECT_EQ(k->lage("tuer").seit, beginn - 4.0);
  EXPECT_EQ(k->lage("tuer").quelle, "fremd");
  g.zeit.treibe(609.0, 1.0);
  EXPECT_TRUE(k->lage("tuer").bewegung);
  ASSERT_TRUE(g.zeit.treibe_bis([&] { return !k->lage("tuer").bewegung; }, 3));
  EXPECT_GT(g.zeit.mono.load(), beginn + 610.0);
}

}  // namespace
}  // namespace tarnello
