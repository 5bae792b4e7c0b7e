#pragma once
// The computer's own IPv4 addresses: where the camera search sends its
// probes and which networks the TV device scan looks at.
#include <string>
#include <string_view>
#include <vector>

namespace tarnello {

inline constexpr double IP_PROGRAMM_FRIST_S = 3;

// Own IPv4 addresses in the order found, each once, without loopback
// ("127."), link-local ("169.254.") and "0." addresses. Sources, each of
// whose failure is ignored: the host name's address lookup, then (Linux)
// `ip -4 -o addr`. Never fails.
std::vector<std::string> lokale_ipv4();

namespace detail {
// Every dotted IPv4 address that follows "inet " in the output of `ip -4 -o addr`.
std::vector<std::string> ipv4_aus_ip_ausgabe(std::string_view ausgabe);
// Keeps the usable addresses of `kandidaten` (order kept, each once).
std::vector<std::string> nur_eigene_ipv4(const std::vector<std::string>& kandidaten);
}  // namespace detail

}  // namespace tarnello
