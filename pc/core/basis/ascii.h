#pragma once
// ASCII case rules for protocol text (header names, schemes, host names, hex):
// only A to Z change, whatever the locale says.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnello::ascii {

constexpr char klein(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string klein(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = klein(c);
  return r;
}

constexpr bool gleich_ohne_fall(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (klein(a[i]) != klein(b[i])) return false;
  return true;
}

}  // namespace tarnello::ascii
