#pragma once
// Text placed into HTML (element content or a quoted attribute value).
#include <string>
#include <string_view>

namespace tarnello {

inline std::string html_maskiert(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#x27;"; break;
      default: r += c;
    }
  }
  return r;
}

}  // namespace tarnello
