// A stream address as a camera or a user wrote it: detecting and cutting off
// credential-like query parameters must hold up on any bytes, and cutting
// off keeps every byte of every non-empty parameter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kamera/zugangsparameter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  namespace zp = tarnello::zugangsparameter;
  const bool drin = zp::in_query(text);
  (void)zp::in_adresse(text);
  auto t = zp::trenne(text);
  if (drin != !t.geheim.empty()) __builtin_trap();
  if (zp::in_query(t.offen)) __builtin_trap();
  if (t.offen.size() + t.geheim.size() > text.size()) __builtin_trap();
  (void)zp::werte(text);
  return 0;
}
