// ADB to the TV stick double over loopback. Push: a 30 MB package sent by our
// client (connected once, as the setup does) and by `adb push` of Debian's adb
// to the same double in the same run, alternating; counters give both
// throughputs and their ratio (ours / adb's). Connect: a new connection with
// CNXN and RSA authentication with a key the stick already trusts (key file
// read included).
//   scripts/testumgebung build/bench/bench/adb_bench
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fixtures/tv_stick.h"
#include "tests/fixtures/netz.h"
#include "einrichtung/werkzeuge/adb.h"

namespace {

using namespace tarnello;
namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

constexpr std::size_t GROESSE = 30 * 1000 * 1000;

// One double, one home with our key and adb's, one adb server, for the run.
struct Umgebung {
  fs::path heim;
  std::string paket, schluessel, ziel;
  std::unique_ptr<testhilfe::TvStick> stick;

  Umgebung() {
    char muster[] = "/tmp/adb_bench_XXXXXX";
    heim = ::mkdtemp(muster);
    ::setenv("HOME", heim.c_str(), 1);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(testhilfe::freier_port(SOCK_STREAM)).c_str(), 1);
    paket = (heim / "gross.apk").string();
    std::mt19937_64 z(1);
    std::string inhalt(GROESSE, '\0');
    for (std::size_t i = 0; i + 8 <= inhalt.size(); i += 8) {
      const auto w = z();
      std::memcpy(inhalt.data() + i, &w, 8);
    }
    std::ofstream(paket, std::ios::binary) << inhalt;
    schluessel = (heim / "eigen" / "adbkey").string();
    testhilfe::TvStickOptionen o;
    o.bestaetigung = "sofort";
    stick = std::make_unique<testhilfe::TvStick>((heim / "stick").string(), o);
    ziel = "127.0.0.1:" + std::to_string(stick->port());
    // Both keys become trusted here, outside the measurements.
    Adb a("127.0.0.1", stick->port(), schluessel);
    a.verbinde({}, 10);
    a.schliesse();
    fuehre_programm_aus({"adb", "connect", ziel}, 30);
    if (fuehre_programm_aus({"adb", "-s", ziel, "get-state"}, 30).ausgabe != "device\n")
      throw std::runtime_error("adb erreicht das Double nicht");
  }
  ~Umgebung() {
    fuehre_programm_aus({"adb", "kill-server"}, 30);
    stick.reset();
    fs::remove_all(heim);
  }
};

Umgebung& umgebung() {
  static Umgebung u;
  return u;
}

double sekunden_seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

void BM_Push30MB(benchmark::State& state) {
  auto& u = umgebung();
  auto eigen = adb_tcp_geraet("127.0.0.1", u.stick->port(), 30);
  eigen->verbinde(*AdbSchluessel::lade(u.schluessel), 30, 10, {});
  double zeit_eigen = 0, zeit_adb = 0;
  for (auto _ : state) {
    auto t = Uhr::now();
    eigen->push(u.paket, "/data/local/tmp/bench_eigen.apk", 120, 120);
    const double e = sekunden_seit(t);
    t = Uhr::now();
    const AdbLauf l = fuehre_programm_aus({"adb", "-s", u.ziel, "push", u.paket, "/data/local/tmp/bench_adb.apk"}, 180);
    const double a = sekunden_seit(t);
    if (l.code != 0) {
      state.SkipWithError("adb push gescheitert");
      break;
    }
    zeit_eigen += e;
    zeit_adb += a;
    state.SetIterationTime(e + a);
  }
  eigen->schliesse();
  const double n = static_cast<double>(state.iterations());
  state.counters["eigen_MB_s"] = GROESSE / 1e6 / (zeit_eigen / n);
  state.counters["adb_MB_s"] = GROESSE / 1e6 / (zeit_adb / n);
  state.counters["verhaeltnis"] = zeit_adb / zeit_eigen;
}
BENCHMARK(BM_Push30MB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VerbindenMitBekanntemSchluessel(benchmark::State& state) {
  auto& u = umgebung();
  for (auto _ : state) {
    Adb a("127.0.0.1", u.stick->port(), u.schluessel);
    a.verbinde({}, 10);
    a.schliesse();
  }
}
BENCHMARK(BM_VerbindenMitBekanntemSchluessel)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
