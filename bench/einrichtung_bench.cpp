// The setup program tarnello-einrichtung as a user meets it, as a process:
//  - start to the first answered GET / (cold: a new process each round),
//  - GET /api/zustand with 32 clients at the same time (median and p95),
//  - idle CPU time and resident memory over 60 s with one open group event
//    stream (a group key in the key ring, so the listener runs),
//  - resident memory over 10 000 requests each of GET /api/zustand and
//    GET /api/gruppe (both read the key ring per request while no group key
//    is stored, /api/zustand also with one), and of the desktop client's
//    GET /einstellungen (which reads the PIN hash), in KB per request after
//    a warm-up.
//   scripts/testumgebung build/bench/bench/einrichtung_bench [speicher]
// `speicher` runs only the last.
// Everything stays on 127.0.0.1 inside the test environment's namespace.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/basis/krypto.h"
#include "core/basis/tests/roh_klient.h"
#include "core/konfig/geheimnis.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/programm.h"

namespace {

using namespace tarnello;
namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

const std::string PROGRAMM = TARNELLO_BIN "/pc/einrichtung/browser/tarnello-einrichtung";
const std::string DESKTOP = TARNELLO_BIN "/pc/desktop/tarnello_desktop";
constexpr int SPEICHER_ANFRAGEN = 10000;
constexpr int AUFWAERMEN = 500;

double ms_seit(Uhr::time_point t) { return std::chrono::duration<double, std::milli>(Uhr::now() - t).count(); }

struct Programm {
  fs::path ordner;
  int port;
  std::unique_ptr<testhilfe::Dienst> d;
  Programm(const fs::path& o, int p) : ordner(o), port(p) {
    d = std::make_unique<testhilfe::Dienst>(
        std::vector<std::string>{PROGRAMM, "--kein-browser", "--port", std::to_string(port), "--konfig",
                                 (ordner / "konfig.json").string(), "--leerlauf", "0"},
        std::map<std::string, std::string>{}, (ordner / ("ausgabe-" + std::to_string(p) + ".txt")).string());
  }
  std::string token() const {
    for (int i = 0; i < 3000; ++i) {
      if (auto t = testhilfe::seitentoken(d->ausgabe())) return *t;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }
  std::string frage(const std::string& ziel, const std::string& token = "") const {
    test::Klient k(port);
    k.sende("GET " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
            (token.empty() ? "" : "X-Tarnello-Token: " + token + "\r\n") + "\r\n");
    return k.lies_alles();
  }
};

double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> felder;
  for (std::string w; rest >> w;) felder.push_back(w);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return (std::stod(felder.at(11)) + std::stod(felder.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string z; std::getline(f, z);)
    if (z.rfind("VmRSS:", 0) == 0) return std::stol(z.substr(6));
  return -1;
}

double perzentil(std::vector<double> w, double p) {
  std::sort(w.begin(), w.end());
  return w.at(static_cast<std::size_t>(p * static_cast<double>(w.size() - 1) + 0.5));
}

// Resident memory before and after `n` calls of `frage` (after a warm-up),
// printed as growth per request.
void speicher_je_anfrage(const char* was, pid_t pid, const std::function<bool()>& frage) {
  int fehler = 0;
  for (int i = 0; i < AUFWAERMEN; ++i) fehler += !frage();
  const long vorher = rss_kib(pid);
  for (int i = 0; i < SPEICHER_ANFRAGEN; ++i) fehler += !frage();
  const long nachher = rss_kib(pid);
  std::printf("%s: resident %ld -> %ld KiB nach %d Anfragen, %.3f KB je Anfrage%s\n", was, vorher, nachher,
              SPEICHER_ANFRAGEN, static_cast<double>(nachher - vorher) * 1.024 / SPEICHER_ANFRAGEN,
              fehler ? (" (" + std::to_string(fehler) + " ohne 200)").c_str() : "");
}

void speicher(const fs::path& ordner) {
  const std::string gruppe(GRUPPE_EINTRAG);
  const auto vorher = hole_geheimnis(gruppe);
  const std::string schluessel = vorher ? *vorher : hex(zufall_bytes(32));
  auto einrichtung = [&](const char* titel) {
    Programm p(ordner, testhilfe::freier_port(SOCK_STREAM));
    const std::string token = p.token();
    for (const char* ziel : {"/api/zustand", "/api/gruppe"})
      speicher_je_anfrage((std::string("GET ") + ziel + titel).c_str(), p.d->pid(),
                          [&] { return p.frage(ziel, token).rfind("HTTP/1.0 200", 0) == 0; });
    p.d->beende(SIGINT);
  };
  if (vorher) loesche_geheimnis(gruppe);
  einrichtung(" ohne Gruppenschluessel");
  setze_geheimnis(gruppe, schluessel);
  einrichtung(" mit Gruppenschluessel");

  // The desktop client with a group key and a camera password; its settings
  // page reads the PIN hash from the key ring per request.
  const std::string kamera = kamera_eintrag("bench-tuer");
  const auto kamera_vorher = hole_geheimnis(kamera);
  setze_geheimnis(kamera, "Kam3ra-Pw!bench");
  const fs::path konfig = ordner / "desktop.json";
  std::ofstream(konfig) << R"({"geraet_id": "pc-bench", "name": "Wohnzimmer", "rang": 1, "partner_ips": [],)"
                        << R"( "kameras": [{"id": "bench-tuer", "name": "Tuer", "ip": "127.0.0.1", "port": 9,)"
                        << R"( "profil_id": "generic", "stream_uri": "rtsp://127.0.0.1:9/s"}]})";
  const int port = testhilfe::freier_port(SOCK_STREAM);
  testhilfe::Dienst d({DESKTOP, "--konfig", konfig.string(), "--port", std::to_string(testhilfe::freier_port(SOCK_DGRAM)),
                       "--status-port", std::to_string(port)},
                      {}, (ordner / "desktop-ausgabe.txt").string());
  auto einstellungen = [port] {
    test::Klient k(port);
    k.sende("GET /einstellungen HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return k.lies_alles().rfind("HTTP/1.0 200", 0) == 0;
  };
  for (int i = 0; i < 3000 && !einstellungen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  speicher_je_anfrage("GET /einstellungen (tarnello_desktop)", d.pid(), einstellungen);
  d.beende(SIGINT);
  if (kamera_vorher)
    setze_geheimnis(kamera, *kamera_vorher);
  else
    loesche_geheimnis(kamera);
  if (!vorher) loesche_geheimnis(gruppe);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testhilfe::nur_testnetz()) {
    std::fprintf(stderr, "Nur in scripts/testumgebung (eigener Netzraum).\n");
    return 2;
  }
  const fs::path ordner = fs::temp_directory_path() / ("einrichtung-bench-" + std::to_string(::getpid()));
  fs::create_directories(ordner);
  if (argc > 1 && std::string(argv[1]) == "speicher") {
    speicher(ordner);
    fs::remove_all(ordner);
    return 0;
  }

  // 1. Start to the first answered GET /.
  std::vector<double> start_ms;
  for (int runde = 0; runde < 10; ++runde) {
    const int port = testhilfe::freier_port(SOCK_STREAM);
    const auto t0 = Uhr::now();
    Programm p(ordner, port);
    while (p.frage("/").rfind("HTTP/1.0 200", 0) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    start_ms.push_back(ms_seit(t0));
    p.d->beende(SIGINT);
  }
  std::printf("Start bis erste Antwort auf GET /: Median %.1f ms, schlechteste %.1f ms (10 Starts)\n",
              perzentil(start_ms, 0.5), perzentil(start_ms, 1.0));

  // 2. GET /api/zustand, 32 clients at once, 100 requests each.
  {
    Programm p(ordner, testhilfe::freier_port(SOCK_STREAM));
    const std::string token = p.token();
    std::vector<std::vector<double>> je(32);
    std::atomic<int> fehler{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 32; ++i)
      t.emplace_back([&, i] {
        for (int n = 0; n < 100; ++n) {
          const auto t0 = Uhr::now();
          // A connection made while the 32 places are still held by answered
          // connections that are closing is closed unanswered: counted apart.
          if (p.frage("/api/zustand", token).rfind("HTTP/1.0 200", 0) != 0)
            ++fehler;
          else
            je[i].push_back(ms_seit(t0));
        }
      });
    for (auto& x : t) x.join();
    std::vector<double> alle;
    for (auto& v : je) alle.insert(alle.end(), v.begin(), v.end());
    std::printf("GET /api/zustand, 32 Klienten zugleich: Median %.2f ms, p95 %.2f ms (%zu beantwortet, %d ohne Platz geschlossen)\n",
                perzentil(alle, 0.5), perzentil(alle, 0.95), alle.size(), fehler.load());
    p.d->beende(SIGINT);
  }

  // 3. Idle with one open group event stream.
  {
    const auto vorher = hole_geheimnis(std::string(GRUPPE_EINTRAG));
    if (!vorher) setze_geheimnis(std::string(GRUPPE_EINTRAG), hex(zufall_bytes(32)));
    Programm p(ordner, testhilfe::freier_port(SOCK_STREAM));
    const std::string token = p.token();
    test::Klient strom(p.port);
    strom.sende("GET /api/gruppe/ereignisse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                "\r\nX-Tarnello-Token: " + token + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the listener is up
    const double cpu0 = cpu_s(p.d->pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double cpu1 = cpu_s(p.d->pid());
    std::printf("Leerlauf 60 s mit offenem Gruppenstrom: CPU %.3f s (%.3f %%), resident %ld KiB\n", cpu1 - cpu0,
                (cpu1 - cpu0) / 60.0 * 100.0, rss_kib(p.d->pid()));
    p.d->beende(SIGINT);
    if (!vorher) loesche_geheimnis(std::string(GRUPPE_EINTRAG));
  }
  speicher(ordner);
  fs::remove_all(ordner);
  return 0;
}
