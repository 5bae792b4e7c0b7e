// Device names, PINs and PIN hash texts arrive from forms, pairing payloads,
// status pages and the key ring: their checks must hold on any bytes.
// pruefe_pin is left out: each derivation costs 100 000 rounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/konfig/geraeteregeln.h"
#include "core/basis/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace tarnello;
  const std::string_view s(reinterpret_cast<const char*>(daten), groesse);

  const auto cps = utf8::dekodiere(s);
  if (utf8::gueltig(s) != cps.has_value()) std::abort();
  if (cps && utf8::kodiere(*cps) != s) std::abort();  // strict decoding round-trips
  if (!utf8::gueltig(utf8::repariere(s))) std::abort();

  const bool name = name_gueltig(s);
  if (name && (!cps || cps->size() > NAME_MAX)) std::abort();

  if (pin_gueltig(s) && s.size() != 6) std::abort();

  if (hash_gueltig(s)) {
    // a text that passes the form check has exactly the form hash_pin writes
    if (s.size() != KENNUNG.size() + 1 + 6 + 1 + 2 * SALZ_LAENGE + 1 + 2 * HASH_LAENGE) std::abort();
    if (s.substr(0, KENNUNG.size() + 1) != "pbkdf2-sha256$") std::abort();
  }
  return 0;
}
