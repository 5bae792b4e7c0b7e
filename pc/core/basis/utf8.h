#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <optional>
#include <string>
#include <string_view>

namespace tarnello::utf8 {

// The code points of s, or absent when s is not strict UTF-8.
std::optional<std::u32string> dekodiere(std::string_view s);
bool gueltig(std::string_view s);
// A code point without a UTF-8 form (surrogate, above U+10FFFF) is written as U+FFFD.
void haenge_an(std::string& ziel, char32_t cp);
std::string kodiere(std::u32string_view cps);
// The first n code points of s; invalid bytes are replaced by U+FFFD first.
std::string kuerze(std::string_view s, std::size_t n);
// s with every invalid sequence replaced by U+FFFD.
std::string repariere(std::string_view s);

// Whether c is a format character (general category Cf): invisible marks
// such as U+200B, U+FEFF and the direction controls U+202A..U+202E and
// U+2066..U+2069, with which a name from outside can hide text or turn the
// text after it around.
bool ist_formatzeichen(char32_t c);
// s repaired, without its format characters: for names that come from outside.
std::string ohne_formatzeichen(std::string_view s);

}  // namespace tarnello::utf8
