#pragma once
// Line scanning over RTSP head text, shared by the message reader and the
// address rewriting: linear, case-insensitive on header names, no allocation.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/basis/ascii.h"

namespace tarnello::rtsp_kopf {

inline bool ziffer(char c) { return c >= '0' && c <= '9'; }

inline bool beginnt_ohne_fall(std::string_view text, std::size_t pos, std::string_view klein_muster) {
  if (pos > text.size() || text.size() - pos < klein_muster.size()) return false;
  for (std::size_t i = 0; i < klein_muster.size(); ++i)
    if (ascii::klein(text[pos + i]) != klein_muster[i]) return false;
  return true;
}

// Calls f(anfang, ende) for each line; ende is the position of its '\n' or the text's end.
template <class F>
void je_zeile(std::string_view text, F f) {
  std::size_t anfang = 0;
  while (anfang < text.size()) {
    std::size_t ende = text.find('\n', anfang);
    if (ende == std::string_view::npos) ende = text.size();
    f(anfang, ende);
    anfang = ende + 1;
  }
}

// Position of the digits after "name:" and optional spaces or tabs on a line
// starting at anfang, with their length; absent when the line is no such header.
inline std::optional<std::pair<std::size_t, std::size_t>> ziffern_nach(std::string_view text,
                                                                std::size_t anfang,
                                                                std::string_view klein_name) {
  if (!beginnt_ohne_fall(text, anfang, klein_name)) return std::nullopt;
  std::size_t i = anfang + klein_name.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::size_t z = i;
  while (z < text.size() && ziffer(text[z])) ++z;
  if (z == i) return std::nullopt;
  return std::make_pair(i, z - i);
}

}  // namespace tarnello::rtsp_kopf
