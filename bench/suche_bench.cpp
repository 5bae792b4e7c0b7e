// Camera search: time from the start of one interface's search (socket set
// up, typed Probe sent) to the first find parsed, against the ONVIF camera
// double answering WS-Discovery in a network namespace of its own
// (tests/fixtures/suchnetz.h). The double is Python: its answer time is in
// the figure, as a camera's would be.
//   scripts/testumgebung build/bench/bench/suche_bench
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "core/basis/uhr.h"
#include "core/kamera/suche.h"
#include "tests/fixtures/suchnetz.h"

namespace {

using namespace tarnello;
using testhilfe::SuchKamera;
using testhilfe::Suchnetz;
namespace fs = std::filesystem;

// One small LAN with one camera for the whole run.
struct Umgebung {
  Suchnetz netz;
  std::unique_ptr<SuchKamera> kamera;
  fs::path ordner = fs::temp_directory_path() / ("suche_bench-" + std::to_string(::getpid()));
  Umgebung() {
    if (!netz.angelegt()) return;
    const std::string ns = netz.kamera_netz(0, "a");
    if (ns.empty()) return;
    kamera = std::make_unique<SuchKamera>(ns, std::vector<std::string>{Suchnetz::kamera_ip('a', 0)},
                                          std::vector<std::string>{"--suche-name", "Bank"}, ordner);
  }
  ~Umgebung() { fs::remove_all(ordner); }
  bool bereit() const { return kamera && kamera->bereit(); }
};

Umgebung& umgebung() {
  static Umgebung u;
  return u;
}

void BM_SucheBisErsterFund(benchmark::State& st) {
  Umgebung& u = umgebung();
  if (!u.bereit()) {
    st.SkipWithError(("kein Suchnetz: " + u.netz.fehler()).c_str());
    return;
  }
  for (auto _ : st) {
    const double dauer = testhilfe::im_netz(u.netz.pc_ns(), [] {
      std::optional<double> erster;
      const double start = monoton_jetzt();
      detail::suche_auf(Suchnetz::pc_ip('a'), ZIEL, 0.3, [&](const Fund&) {
        if (!erster) erster = monoton_jetzt();
      });
      return erster ? *erster - start : -1.0;
    });
    if (dauer < 0) {
      st.SkipWithError("keine Antwort in 0.3 s");
      return;
    }
    st.SetIterationTime(dauer);
  }
}
BENCHMARK(BM_SucheBisErsterFund)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
