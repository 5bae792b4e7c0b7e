// From the camera's answer to the group: the ONVIF camera double answers a
// pull with an event, the poller's worker turns it into a state and sends
// its `ereignis`, and a second node mirrors it. Measured per event on the
// wall clock that the double stamps its log with: until the first copy of
// the `ereignis` is on the wire (a listener receives it), and until the
// mirroring node's bei_lage runs. Over the in-memory network and over UDP
// multicast on loopback; 100 events alternating between motion and none.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/fixtures/kamera_double.h"
#include "core/gruppe/gruppe.h"
#include "core/gruppe/knoten.h"
#include "core/kamera/profil.h"
#include "core/gruppe/transport.h"

namespace {

using namespace tarnello;
using json = nlohmann::json;

constexpr int EREIGNISSE = 100;
constexpr int UDP_PORT = 18766;

double wand() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool warte_bis(const std::function<bool()>& ok, double s) {
  const auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double anteil(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  return v[i];
}

void vom_abruf_zur_gruppe(benchmark::State& s) {
  const bool udp = s.range(0) == 1;
  const std::string benutzer = "admin", passwort = "bench-Passwort";
  for (auto _ : s) {
    test::KameraDouble kamera(benutzer, passwort);
    static const Profile profile = lade(std::filesystem::path(TARNELLO_QUELLE) / "profiles");
    KameraZugang z;
    z.id = "k1";
    z.ip = "127.0.0.1";
    z.port = kamera.port;
    z.pfad = "/onvif/device_service";
    z.benutzer = benutzer;
    z.passwort = Passwort(passwort);
    z.profil = std::make_shared<const Profil>(*finde_profil(profile, "generic"));

    SpeicherNetz netz;
    auto transport = [&]() -> std::shared_ptr<Transport> {
      if (udp) return std::make_shared<UdpTransport>(UDP_PORT, "127.0.0.1");
      return netz.anschluss();
    };
    Takt::Werte w;
    w.anlauf_s = 0.3;
    w.zuhoeren_s = 0.1;
    w.pause_nach_meldung_s = 0.05;

    std::mutex lock;
    std::vector<std::pair<bool, double>> gespiegelt;  // (motion, wall time) at zwei's bei_lage
    std::vector<std::pair<bool, double>> gesendet;    // first arrival of each state from eins
    KnotenOptionen o1;
    o1.takt = Takt(w);
    KnotenOptionen o2;
    o2.takt = Takt(w);
    o2.bei_lage = [&](const std::string&, const Lage& l) {
      const double t = wand();
      std::lock_guard<std::mutex> g(lock);
      gespiegelt.push_back({l.bewegung, t});
    };
    auto eins = std::make_unique<Knoten>("eins", "eins", 1, std::make_shared<Gruppe>(Bytes(32, 7)), transport(),
                                         std::vector<KameraZugang>{z}, std::move(o1));
    auto zwei = std::make_unique<Knoten>("zwei", "zwei", 2, std::make_shared<Gruppe>(Bytes(32, 7)), transport(),
                                         std::vector<KameraZugang>{z}, std::move(o2));
    // The wire: a third member that only listens.
    auto ohr = transport();
    std::atomic<bool> ende{false};
    std::thread hoerer([&] {
      Gruppe g(Bytes(32, 7));
      std::optional<bool> zuletzt;
      while (!ende) {
        auto d = ohr->empfange(0.05);
        if (!d) continue;
        const double t = wand();
        auto m = g.entpacke(d->paket, t);
        if (!m || (*m)["typ"] != "ereignis" || (*m)["id"] != "eins") continue;
        const bool b = (*m)["bewegung"].get<bool>();
        if (zuletzt == b) continue;  // a repeat
        zuletzt = b;
        std::lock_guard<std::mutex> l(lock);
        gesendet.push_back({b, t});
      }
    });
    eins->starte();
    zwei->starte();
    if (!warte_bis([&] { return eins->rollen().at("k1") == Rolle::fragt; }, 20))
      throw std::runtime_error("kein Abrufer");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kamera.steuere({{"protokoll_leeren", true}});
    {
      std::lock_guard<std::mutex> l(lock);
      gespiegelt.clear();
      gesendet.clear();
    }

    for (int i = 0; i < EREIGNISSE; ++i) {
      const bool an = i % 2 == 0;
      kamera.steuere({{"ereignis", "bewegung"}, {"wert", an}});
      if (!warte_bis(
              [&] {
                std::lock_guard<std::mutex> l(lock);
                return static_cast<int>(gespiegelt.size()) > i && static_cast<int>(gesendet.size()) > i;
              },
              10))
        throw std::runtime_error("Ereignis kam nicht an");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the pause after a report
    }
    ende = true;
    hoerer.join();
    eins->stoppe();
    zwei->stoppe();
    ohr->schliesse();

    // The double's answer times of the pulls that carried an event.
    std::vector<double> antwort;
    for (const auto& e : kamera.protokoll())
      if (e.value("anfrage", "") == "PullMessages" && e.value("ereignisse", 0) > 0)
        antwort.push_back(e["zeit"].get<double>());
    if (antwort.size() != static_cast<size_t>(EREIGNISSE)) throw std::runtime_error("Protokoll unvollstaendig");
    std::vector<double> zum_draht, zum_spiegel;
    for (int i = 0; i < EREIGNISSE; ++i) {
      zum_draht.push_back((gesendet[i].second - antwort[i]) * 1000.0);
      zum_spiegel.push_back((gespiegelt[i].second - antwort[i]) * 1000.0);
    }
    s.counters["draht_median_ms"] = anteil(zum_draht, 0.5);
    s.counters["draht_p95_ms"] = anteil(zum_draht, 0.95);
    s.counters["spiegel_median_ms"] = anteil(zum_spiegel, 0.5);
    s.counters["spiegel_p95_ms"] = anteil(zum_spiegel, 0.95);
  }
}
BENCHMARK(vom_abruf_zur_gruppe)->ArgName("udp")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
