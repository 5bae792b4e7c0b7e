#include "core/system/lokale_adressen.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

// Only adapters that are up: Windows keeps the configured address of an
// unplugged adapter (a fixed one, or its last lease) in the table, and a
// network that is not there must not count as ours. Loopback is listed like
// any other up adapter, as the Linux half lists lo.
std::optional<std::vector<LokaleAdresse>> lokale_adressen() {
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG groesse = 16 * 1024;
  std::unique_ptr<unsigned char[]> puffer;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the size query and the read: a few tries.
  for (int versuch = 0; versuch < 4 && r == ERROR_BUFFER_OVERFLOW; ++versuch) {
    puffer = std::make_unique<unsigned char[]>(groesse);
    r = GetAdaptersAddresses(AF_INET, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(puffer.get()),
                             &groesse);
  }
  std::vector<LokaleAdresse> aus;
  if (r == ERROR_NO_DATA) return aus;  // no adapter with an IPv4 address
  if (r != NO_ERROR) return std::nullopt;
  for (auto* p = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(puffer.get()); p; p = p->Next) {
    if (p->OperStatus != IfOperStatusUp) continue;
    const std::string name = p->FriendlyName ? detail::schmal(p->FriendlyName) : std::string();
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = p->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* s = u->Address.lpSockaddr;
      if (!s || u->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)) || s->sa_family != AF_INET)
        continue;
      LokaleAdresse a;
      a.schnittstelle = name;
      a.adresse = ntohl(reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr);
      a.praefix = u->OnLinkPrefixLength <= 32 ? static_cast<int>(u->OnLinkPrefixLength) : 0;
      aus.push_back(std::move(a));
    }
  }
  return aus;
}

}  // namespace tarnello::sys
