// The ProbeMatch parser and the merging of its finds on the bytes of one
// datagram. Neither may crash or throw, and every value stays within its
// bounds whatever the answer holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/basis/utf8.h"
#include "core/kamera/suche.h"

using namespace tarnello;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  // The seeds answer this Probe, so the fuzzer starts past the RelatesTo check.
  const detail::Empfang empfang{"169.254.1.2", {"uuid:0f1e2d3c-0000-4000-8000-000000000002"}, {{0xA9FE0101u, 16}, {0x0A000001u, 8}}};
  detail::Fundkarte karte;
  for (auto& f : detail::parse_antwort(text, empfang)) {
    if (f.ip.empty() || (f.xaddrs.empty() && f.scopes.empty())) __builtin_trap();
    for (const auto* wert : {&f.name, &f.hardware}) {
      const auto& w = *wert;
      if (w && (w->empty() || !utf8::gueltig(*w) || utf8::dekodiere(*w)->size() > detail::MAX_FELD))
        __builtin_trap();
    }
    karte.fuege_ein(std::move(f));
  }
  if (karte.funde().size() > detail::MAX_FUNDE) __builtin_trap();
  detail::scope_wert(text, "name");
  return 0;
}
