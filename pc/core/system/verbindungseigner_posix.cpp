#include "core/system/verbindungseigner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnello::sys {

// The relay logs in with the owner's camera password: only a client of the
// same user (our ffmpeg) may use it, not another account on this PC.
bool vom_selben_nutzer(std::intptr_t verbindung) {
  const int c = static_cast<int>(verbindung);
  sockaddr_in peer{}, selbst{};
  socklen_t lp = sizeof peer, ls = sizeof selbst;
  if (::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &lp) != 0 ||
      ::getsockname(c, reinterpret_cast<sockaddr*>(&selbst), &ls) != 0 || peer.sin_family != AF_INET)
    return false;
  std::ifstream f("/proc/net/tcp");
  std::stringstream inhalt;
  inhalt << f.rdbuf();
  // The kernel prints the address word as it lies in memory, the port in host order.
  auto text = [](const sockaddr_in& a) {
    char b[32];
    std::snprintf(b, sizeof b, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return std::string(b);
  };
  auto uid = detail::tcp_eigentuemer(inhalt.str(), text(peer), text(selbst));
  return uid && *uid == ::geteuid();
}

}  // namespace tarnello::sys
