/*
 * Turns JSON text into a tree, folding every parse failure into an absent result, and reads
 * integers out of such trees without letting them wrap.
 */
#include "core/basis/json_text.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tarnello {

std::optional<nlohmann::json> json_lies(std::string_view text, int tiefe_max) {
  struct ZuTief {};
  try {
    // The parser itself is iterative; the callback bounds what reaches the
    // (recursive) users of the tree.
    auto pruefe = [tiefe_max](int tiefe, nlohmann::json::parse_event_t ev, nlohmann::json&) {
      // The outermost container arrives with depth 0, so a limit of 64 admits 64 nested levels and
      // throws at the 65th.
      if ((ev == nlohmann::json::parse_event_t::object_start ||
           ev == nlohmann::json::parse_event_t::array_start) &&
          tiefe >= tiefe_max)
        throw ZuTief{};
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), pruefe, true, false);
  } catch (...) {
    return std::nullopt;
  }
}

bool ist_ganzzahl(const nlohmann::json& j) {
  return j.is_number_integer() || j.is_number_unsigned();
}

std::optional<long long> ganzzahl(const nlohmann::json& j) {
  // Unsigned goes first because is_number_integer() is true for it as well: 9223372036854775808
  // would otherwise wrap to a negative number instead of coming back absent.
  if (j.is_number_unsigned()) {
    auto u = j.get<nlohmann::json::number_unsigned_t>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (j.is_number_integer()) return j.get<nlohmann::json::number_integer_t>();
  return std::nullopt;
}

}  // namespace tarnello
