// Hostile WWW-Authenticate values from a camera: choosing the challenge and
// answering it must never crash, whatever the parameters hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/rtsp_anmeldung.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  std::string kopf(reinterpret_cast<const char*>(daten), groesse);
  auto werte = tarnello::www_authenticate_werte(kopf);
  // the input also counts as a list of raw values, one per line
  std::vector<std::string> zeilen;
  std::size_t a = 0;
  while (a <= kopf.size()) {
    std::size_t e = kopf.find('\n', a);
    if (e == std::string::npos) e = kopf.size();
    zeilen.push_back(kopf.substr(a, e - a));
    a = e + 1;
  }
  for (const auto* liste : {&werte, &zeilen}) {
    auto h = tarnello::lies_herausforderung(*liste);
    if (!h) continue;
    if (h->verfahren != "digest" && h->verfahren != "basic") __builtin_trap();
    tarnello::detail::Anmeldung an(*h, "nutzer\"\\", "pass", [](std::size_t n) {
      return tarnello::Bytes(n, 7);
    });
    std::string z = an.kopfzeile("DESCRIBE", "rtsp://kamera/s");
    if (z.empty()) __builtin_trap();
  }
  return 0;
}
