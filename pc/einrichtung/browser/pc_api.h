#pragma once
// The setup server's PC setup (POST /api/pc): it checks the browser's body,
// takes the camera of a camera check (its session), and runs the same PC
// setup as the command line, with a fresh PIN that is shown once.
#include <cstddef>
#include <functional>

#include <nlohmann/json.hpp>

#include "einrichtung/browser/api_platzierung.h"
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"

namespace tarnello {

inline constexpr long long PC_RANG_MIN = 1;
inline constexpr long long PC_RANG_MAX = 99;
inline constexpr std::size_t PARTNER_MAX = 64;
inline constexpr std::size_t PANEL_MAX = 64;  // characters (code points)

// POST /api/pc: {ok, konfig, pin, schluesseldatei and schluesseldatei_inhalt
// (only when a new key file was written), klient: {laeuft, grund (when
// not)}}: the desktop client is started (a running one ended first) on what
// was written. The body's optional `gruppenschluessel` is the content of
// another PC's key file, to join its group. Without a checked camera a PC
// that is set up is changed with its stored camera: its password and PIN
// stay, and the answer has no `pin` (unless none was stored). Throws
// FehlerAntwort (400 input, 409 keine_kamera, 502 the setup failed, with
// `pin` when the new PIN is in force all the same); the camera session
// stays after a failure.
nlohmann::ordered_json pc_einrichten(Einrichtung& e, const nlohmann::json& koerper);

// POST /api/test: the running client's test show of its camera on this PC
// for TEST_DAUER_S; {gezeigt, dauer_s} or {gezeigt: false, grund}. 409
// nicht_eingerichtet without a configuration or a group key.
nlohmann::ordered_json pc_testen(Einrichtung& e, const nlohmann::json& koerper);

namespace detail {

using PcEinrichter = std::function<Konfig(const PcArgs&, PcUmgebung)>;
// pc_einrichten with the setup itself passed in (richte_pc_ein in the
// program), so a test can make it fail in a chosen way.
nlohmann::ordered_json pc_einrichten(Einrichtung& e, const nlohmann::json& koerper,
                                     const PcEinrichter& einrichten);

}  // namespace detail

}  // namespace tarnello
