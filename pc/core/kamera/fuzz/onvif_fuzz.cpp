// Every parser of camera answers, the topic lookup and the profile file
// check on the same bytes. Parsers must never crash or throw; the profile
// check may only fail with its own error kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kamera/bewegung.h"
#include "core/kamera/onvif.h"
#include "core/kamera/profil.h"

using namespace tarnello;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string text(reinterpret_cast<const char*>(daten), n);
  const std::string_view x = text;

  detail::feld(x, "Uri");
  detail::feld_endet(x, "Address");
  detail::parse_geraeteinfo(x);
  detail::parse_dienste(x, Dienste{"http://m", "http://e"});
  for (const auto& p : detail::parse_profile(x))
    if (p.breite < 0 || p.hoehe < 0) __builtin_trap();
  detail::parse_uri(x);
  detail::parse_zeiten(x);
  auto ereignisse = detail::parse_ereignisse(x);
  detail::ist_anmeldefehler(x);
  detail::ist_abofehler(x);
  detail::xml_text(x);

  Profil generisch;
  generisch.themen = {{"motion", "bewegung"}, {"people", "person"}, {"tamper", std::nullopt}};
  Bewegungslage lage(generisch);
  lage.verarbeite(ereignisse, 1);
  lage.bewegung(40);
  generisch.anlass(x);

  try {
    Profil p = detail::profil_aus_text(text);
    p.anlass(x);
  } catch (const ProfilFehler&) {
  }
  return 0;
}
