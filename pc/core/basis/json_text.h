#pragma once
// Parsing JSON from outside: never throws, bounded nesting, strict UTF-8.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnello {

inline constexpr int JSON_TIEFE_MAX = 64;

// Absent for anything that is not one complete JSON text within the depth.
std::optional<nlohmann::json> json_lies(std::string_view text, int tiefe_max = JSON_TIEFE_MAX);

// Whole-number checks that refuse booleans and fractions (12.0 counts as a
// fraction here: JSON files written by people keep their integers integral).
bool ist_ganzzahl(const nlohmann::json& j);
// The value as a 64-bit integer when it is one and fits.
std::optional<long long> ganzzahl(const nlohmann::json& j);

}  // namespace tarnello
