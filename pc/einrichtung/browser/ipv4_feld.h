#pragma once
// An IPv4 address in a field of an API request body or path.
#include <nlohmann/json.hpp>

namespace tarnello {

// True only for a JSON string that the one IPv4 rule (basis/ipv4.h) reads:
// four numbers 0..255, none with a leading zero (a lone 0 is fine).
bool ist_ipv4(const nlohmann::json& wert);

}  // namespace tarnello
