#include "einrichtung/browser/tv_suche.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/basis/ipv4.h"
#include "einrichtung/browser/ipv4.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";

std::optional<uint32_t> als_zahl(std::string_view ip) {
  if (!ist_ipv4(json(std::string(ip)))) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string als_text(uint32_t w) {
  in_addr a{};
  a.s_addr = htonl(w);
  char t[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

// One connection attempt: true when the port accepted within the time.
// Nothing is sent; the connection is closed at once.
bool nimmt_an(uint32_t ziel, int port, double timeout_s) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(ziel);
  bool offen = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    offen = true;
  } else if (errno == EINPROGRESS) {
    using Uhr = std::chrono::steady_clock;
    const auto ende = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(timeout_s));
    while (true) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
      if (rest <= 0) break;
      pollfd p{s, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(rest));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int fehler = 0;
        socklen_t l = sizeof fehler;
        offen = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &fehler, &l) == 0 && fehler == 0;
      }
      break;
    }
  }
  ::close(s);
  return offen;
}

ojson als_ojson(const json& j) { return ojson::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

}  // namespace

// ---------------------------------------------------------------- scan

namespace detail {

std::vector<std::string> scan_ziele(const std::vector<std::string>& lokale_ips) {
  std::set<uint32_t> eigene, gelistet;
  for (const auto& ip : lokale_ips)
    if (auto w = als_zahl(ip)) eigene.insert(*w);
  std::vector<std::string> ziele;
  for (const auto& ip : lokale_ips) {
    const auto w = als_zahl(ip);
    if (!w) continue;
    const uint32_t netz = *w & 0xFFFFFF00u;
    for (uint32_t host = 1; host <= 254; ++host) {
      const uint32_t ziel = netz | host;
      // Every own address is left out, not only the one whose network this is.
      if (eigene.count(ziel) || !gelistet.insert(ziel).second) continue;
      ziele.push_back(als_text(ziel));
    }
  }
  return ziele;
}

bool nicht_global(std::string_view ip) {
  const auto w = als_zahl(ip);
  if (!w) return false;
  struct Block {
    uint32_t netz;
    int laenge;
  };
  auto n = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  // The IANA special-purpose blocks that are not globally reachable, without
  // the shared address space 100.64.0.0/10.
  const Block bloecke[] = {
      {n(0, 0, 0, 0), 8},      {n(10, 0, 0, 0), 8},     {n(127, 0, 0, 0), 8},    {n(169, 254, 0, 0), 16},
      {n(172, 16, 0, 0), 12},  {n(192, 0, 0, 0), 24},   {n(192, 0, 2, 0), 24},   {n(192, 168, 0, 0), 16},
      {n(198, 18, 0, 0), 15},  {n(198, 51, 100, 0), 24}, {n(203, 0, 113, 0), 24}, {n(240, 0, 0, 0), 4},
  };
  // Globally reachable inside 192.0.0.0/24.
  if (*w == n(192, 0, 0, 9) || *w == n(192, 0, 0, 10)) return false;
  for (const auto& b : bloecke) {
    const uint32_t maske = b.laenge == 0 ? 0 : ~uint32_t{0} << (32 - b.laenge);
    if ((*w & maske) == b.netz) return true;
  }
  return false;  // 255.255.255.255 lies in 240.0.0.0/4
}

}  // namespace detail

void tcp_scan(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund, const Stoppsignal& halt,
              int port, int parallel, double timeout_s) {
  const std::vector<std::string> ziele = detail::scan_ziele(lokale_ips);
  std::vector<uint32_t> zahlen;
  for (const auto& z : ziele) zahlen.push_back(*als_zahl(z));
  std::atomic<std::size_t> naechstes{0};
  auto arbeiter = [&] {
    setze_fadenname("geraete-scan");
    for (std::size_t i; (i = naechstes.fetch_add(1)) < zahlen.size();) {
      if (halt.gesetzt()) continue;  // the page went away: the rest is skipped
      if (!nimmt_an(zahlen[i], port, timeout_s)) continue;
      try {
        melde_fund(ziele[i]);
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, L, "Fund nicht gemeldet");
      }
    }
  };
  const std::size_t anzahl = std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), zahlen.size());
  std::vector<std::thread> faeden;
  faeden.reserve(anzahl);
  try {
    for (std::size_t i = 0; i < anzahl; ++i) faeden.emplace_back(arbeiter);
  } catch (...) {
    // Threads that did start finish the targets; the scan still counts as broken off.
    for (auto& f : faeden) f.join();
    throw;
  }
  for (auto& f : faeden) f.join();
}

std::vector<std::string> eigene_netze(const LokaleIps& lokale_ips) {
  std::vector<std::string> alle = lokale_ips ? lokale_ips() : ipv4::lokale();
  std::vector<std::string> r;
  for (const auto& ip : alle) {
    const auto w = als_zahl(ip);
    if (!w) continue;
    const unsigned erstes = *w >> 24;
    if (erstes == 0 || erstes == 127 || (*w >> 16) == ((169u << 8) | 254u)) continue;
    if (detail::nicht_global(ip) && std::find(r.begin(), r.end(), ip) == r.end()) r.push_back(ip);
  }
  return r;
}

// ---------------------------------------------------------------- search

void geraete_suche(const TvSuche& suche, const BekannteGeraete& bekannte_geraete, const Stoppsignal& ende,
                   const LauscherQuelle& lauscher, const Emit& emit, Stoppsignal& halt) {
  const double start = suche.uhr();
  const ojson bekannt = bekannte_geraete.bekannte();
  std::mutex lock;  // the workers report in parallel
  std::set<std::string> gemeldet;
  const MeldeFund melde = [&](const std::string& ip) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!gemeldet.insert(ip).second) return;
    }
    ojson name = nullptr;
    const auto it = bekannt.find(ip);
    if (it != bekannt.end() && it->is_object())
      if (const auto n = it->find("name"); n != it->end() && n->is_string()) name = *n;
    emit("fund", ojson{{"ip", ip}, {"quelle", "adb"}, {"name", name}, {"bekannt", it != bekannt.end()}});
  };
  try {
    suche.adb_scan(suche.lokale_ips(), melde, halt);
  } catch (const std::exception& x) {
    emit("warnung", ojson{{"meldung", "Netzsuche unvollständig (" + art(x) + ")"}});
  }

  const std::shared_ptr<Lauscher> l = lauscher ? lauscher() : nullptr;
  if (!l) return;
  // Listen until lausch_s after the start; a closed page ends the wait.
  while (!halt.gesetzt() && !ende.gesetzt()) {
    const double rest = start + suche.lausch_s - suche.uhr();
    if (rest <= 0) break;
    const double schritt = std::min(rest, 0.25);
    if (suche.schlafe)
      suche.schlafe(schritt);
    else
      halt.warte(schritt);
  }
  const json z = l->zustand();
  const auto geraete = z.find("geraete");
  if (geraete == z.end() || !geraete->is_object()) return;
  for (const auto& eintrag : geraete->items()) {
    const std::string& id = eintrag.key();
    const json& d = eintrag.value();
    if (!d.is_object() || d.value("weg", false)) continue;
    auto feld = [&d](const char* name) { return d.contains(name) ? als_ojson(d.at(name)) : ojson(nullptr); };
    emit("tarnello", ojson{{"geraet", id},
                           {"name", feld("name")},
                           {"rang", feld("rang")},
                           {"plattform", feld("plattform")},
                           {"version", feld("version")}});
  }
}

}  // namespace tarnello
