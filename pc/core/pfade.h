#pragma once
// Where the program runs from (installed package or development tree), its
// data root and version, and the child environment step.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

inline constexpr std::string_view UNBEKANNT = "unbekannt";

bool gebuendelt();
std::filesystem::path wurzel();
std::string version();

// First step of both programs: hand child processes the library search path
// the user started with (see the package launcher). Acts only on Linux and
// only in an installed package.
void bereite_kindumgebung_vor();

}  // namespace tarnello
