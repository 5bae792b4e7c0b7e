/*
 * Takes the given PIN or draws one, checks both alike, and stores the hash through setze or the
 * system key ring.
 */
#include "einrichtung/werkzeuge/neue_pin.h"

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/werkzeuge/koppeln.h"

namespace tarnello {

std::string setze_neue_pin(const std::optional<std::string>& pin, const GeheimnisSetzer& setze) {
  std::string p = pin ? *pin : neue_pin();
  if (!pin_gueltig(p)) throw EinrichtungsFehler("Die PIN muss aus genau 6 Ziffern bestehen");
  // Hashed outside the try block, so a failure here is not reported as a key ring problem.
  const std::string hash = hash_pin(p);
  try {
    if (setze)
      setze(std::string(PIN_EINTRAG), hash);
    else
      setze_geheimnis(std::string(PIN_EINTRAG), hash);
  } catch (const std::exception& e) {
    throw EinrichtungsFehler("Schluesselbund nicht verfuegbar (" + art(e) +
                             "); die PIN wurde nicht geaendert");
  }
  return p;
}

}  // namespace tarnello
