/*
 * Walks the list that getifaddrs builds and copies out its IPv4 entries, so an interface with two
 * addresses appears twice.
 */
#include "core/system/lokale_adressen.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <memory>

namespace tarnello::sys {

std::optional<std::vector<LokaleAdresse>> lokale_adressen() {
  ifaddrs* roh = nullptr;
  if (::getifaddrs(&roh) != 0) return std::nullopt;
  // Frees the list on every way out, also when push_back throws.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> liste(roh, &::freeifaddrs);
  auto wort = [](const sockaddr* s) { return ntohl(reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr); };
  std::vector<LokaleAdresse> aus;
  for (const ifaddrs* p = liste.get(); p; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr; other families must go, since wort
    // reads a sockaddr_in.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    LokaleAdresse a;
    a.schnittstelle = p->ifa_name ? p->ifa_name : "";
    a.adresse = wort(p->ifa_addr);
    // A mask is contiguous ones, so its ones count is the prefix.
    if (p->ifa_netmask) a.praefix = std::popcount(wort(p->ifa_netmask));
    aus.push_back(std::move(a));
  }
  return aus;
}

}  // namespace tarnello::sys
