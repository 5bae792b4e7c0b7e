// Hostile still pictures from a camera: the decoder must give a picture of
// exactly the asked size or nothing, with bounded memory, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "overlay/jpeg_bild.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse < 2) return 0;
  // the first two bytes pick the video area, small enough to keep runs fast
  const int breite = 1 + daten[0] % 97;
  const int hoehe = 1 + daten[1] % 61;
  const std::string_view jpeg(reinterpret_cast<const char*>(daten) + 2, groesse - 2);
  const auto bild = tarnello::jpeg_als_rgb(jpeg, breite, hoehe);
  if (bild && bild->size() != static_cast<std::size_t>(breite) * hoehe * 3) std::abort();
  return 0;
}
