#pragma once
// The IPv4 addresses of this machine's network interfaces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnello::sys {

struct LokaleAdresse {
  std::string schnittstelle;  // the interface's name as the system shows it
  std::uint32_t adresse = 0;  // host order
  int praefix = 0;            // 0..32
};

// Every IPv4 address of every interface, loopback included, in
// the order the system lists them. Absent when the system cannot list them.
std::optional<std::vector<LokaleAdresse>> lokale_adressen();

}  // namespace tarnello::sys
