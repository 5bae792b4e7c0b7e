// Arbitrary bytes as one camera profile file, and arbitrary topics through
// the loaded profile. A file either fails with ProfilFehler or loads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/kamera/profil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t laenge) {
  const std::string text(reinterpret_cast<const char*>(daten), laenge);
  try {
    tarnello::Profil p = tarnello::detail::profil_aus_text(text);
    (void)p.anlass(text);
    (void)p.anlass(" tns1:RuleEngine/CellMotionDetector/Motion ");
  } catch (const tarnello::ProfilFehler&) {
  }
  return 0;
}
