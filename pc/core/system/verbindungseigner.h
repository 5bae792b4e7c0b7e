#pragma once
// Who is at the other end of a loopback connection: the relay accepts only
// clients that run under the same user as itself.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnello::sys {

// True when the peer of the accepted TCP connection `verbindung` (a socket
// descriptor or handle) belongs to this process's effective user; false when
// that cannot be told.
bool vom_selben_nutzer(std::intptr_t verbindung);

namespace detail {

// The user id that owns the TCP connection from `client` to `server`, read
// from the text of /proc/net/tcp; both as the kernel writes them there
// ("0100007F:1F90" on x86); absent when there is no such line.
std::optional<unsigned> tcp_eigentuemer(std::string_view proc_net_tcp, std::string_view client,
                                        std::string_view server);

}  // namespace detail

}  // namespace tarnello::sys
