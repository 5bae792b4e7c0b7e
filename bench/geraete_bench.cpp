// The TV device scan of the setup program over one whole /24 network on
// loopback: 5 TV stick doubles listen on the ADB port, the other 248 host
// addresses stay silent (their connection attempts are dropped, like LAN
// addresses without a host), with the scan's own 64 attempts at a time and
// 0.4 s each. Wall time of the whole scan; the five sticks must be found.
//   scripts/testumgebung build/bench/bench/geraete_bench
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "einrichtung/browser/tv_suche.h"
#include "tests/fixtures/tcp_ziele.h"
#include "tests/fixtures/tv_stick.h"

namespace {

using namespace tarnello;
namespace fs = std::filesystem;

std::string adresse(int host) { return "127.77.20." + std::to_string(host); }
constexpr int STICKS = 5;

// The sticks and the silent addresses, for the run.
struct Netz {
  fs::path ordner;
  std::vector<std::unique_ptr<testhilfe::TvStick>> sticks;
  std::vector<std::unique_ptr<testhilfe::StummesZiel>> stumm;

  Netz() {
    char muster[] = "/tmp/geraete_bench_XXXXXX";
    ordner = ::mkdtemp(muster);
    for (int host = 2; host < 2 + STICKS; ++host) {
      testhilfe::TvStickOptionen o;
      o.adresse = adresse(host);
      o.port = SCAN_PORT;
      o.http = false;
      sticks.push_back(std::make_unique<testhilfe::TvStick>((ordner / ("stick" + std::to_string(host))).string(), o));
    }
    for (int host = 2 + STICKS; host <= 254; ++host)
      stumm.push_back(std::make_unique<testhilfe::StummesZiel>(adresse(host), SCAN_PORT));
  }
  ~Netz() {
    sticks.clear();
    stumm.clear();
    fs::remove_all(ordner);
  }
};

Netz& netz() {
  static Netz n;
  return n;
}

void GanzesNetz(benchmark::State& state) {
  netz();
  for (auto _ : state) {
    std::atomic<int> funde{0};
    Stoppsignal halt;
    tcp_scan({adresse(1)}, [&](const std::string&) { ++funde; }, halt);
    if (funde != STICKS) {
      state.SkipWithError("nicht alle Sticks gefunden");
      break;
    }
  }
  state.counters["ziele"] = 253;
  state.counters["sticks"] = STICKS;
}
BENCHMARK(GanzesNetz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
