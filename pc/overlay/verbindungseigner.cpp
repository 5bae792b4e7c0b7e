#include "overlay/verbindungseigner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnello {

namespace detail {

std::optional<unsigned> tcp_eigentuemer(std::string_view text, std::string_view lokal,
                                        std::string_view fern) {
  // Lines: "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...".
  std::size_t anfang = 0;
  while (anfang < text.size()) {
    std::size_t ende = text.find('\n', anfang);
    if (ende == std::string_view::npos) ende = text.size();
    std::istringstream zeile{std::string(text.substr(anfang, ende - anfang))};
    anfang = ende + 1;
    std::string sl, l, f, st, txrx, trwhen, retr, uid;
    if (!(zeile >> sl >> l >> f >> st >> txrx >> trwhen >> retr >> uid)) continue;
    if (l != lokal || f != fern) continue;
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return static_cast<unsigned>(std::stoul(uid));
  }
  return std::nullopt;
}

}  // namespace detail

// The relay logs in with the owner's camera password: only a client of the
// same user (our ffmpeg) may use it, not another account on this PC.
bool vom_selben_nutzer(int c) {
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

}  // namespace tarnello
