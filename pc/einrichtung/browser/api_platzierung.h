#pragma once
// The check of a placement object from the browser, shared by the PC setup
// and the TV device installation.
#include <nlohmann/json.hpp>

#include "core/konfig/platzierung.h"
#include "einrichtung/browser/api_fehler.h"

namespace tarnello {

// The valid given fields of a placement object, in the order ecke,
// groesse_prozent, nachlauf_s, mindestens_s, hoechstens_s; other fields are
// dropped, missing or null ones are not set; missing or null as a whole: an
// empty object. Throws FehlerAntwort 400 naming the first field that breaks
// its rule.
nlohmann::ordered_json pruefe_api_platzierung(const nlohmann::json& roh);
// The values of a map that pruefe_api_platzierung gave.
Platzierungsangabe als_platzierungsangabe(const nlohmann::ordered_json& geprueft);

}  // namespace tarnello
