// Arbitrary bytes through the whole loading path of konfig.json. A file
// either fails with KonfigFehler or loads; what loads must survive writing
// and reading again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/konfig/konfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t laenge) {
  std::string_view text(reinterpret_cast<const char*>(daten), laenge);
  tarnello::Konfig k;
  try {
    k = tarnello::detail::lade_text(text);
  } catch (const tarnello::KonfigFehler&) {
    return 0;
  }
  if (!(tarnello::detail::lade_text(k.als_text()) == k)) std::abort();
  return 0;
}
