// What a stick answers from outside: the output of the code broadcast and
// the status text, as the setup reads them and shows their lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "einrichtung/werkzeuge/stick_einrichtung.h"
#include "einrichtung/werkzeuge/tv_app.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t laenge) {
  const std::string_view text(reinterpret_cast<const char*>(daten), laenge);
  (void)tarnello::broadcast_ergebnis(text);
  (void)tarnello::meldet_gekoppelt(text);
  (void)tarnello::status_name(text);
  (void)tarnello::detail::zeile_fuer_anzeige(text);
  return 0;
}
