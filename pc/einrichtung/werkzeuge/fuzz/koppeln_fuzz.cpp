// Pairing envelopes from outside: the raw body as a stick receives it, and the
// same bytes sealed correctly, so that the payload decoder and check see
// hostile content too (a fuzzer cannot forge a GCM tag by itself).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "einrichtung/werkzeuge/koppeln.h"

namespace {

const std::string_view CODE = "00112233445566778899aabbccddeeff";

void oeffne_und_pruefe(const tarnello::Bytes& rumpf) {
  try {
    nlohmann::json d = tarnello::entschluessele(CODE, rumpf);
    tarnello::pruefe_koppeldaten(d);
    tarnello::einstellungen_nach_koppeln(d, std::nullopt);
    tarnello::einstellungen_nach_koppeln(d, tarnello::KoppelEinstellungen{"alt", tarnello::Platzierung{"oben-links", 20, 5, 0, 1}});
  } catch (const tarnello::Fehler&) {
    // refused, as it must be: any other exception escapes and is a finding
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t laenge) {
  const tarnello::Bytes roh(daten, daten + laenge);
  oeffne_und_pruefe(roh);

  static const tarnello::Bytes schluessel = tarnello::detail::schluessel_aus_code(CODE);
  const tarnello::Bytes nonce(tarnello::NONCE_LEN, 7);
  tarnello::Bytes versiegelt = nonce;
  const tarnello::Bytes geheim = tarnello::aes_gcm_verschluessele(
      schluessel, nonce, tarnello::AAD,
      std::string_view(reinterpret_cast<const char*>(daten), laenge));
  versiegelt.insert(versiegelt.end(), geheim.begin(), geheim.end());
  oeffne_und_pruefe(versiegelt);
  return 0;
}
