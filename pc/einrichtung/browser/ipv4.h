#pragma once
// The IPv4 text rule of the setup API's fields and paths.
#include <nlohmann/json.hpp>

namespace tarnello {

// True only for dotted-decimal IPv4 text: four numbers 0..255, none with a
// leading zero (a lone 0 is fine).
bool ist_ipv4(const nlohmann::json& wert);

}  // namespace tarnello
