// Sealing and opening a typical `ereignis` message: the work every device
// does for every packet of the group.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"

namespace {

using tarnello::Bytes;
using tarnello::Gruppe;

const double JETZT = 1700000000.0;

nlohmann::json ereignis() {
  return {{"typ", "ereignis"}, {"id", "wohnzimmer-pc"}, {"kamera", "haustuer"},
          {"bewegung", true},  {"anlass", "person"},    {"seit_s", 12.0},
          {"folge", 4711},     {"name", "Wohnzimmer K\xc3\xbc" "che"}};
}

void verpacken(benchmark::State& s) {
  Gruppe g(Bytes(32, 7));
  const auto m = ereignis();
  for (auto _ : s) benchmark::DoNotOptimize(g.verpacke(m, JETZT));
}
BENCHMARK(verpacken);

void entpacken(benchmark::State& s) {
  // Distinct packets, so every one is accepted and stored; the memory is
  // renewed (untimed) after each round.
  const Bytes k(32, 7);
  Gruppe quelle(k);
  std::vector<Bytes> pakete;
  for (int i = 0; i < 4096; ++i) pakete.push_back(quelle.verpacke(ereignis(), JETZT));
  auto g = std::make_unique<Gruppe>(k);
  std::size_t i = 0;
  for (auto _ : s) {
    if (i == pakete.size()) {
      s.PauseTiming();
      g = std::make_unique<Gruppe>(k);
      i = 0;
      s.ResumeTiming();
    }
    auto m = g->entpacke(pakete[i++], JETZT);
    if (!m) s.SkipWithError("nicht angenommen");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(entpacken);

void fremdes_paket(benchmark::State& s) {
  // Traffic of another group is dropped before any decryption.
  Gruppe g(Bytes(32, 7)), fremd(Bytes(32, 8));
  const Bytes p = fremd.verpacke(ereignis(), JETZT);
  for (auto _ : s) benchmark::DoNotOptimize(g.entpacke(p, JETZT));
}
BENCHMARK(fremdes_paket);

}  // namespace

BENCHMARK_MAIN();
