#include "core/basis/prozent.h"

#include "core/basis/ascii.h"
#include "core/basis/utf8.h"

namespace tarnello {

std::string prozent_dekodiert(std::string_view s) {
  auto wert = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii::klein(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && wert(s[i + 1]) >= 0 && wert(s[i + 2]) >= 0) {
      r += static_cast<char>(wert(s[i + 1]) * 16 + wert(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return utf8::repariere(r);
}

}  // namespace tarnello
