#pragma once
// The setup server's PC setup (POST /api/pc): it checks the browser's body,
// takes the camera of a camera check (its session), and runs the same PC
// setup as the command line, with a fresh PIN that is shown once. Also the
// check of a placement object from the browser, which the TV device
// installation shares.
#include <cstddef>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/konfig/platzierung.h"
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"

namespace tarnello {

inline constexpr long long PC_RANG_MIN = 1;
inline constexpr long long PC_RANG_MAX = 99;
inline constexpr std::size_t PARTNER_MAX = 64;
inline constexpr std::size_t PANEL_MAX = 64;  // characters (code points)

// The valid given fields of a placement object, in the order ecke,
// groesse_prozent, nachlauf_s, mindestens_s, hoechstens_s; other fields are
// dropped, missing or null ones are not set; missing or null as a whole: an
// empty object. Throws FehlerAntwort 400 naming the first field that breaks
// its rule.
nlohmann::ordered_json pruefe_api_platzierung(const nlohmann::json& roh);
// The values of a map that pruefe_api_platzierung gave.
Platzierungsangabe als_platzierungsangabe(const nlohmann::ordered_json& geprueft);

// POST /api/pc: {ok, konfig, pin, schluesseldatei (only when a new key file
// was written)}. Throws FehlerAntwort (400 input, 409 keine_kamera, 502 the
// setup failed, with `pin` when the new PIN is in force all the same); the
// camera session stays after a failure.
nlohmann::ordered_json pc_einrichten(Einrichtung& e, const nlohmann::json& koerper);

namespace detail {

using PcEinrichter = std::function<Konfig(const PcArgs&, PcUmgebung)>;
// pc_einrichten with the setup itself passed in (richte_pc_ein in the
// program), so a test can make it fail in a chosen way.
nlohmann::ordered_json pc_einrichten(Einrichtung& e, const nlohmann::json& koerper,
                                     const PcEinrichter& einrichten);

}  // namespace detail

}  // namespace tarnello
