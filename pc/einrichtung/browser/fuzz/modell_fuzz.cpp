// A TV device's own words about itself (ro.product.manufacturer and
// ro.product.model) on their way to the page: whatever the device sends,
// what comes out is strict UTF-8 of at most MODELL_MAX_ZEICHEN characters,
// without controls, format characters or blanks at its ends.
//
// Input: the maker up to the first line break, the model after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/basis/utf8.h"
#include "einrichtung/browser/tv_suche.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace tarnello;
  const std::string_view alles(reinterpret_cast<const char*>(daten), groesse);
  const std::size_t n = alles.find('\n');
  const std::string_view hersteller = alles.substr(0, n);
  const std::string_view modell = n == std::string_view::npos ? std::string_view() : alles.substr(n + 1);
  const auto text = geraete_modell(hersteller, modell);
  if (!text) return 0;
  const auto zeichen = utf8::dekodiere(*text);
  if (!zeichen || zeichen->empty() || zeichen->size() > MODELL_MAX_ZEICHEN) std::abort();
  if (zeichen->front() == U' ' || zeichen->back() == U' ') std::abort();
  for (const char32_t c : *zeichen)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || utf8::ist_formatzeichen(c)) std::abort();
  return 0;
}
