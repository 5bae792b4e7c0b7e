// A camera address as a camera or a user wrote it: splitting it must hold up
// on any bytes, give a port within 0..65535 and a lower-case host, and
// percent-decoding must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/basis/utf8.h"
#include "core/kamera/adresse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  if (auto a = tarnello::zerlege_adresse(text)) {
    if (a->port && (*a->port < 0 || *a->port > 65535)) __builtin_trap();
    for (char c : a->host)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (a->host.size() > text.size() || a->pfad.size() > text.size()) __builtin_trap();
    if (!tarnello::utf8::gueltig(tarnello::prozent_dekodiert(a->benutzer_roh))) __builtin_trap();
  }
  if (!tarnello::utf8::gueltig(tarnello::prozent_dekodiert(text))) __builtin_trap();
  return 0;
}
