#include "core/basis/utf8.h"

namespace tarnello::utf8 {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes
// there are not a strict UTF-8 sequence.
std::size_t eins(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2; cp = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char f = b(i + k);
    if ((f & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (f & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::optional<std::u32string> dekodiere(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = eins(s, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool gueltig(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = eins(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void haenge_an(std::string& z, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; writing their
  // bit pattern would produce text that no strict decoder accepts.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    z.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    z.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    z.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    z.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    z.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    z.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    z.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    z.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    z.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    z.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string kodiere(std::u32string_view cps) {
  std::string s;
  for (char32_t c : cps) haenge_an(s, c);
  return s;
}

std::string repariere(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = eins(s, i, cp);
    if (n == 0) {
      haenge_an(out, 0xFFFD);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string kuerze(std::string_view s, std::size_t n) {
  std::string r = repariere(s);
  std::size_t i = 0, zahl = 0;
  while (i < r.size() && zahl < n) {
    char32_t cp;
    i += eins(r, i, cp);
    ++zahl;
  }
  r.resize(i);
  return r;
}

bool ist_formatzeichen(char32_t c) {
  // General category Cf as of Unicode 15.
  struct Bereich {
    char32_t von, bis;
  };
  static constexpr Bereich CF[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Bereich& b : CF)
    if (c >= b.von && c <= b.bis) return true;
  return false;
}

std::string ohne_formatzeichen(std::string_view s) {
  const std::string r = repariere(s);
  std::string out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size();) {
    char32_t cp = 0;
    const std::size_t n = eins(r, i, cp);
    if (!ist_formatzeichen(cp)) out.append(r, i, n);
    i += n;
  }
  return out;
}

}  // namespace tarnello::utf8
