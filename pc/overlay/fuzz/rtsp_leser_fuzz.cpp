// Hostile bytes from either side of the relay: the message reader must end
// or fail cleanly with bounded memory, and the rewriting of what it returns
// must hold up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/rtsp_adresse.h"
#include "overlay/rtsp_leser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse < 1) return 0;
  // the first byte picks the receive size, so every cut of the stream is tried
  std::size_t stueck = 1 + daten[0] % 97;
  std::string rest(reinterpret_cast<const char*>(daten) + 1, groesse - 1);
  std::size_t pos = 0;
  tarnello::detail::Leser leser([&](char* p, std::size_t n) -> long {
    std::size_t k = std::min({n, stueck, rest.size() - pos});
    std::copy_n(rest.data() + pos, k, p);
    pos += k;
    return static_cast<long>(k);
  });
  // with a stream whose query credentials only the camera sees
  tarnello::Umschreiber u("rtsp://Kamera:554", "kamera", 554, 8554, "rtsp", "/s?ch=1",
                          "/s?user=a&ch=1&password=b");
  while (auto n = leser.naechste()) {
    if (n->rahmen) {
      if (n->rahmen->size() < 4 || (*n->rahmen)[0] != '$') __builtin_trap();
      continue;
    }
    if (n->kopf.size() > tarnello::KOPF_MAX || n->rumpf.size() > tarnello::RUMPF_MAX)
      __builtin_trap();
    (void)tarnello::detail::lies_cseq(n->kopf);
    (void)tarnello::detail::lies_status(n->kopf);
    std::string kamera = u.zur_kamera(n->kopf);
    (void)u.fuer_log(tarnello::detail::erste_zeile(kamera));
    std::string kopf = n->kopf, rumpf = n->rumpf;
    u.nach_lokal(kopf, rumpf);
  }
  return 0;
}
