// How long slow clients hold the device web server, on the real clock, with
// the server's own limits (16 places, 8 per address, 10 s read limit, 10 s
// head and body deadlines). Loopback only. Build as the README says, then:
//   scripts/testumgebung build/bench/bench/status_server_bench [schritt_s]
//
// 1. Head trickler: one byte of a request head every schritt_s (default 5 s);
//    reported: how long the connection stays open and what it got.
// 2. Body trickler: a settings POST announcing 100 bytes, one every schritt_s.
// 3. Silent body: a webhook POST announcing 10 bytes, sending 5, then nothing.
// 4. Full server: 16 head tricklers from two addresses; a probe from a third
//    address asks GET /status every 0.5 s; reported: when the first probe is
//    answered.
// 5. Two sources: 8 connections each from two addresses send a header line
//    per second and reconnect at once when closed; a third address asks
//    GET /status every 0.5 s for 23 s; reported: how many were answered.
//    `... status_server_bench 5 zwei` runs only this one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/konfig/geraeteregeln.h"
#include "core/basis/krypto.h"
#include "desktop/status_server.h"

namespace {

using namespace tarnello;
using Uhr = std::chrono::steady_clock;

constexpr std::string_view SCHLUESSEL =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr double AUFGABE_S = 180.0;  // a connection still open then counts as held for ever

double seit(Uhr::time_point t0) { return std::chrono::duration<double>(Uhr::now() - t0).count(); }

int verbinde(int port, const char* von) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in quelle{};
  quelle.sin_family = AF_INET;
  inet_pton(AF_INET, von, &quelle.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&quelle), sizeof quelle);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One genuine GET /status from 127.0.0.3: true when its answer began with
// 200 within frist_ms.
bool status_beantwortet(int port, const std::string& host, int frist_ms) {
  const int fd = verbinde(port, "127.0.0.3");
  if (fd < 0) return false;
  const std::string anfrage = "GET /status HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL);
  char puffer[16] = {};
  pollfd p{fd, POLLIN, 0};
  const bool ok = ::poll(&p, 1, frist_ms) > 0 && ::recv(fd, puffer, sizeof puffer - 1, 0) > 0 &&
                  std::string(puffer).rfind("HTTP/1.0 200", 0) == 0;
  ::close(fd);
  return ok;
}

// Sends `text` one byte every schritt_s (after `vorab` at once) until the
// server closes; the seconds it was open and the first line it answered.
struct Ergebnis {
  double offen_s = 0;
  std::string antwort;
};

Ergebnis troepfle(int port, const std::string& vorab, const std::string& text, double schritt_s) {
  const auto t0 = Uhr::now();
  const int fd = verbinde(port, "127.0.0.1");
  Ergebnis e;
  if (fd < 0) return e;
  ::send(fd, vorab.data(), vorab.size(), MSG_NOSIGNAL);
  std::size_t i = 0;
  auto naechstes = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(
                                    std::chrono::duration<double>(schritt_s));
  char puffer[4096];
  while (seit(t0) < AUFGABE_S) {
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(naechstes - Uhr::now()).count()));
    if (::poll(&p, 1, ms) > 0) {
      const ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
      if (n <= 0) break;
      e.antwort.append(puffer, static_cast<std::size_t>(n));
      continue;
    }
    if (i < text.size()) ::send(fd, &text[i++], 1, MSG_NOSIGNAL);
    naechstes += std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(schritt_s));
  }
  e.offen_s = seit(t0);
  ::close(fd);
  e.antwort = e.antwort.substr(0, e.antwort.find("\r\n"));
  if (e.antwort.empty()) e.antwort = "(keine Antwort)";
  return e;
}

void zeige(const char* was, const Ergebnis& e) {
  if (e.offen_s >= AUFGABE_S)
    std::printf("%-34s offen nach %.0f s noch (aufgegeben), %s\n", was, e.offen_s, e.antwort.c_str());
  else
    std::printf("%-34s %6.2f s offen, %s\n", was, e.offen_s, e.antwort.c_str());
  std::fflush(stdout);
}

}  // namespace

// Scenario 5; the number of answered requests of `anzahl`.
int zwei_quellen(int port, const std::string& host, int anzahl) {
  std::atomic<bool> ende{false};
  std::vector<std::thread> angreifer;
  for (int i = 0; i < 2 * STATUS_MAX_PRO_ADRESSE; ++i) {
    angreifer.emplace_back([port, i, &ende] {
      const char* von = i < STATUS_MAX_PRO_ADRESSE ? "127.0.0.1" : "127.0.0.2";
      while (!ende.load()) {
        const int fd = verbinde(port, von);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::string zeile = "GET /status HTTP/1.1\r\n";
        while (!ende.load()) {
          if (::send(fd, zeile.data(), zeile.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(zeile.size())) break;
          zeile = "X-Langsam: ja\r\n";
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 1000) > 0) break;  // closed (or answered): at once a new one
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int beantwortet = 0;
  for (int n = 0; n < anzahl; ++n) {
    const auto t = Uhr::now();
    if (status_beantwortet(port, host, 450)) ++beantwortet;
    std::this_thread::sleep_until(t + std::chrono::milliseconds(500));
  }
  ende.store(true);
  for (auto& t : angreifer) t.join();
  return beantwortet;
}

int main(int argc, char** argv) {
  const double schritt_s = argc > 1 ? std::atof(argv[1]) : 5.0;
  const bool nur_zwei = argc > 2 && std::strcmp(argv[2], "zwei") == 0;
  StatusQuellen q;
  q.version = "bench";
  q.letzter_fehler = [] { return std::string("keiner"); };
  StatusServerOptionen o;
  o.adresse = "127.0.0.1";
  o.port = 0;
  WebOberflaeche teile;
  teile.lies = [] { return einstellungen::Einstellungen{"PC", Platzierung{"unten-rechts", 40, 10, 15, 600}}; };
  teile.anwenden = [](const einstellungen::Einstellungen&) {};
  teile.pin_hash = [] { return std::optional<std::string>(); };
  o.einstellungen = baue_weboberflaeche(std::move(teile));
  o.webhook = baue_webhook(SCHLUESSEL, [](const std::string&, int) { return std::optional<bool>(true); });
  auto server = starte_status_server(q, o);
  if (!server) return 1;
  const int port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string token = webhook_token(*von_hex(SCHLUESSEL));

  if (nur_zwei) {
    const int n = zwei_quellen(port, host, 46);
    std::printf("%-34s %d von 46 Anfragen beantwortet\n", "5 zwei Quellen, je 8 Troepfler", n);
    server->shutdown();
    return 0;
  }
  std::printf("Schritt der Troepfler: %.1f s\n", schritt_s);
  const std::string kopf = "GET /status HTTP/1.1\r\nHost: " + host + "\r\n" +
                           std::string(200, 'X') + "\r\n\r\n";
  zeige("1 Kopf, ein Byte je Schritt", troepfle(port, "", kopf, schritt_s));

  const std::string formular = "POST /einstellungen HTTP/1.1\r\nHost: " + host +
                               "\r\nOrigin: http://" + host +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 100\r\n\r\n";
  zeige("2 Rumpf, ein Byte je Schritt", troepfle(port, formular, std::string(100, 'a'), schritt_s));

  const std::string webhook = "POST /zeige?kamera=k HTTP/1.1\r\nHost: " + host +
                              "\r\nX-Tarnello-Token: " + token +
                              "\r\nContent-Length: 10\r\n\r\n12345";
  zeige("3 Webhook, Rumpf bleibt aus", troepfle(port, webhook, "", AUFGABE_S));

  // 4: the full server.
  std::vector<std::thread> troepfler;
  const auto t0 = Uhr::now();
  for (int i = 0; i < STATUS_MAX_VERBINDUNGEN; ++i) {
    troepfler.emplace_back([port, i, kopf, schritt_s] {
      const int fd = verbinde(port, i < 8 ? "127.0.0.1" : "127.0.0.2");
      if (fd < 0) return;
      const auto beginn = Uhr::now();
      for (std::size_t k = 0; k < kopf.size() && seit(beginn) < AUFGABE_S; ++k) {
        if (::send(fd, &kopf[k], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(schritt_s * 1000)) > 0) break;  // closed or answered
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double bedient_s = -1;
  while (seit(t0) < AUFGABE_S && bedient_s < 0) {
    if (status_beantwortet(port, host, 500)) bedient_s = seit(t0);
    if (bedient_s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (bedient_s < 0)
    std::printf("%-34s nach %.0f s noch keine Anfrage beantwortet\n", "4 voll, 16 Kopf-Troepfler", AUFGABE_S);
  else
    std::printf("%-34s erste Anfrage beantwortet nach %.2f s\n", "4 voll, 16 Kopf-Troepfler", bedient_s);
  for (auto& t : troepfler) t.join();
  const int n = zwei_quellen(port, host, 46);
  std::printf("%-34s %d von 46 Anfragen beantwortet\n", "5 zwei Quellen, je 8 Troepfler", n);
  server->shutdown();
  return 0;
}
