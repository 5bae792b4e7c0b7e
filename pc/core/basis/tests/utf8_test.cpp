#include "core/basis/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

using namespace std::string_literals;

TEST(Utf8, GueltigeGrenzfaelle) {
  struct Fall {
    std::string text;
    std::u32string cps;
  };
  const std::vector<Fall> faelle = {
      {"", U""},
      {"\0"s, std::u32string(1, U'\0')},
      {"\x7F", U"\x7F"},
      {"\xC2\x80", U"\x80"},
      {"\xDF\xBF", U"\x7FF"},
      {"\xE0\xA0\x80", U"\x800"},
      {"\xED\x9F\xBF", U"\xD7FF"},
      {"\xEE\x80\x80", U"\xE000"},
      {"\xEF\xBF\xBF", U"\xFFFF"},
      {"\xF0\x90\x80\x80", U"\x10000"},
      {"\xF4\x8F\xBF\xBF", U"\x10FFFF"},
      {"K\xC3\xBC" "che \xF0\x9F\x98\x80", U"K\xFC" "che \x1F600"},
  };
  for (const auto& f : faelle) {
    auto cps = utf8::dekodiere(f.text);
    ASSERT_TRUE(cps) << f.text;
    EXPECT_EQ(*cps, f.cps);
    EXPECT_TRUE(utf8::gueltig(f.text));
    EXPECT_EQ(utf8::kodiere(f.cps), f.text);
    EXPECT_EQ(utf8::repariere(f.text), f.text);
  }
}

TEST(Utf8, StrengAbgelehnt) {
  const std::vector<std::string> faelle = {
      "\x80",                  // lone continuation byte
      "a\xBF",
      "\xC0\x80",              // overlong NUL
      "\xC1\xBF",              // overlong U+007F
      "\xE0\x80\xAF",          // overlong '/'
      "\xE0\x9F\xBF",          // overlong U+07FF
      "\xF0\x80\x80\xAF",      // overlong '/'
      "\xF0\x8F\xBF\xBF",      // overlong U+FFFF
      "\xED\xA0\x80",          // U+D800
      "\xED\xBF\xBF",          // U+DFFF
      "\xED\xA0\xBD\xED\xB8\x80",  // surrogate pair as CESU-8
      "\xF4\x90\x80\x80",      // U+110000
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFE", "\xFF",
      "\xC3",                  // cut at the end
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3x",                 // continuation missing
      "\xE2\x28\xA1",
  };
  for (const auto& f : faelle) {
    EXPECT_FALSE(utf8::dekodiere(f)) << testing::PrintToString(f);
    EXPECT_FALSE(utf8::gueltig(f)) << testing::PrintToString(f);
    EXPECT_FALSE(utf8::dekodiere("ok" + f + "ok"));
    const std::string r = utf8::repariere(f);
    EXPECT_TRUE(utf8::gueltig(r));
    EXPECT_NE(r.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(Utf8, ReparaturErsetztNurDieDefekteStelle) {
  EXPECT_EQ(utf8::repariere("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::repariere("\xC3\xA4\xC3"), "\xC3\xA4\xEF\xBF\xBD");
  EXPECT_EQ(utf8::repariere("\xE2\x82" "x"), "\xEF\xBF\xBD\xEF\xBF\xBD" "x");
}

TEST(Utf8, KodiereSchreibtNieUngueltigesUtf8) {
  // Code points that have no UTF-8 form become the replacement character,
  // so what kodiere writes always decodes again.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0x7FFFFFFF},
                      char32_t{0xFFFFFFFF}}) {
    std::string s = utf8::kodiere(std::u32string(1, cp));
    EXPECT_EQ(s, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned long>(cp);
    std::string t;
    utf8::haenge_an(t, cp);
    EXPECT_EQ(t, "\xEF\xBF\xBD");
  }
}

TEST(Utf8, KuerzeZaehltCodepunkte) {
  struct Fall {
    std::string text;
    std::size_t n;
    std::string erwartet;
  };
  const std::vector<Fall> faelle = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", 1, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {"a\xFF" "bc", 2, "a\xEF\xBF\xBD"},   // an invalid byte counts as one replacement
      {"ab\xE2\x82", 3, "ab\xEF\xBF\xBD"},  // a cut sequence is never passed on half
  };
  for (const auto& f : faelle) {
    std::string k = utf8::kuerze(f.text, f.n);
    EXPECT_EQ(k, f.erwartet) << testing::PrintToString(f.text) << " " << f.n;
    EXPECT_TRUE(utf8::gueltig(k));
  }
}

TEST(Utf8, FormatzeichenFallenWeg) {
  struct Fall {
    std::string rein, raus;
  };
  const Fall faelle[] = {
      {"Hof Tor", "Hof Tor"},
      {"Hof\xE2\x80\xAE" "roT", "HofroT"},                               // U+202E right-to-left override
      {"\xE2\x81\xA6" "Garten\xE2\x81\xA9", "Garten"},                   // U+2066 ... U+2069 isolate
      {"Ga\xE2\x80\x8Brage", "Garage"},                                  // U+200B zero width space
      {"\xEF\xBB\xBF" "Einfahrt", "Einfahrt"},                           // U+FEFF byte order mark
      {"a\xC2\xAD" "b\xE2\x80\x8E" "c\xF3\xA0\x80\x81", "abc"},          // U+00AD, U+200E, U+E0001
      {"K\xC3\xBC" "che \xF0\x9F\x93\xB7", "K\xC3\xBC" "che \xF0\x9F\x93\xB7"},  // letters and symbols stay
      {"\xE2\x80\xA9\xEF\xBF\xBC", "\xE2\x80\xA9\xEF\xBF\xBC"},           // U+2029, U+FFFC are no Cf
      {"x\xFF" "y", "x\xEF\xBF\xBD" "y"},                                // repaired first
      {"\xE2\x80\xAE", ""},
  };
  for (const auto& f : faelle) EXPECT_EQ(utf8::ohne_formatzeichen(f.rein), f.raus) << f.rein;
  for (char32_t c : {U'\u202E', U'\u2066', U'\u200B', U'\uFEFF', U'\u061C', U'\U000E007F'})
    EXPECT_TRUE(utf8::ist_formatzeichen(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u00A0', U'\u2028', U'\u2070', U'\uFFFC', U'\U000E0080'})
    EXPECT_FALSE(utf8::ist_formatzeichen(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace tarnello
