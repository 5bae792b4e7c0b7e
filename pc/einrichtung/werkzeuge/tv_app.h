#pragma once
// What the setup program sends to the TV app on a stick and what it relies on
// in return: the package id, the overlay right, the broadcast that hands over
// the one-time code, and the paired line of the stick's status page.
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

// Android package id of the TV app.
inline constexpr std::string_view PAKET = "orvendel.tarnello";
// The app's broadcast receiver for the one-time code and its action.
inline constexpr std::string_view KOPPEL_EMPFAENGER = "orvendel.tarnello/.KoppelnEmpfaenger";
inline constexpr std::string_view KOPPEL_AKTION = "orvendel.tarnello.KOPPELN";
// Lets the broadcast reach an app that was never started.
inline constexpr std::string_view KOPPEL_FLAGGE = "0x20";
// The stick's device HTTP port (POST /koppeln, GET /status).
inline constexpr int HTTP_PORT = 8765;

// ADB shell command that grants the app the right to draw over other apps.
std::string erlaubnis_befehl();
// ADB shell command that hands the app the one-time code (32 hex characters).
std::string koppel_befehl(std::string_view code);

// How the app answered the code broadcast.
enum class Broadcast {
  angenommen,           // "broadcast completed" and the first result= is 1
  abgelehnt,            // completed, but no result or another one
  nicht_abgeschlossen,  // the output lacks "broadcast completed"
};
Broadcast broadcast_ergebnis(std::string_view ausgabe);

// True when the status text contains "Gekoppelt: ja" (any letter case).
bool meldet_gekoppelt(std::string_view status_text);
// The name of the "Name: {name}" line of the status text, or absent.
std::optional<std::string> status_name(std::string_view status_text);
// The device name in a status text: a PC line "Geraet: {id} ({name}), Rang
// {n}" first, then a "Name: {name}" line; the first that passes the name rule.
std::optional<std::string> name_aus_status(std::string_view status_text);

}  // namespace tarnello
