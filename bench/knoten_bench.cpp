// A group of 64 nodes on the in-memory network: how long from the moment
// all become ready (each sends one `hallo`) until every node names the same
// poller for every camera. Each node runs its real threads; only the clocks
// are injected, so the run-up is skipped without waiting.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/gruppe/knoten.h"
#include "core/gruppe/transport.h"

namespace {

using namespace tarnello;

const std::vector<std::string> KAMERAS = {"haustuer", "garten", "einfahrt"};

void gruppe_wird_einig(benchmark::State& s) {
  const int zahl = static_cast<int>(s.range(0));
  for (auto _ : s) {
    s.PauseTiming();
    SpeicherNetz netz;
    auto mono = std::make_shared<std::atomic<double>>(1000.0);
    std::vector<std::unique_ptr<Knoten>> knoten;
    for (int i = 0; i < zahl; ++i) {
      KnotenOptionen o;
      o.mono = [mono] { return mono->load(); };
      o.schlafe = [](double) {};
      // Only the election is measured: the camera workers are held at their
      // first step (the reachability check fails every round).
      o.erreichbar = [](const KameraZugang&) -> bool { throw std::runtime_error("angehalten"); };
      std::vector<KameraZugang> kameras;
      for (const auto& id : KAMERAS) {
        KameraZugang k;
        k.id = id;
        kameras.push_back(k);
      }
      // Ranks in a scrambled order, so the winner is not the first or last node.
      const long long rang = (i * 37) % zahl;
      knoten.push_back(std::make_unique<Knoten>("geraet-" + std::to_string(i), "Geraet", rang,
                                                std::make_shared<Gruppe>(Bytes(32, 9)), netz.anschluss(),
                                                kameras, std::move(o)));
      for (const auto& id : KAMERAS) detail::setze_erreicht(*knoten.back(), id, true);
    }
    for (auto& k : knoten) k->starte();
    *mono = mono->load() + 7.5;  // the run-up is over
    const std::string sieger = "geraet-0";  // rank 0
    s.ResumeTiming();

    for (auto& k : knoten) k->setze_wach(true);
    for (;;) {
      bool einig = true;
      for (auto& k : knoten) {
        for (const auto& id : KAMERAS)
          if (k->abrufer_fuer(id) != sieger) einig = false;
        if (!einig) break;
      }
      if (einig) break;
      std::this_thread::yield();
    }

    s.PauseTiming();
    for (auto& k : knoten) k->stoppe();
    knoten.clear();
    s.ResumeTiming();
  }
  s.counters["hallo_zustellungen"] = static_cast<double>(zahl) * (zahl - 1);
}
BENCHMARK(gruppe_wird_einig)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The receive path of one node without threads: checking and processing one
// `hallo` of a partner, including the ordering window and the partner table.
void hallo_verarbeiten(benchmark::State& s) {
  SpeicherNetz netz;
  KameraZugang k;
  k.id = "haustuer";
  Knoten knoten("ich", "Ich", 5, std::make_shared<Gruppe>(Bytes(32, 9)), netz.anschluss(), {k});
  nlohmann::json m = {{"typ", "hallo"}, {"id", "partner"}, {"name", "Partner"}, {"rang", 1},
                      {"wach", true},   {"erreicht", {"haustuer"}}, {"v", 1},
                      {"kameras", {{"haustuer", {{"rolle", "liest"}, {"bewegung", false}, {"anlass", nullptr}, {"seit_s", nullptr}}}}}};
  long long t = 1700000000000;
  for (auto _ : s) {
    m["t"] = ++t;
    detail::verarbeite(knoten, m, 1000.0);
  }
}
BENCHMARK(hallo_verarbeiten);

}  // namespace
BENCHMARK_MAIN();
