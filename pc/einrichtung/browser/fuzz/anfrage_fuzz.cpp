// The setup server's request handler on hostile requests: head values,
// paths, path parameters and bodies, with and without the right token, so
// that the operations behind the routes see fuzzed input too. Nothing here
// reaches a network: every camera, device and search collaborator fails or
// finds nothing, the key ring is in memory and the files live in a folder
// of this process.
//
// Input: the first line "METHOD TARGET", then header lines "Name: value"
// up to an empty line, then the body.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/basis/http_klient.h"
#include "core/basis/log.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"

namespace {

using namespace tarnello;
namespace fs = std::filesystem;

constexpr std::string_view TOKEN = "fuzz-token-fuzz-token-fuzz-token";

struct Umgebung {
  fs::path ordner;
  std::map<std::string, std::string> ring;
  std::mutex ring_lock;
  std::unique_ptr<EinrichtungsServer> server;

  Umgebung() {
    char vorlage[] = "/tmp/anfrage-fuzz.XXXXXX";
    ordner = mkdtemp(vorlage);
    fs::create_directories(ordner / "web" / "unter");
    std::ofstream(ordner / "web" / "index.html") << "<!doctype html><title>x</title>";
    std::ofstream(ordner / "web" / "unter" / "a.js") << "export {};";
    std::ofstream(ordner / "geheim.txt") << "nicht ausliefern";
    std::error_code f;
    fs::create_symlink(ordner / "geheim.txt", ordner / "web" / "raus.txt", f);

    EinrichtungsServer::Optionen o;
    o.token = std::string(TOKEN);
    o.web = ordner / "web";
    o.herzschlag_s = 0.01;
    o.lauscher_fabrik = [] { return std::shared_ptr<Lauscher>(); };
    Vorgaben u;
    u.konfig_pfad = ordner / "konfig" / "konfig.json";
    u.version = "0.0.0";
    u.profile = Profile{};
    u.schluesselbund = Schluesselbund{
        [this](const std::string& n) -> std::optional<std::string> {
          std::lock_guard<std::mutex> g(ring_lock);
          auto it = ring.find(n);
          return it == ring.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [this](const std::string& n, const std::string& w) {
          std::lock_guard<std::mutex> g(ring_lock);
          ring[n] = w;
        },
        [this](const std::string& n) {
          std::lock_guard<std::mutex> g(ring_lock);
          ring.erase(n);
        }};
    u.klient_fabrik = [](const std::string&, const std::string&, const std::string&, int,
                         const std::string&) -> std::unique_ptr<OnvifKlient> {
      throw HttpVerbindungsFehler("keine Kamera im Fuzzing");
    };
    u.kandidaten = std::vector<Kandidat>{{80, "/onvif/device_service"}};
    u.bild_hole = [](const std::string&, const std::string&, const std::string&) -> BildAntwort {
      throw HttpVerbindungsFehler("keine Kamera im Fuzzing");
    };
    // No camera search: nothing is sent to a multicast group.
    u.kamera_suche = [] { return std::vector<Fund>(); };
    // TV devices: no address to scan, no stick to reach.
    u.lokale_ips = [] { return std::vector<std::string>(); };
    u.adb_scan = [](const std::vector<std::string>&, const MeldeFund&, const Stoppsignal&) {};
    u.adb_fabrik = [](const std::string&) -> std::shared_ptr<AdbZugang> {
      throw VerbindungsFehler("kein Gerät im Fuzzing");
    };
    u.http = [](const std::string&, const std::string&, const std::optional<std::string>&, double) {
      return HttpErgebnis{};
    };
    u.eigene_ip = [](const std::string&) { return std::optional<std::string>(); };
    u.schlafe = [](double) {};
    u.lausch_s = 0;
    server = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o), std::move(u)));
  }
};

Umgebung& umgebung() {
  static Umgebung* u = [] {
    auto* n = new Umgebung();  // lives as long as the process; its folder goes with it
    std::atexit([] {
      std::error_code f;
      fs::remove_all(umgebung().ordner, f);
    });
    return n;
  }();
  return *u;
}

std::string_view zeile(std::string_view& rest) {
  const std::size_t n = rest.find('\n');
  std::string_view z = rest.substr(0, n);
  rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
  if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
  return z;
}

void lies_aus(const http::Ergebnis& e) {
  // A file outside the static folder must never be served, by any path.
  if (const auto* a = std::get_if<Antwort>(&e); a && a->inhalt.find("nicht ausliefern") != std::string::npos)
    abort();
  const auto* s = std::get_if<http::Strom>(&e);
  if (!s || !s->quelle) return;
  // A stream ends with its end event; a few thousand calls are plenty.
  for (int i = 0; i < 5000; ++i)
    if (!s->quelle(0.01)) return;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  umgebung();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  Umgebung& u = umgebung();
  std::string_view rest(reinterpret_cast<const char*>(daten), groesse);
  const std::string_view erste = zeile(rest);
  const std::size_t leer = erste.find(' ');
  http::Anfrage a;
  a.methode = std::string(erste.substr(0, leer));
  a.ziel = leer == std::string_view::npos ? "/" : std::string(erste.substr(leer + 1));
  a.version = "HTTP/1.1";
  a.adresse = "127.0.0.1";
  const std::string port = std::to_string(u.server->port());
  a.kopf.emplace_back("Host", "127.0.0.1:" + port);
  while (!rest.empty()) {
    const std::string_view z = zeile(rest);
    if (z.empty()) break;
    const std::size_t d = z.find(':');
    std::string name(z.substr(0, d));
    std::string wert = d == std::string_view::npos ? std::string() : std::string(z.substr(d + 1));
    if (!wert.empty() && wert[0] == ' ') wert.erase(0, 1);
    // Short names stand for the real token and this server's host, so the
    // fuzzer reaches the routes behind the checks.
    if (name == "T") name = std::string(TOKEN_KOPF), wert = std::string(TOKEN);
    if (name == "Host" && wert == "*") wert = "localhost:" + port;
    if (name == "Host") a.kopf.erase(a.kopf.begin());
    a.kopf.emplace_back(std::move(name), std::move(wert));
  }
  http::Schritt s = u.server->behandle(a);
  if (s.sofort) {
    lies_aus(*s.sofort);
  } else if (s.nach_rumpf) {
    std::string rumpf(rest.substr(0, s.max_rumpf));
    lies_aus(s.nach_rumpf(std::move(rumpf)));
  }
  return 0;
}
