#pragma once
// Secrets live in the system key ring (Secret Service) under DIENST, or in a
// process-wide in-memory store that tests and the setup server install.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/basis/fehler.h"

namespace tarnello {

// The names of the key ring entries, the same for both programs: the group
// key, the PIN hash, and one password per camera.
inline constexpr std::string_view GRUPPE_EINTRAG = "gruppe";
inline constexpr std::string_view PIN_EINTRAG = "pin_hash";
inline std::string kamera_eintrag(std::string_view kamera_id) { return "kamera:" + std::string(kamera_id); }

// The key ring is missing, locked, refused access or did not answer in time.
TARNELLO_FEHLERART(GeheimnisFehler, Fehler);
// The key ring is locked (a log-in that did not unlock it): the entry may be
// there, but it can be read only once the user unlocks the key ring.
TARNELLO_FEHLERART(SchluesselbundGesperrt, GeheimnisFehler);
// What the user does about a locked key ring; part of its message.
inline constexpr std::string_view ENTSPERR_HINWEIS =
    "bitte den Schluesselbund entsperren (z. B. in der Passwortverwaltung oder durch erneutes Anmelden) "
    "und es noch einmal versuchen";

void setze_geheimnis(const std::string& name, const std::string& wert);
// Absent when there is no such entry; a locked key ring throws
// SchluesselbundGesperrt instead, never answers "absent".
std::optional<std::string> hole_geheimnis(const std::string& name);
// Removes the entry; no entry is no failure.
void loesche_geheimnis(const std::string& name);
// Installs (or, with absent, removes) the in-memory store. Call before other
// threads run.
void nutze_geheimnis_speicher(std::optional<std::map<std::string, std::string>> speicher);
// The entry kamera_eintrag(kamera_id), or "" when there is none.
std::string passwort_fuer(const std::string& kamera_id);

namespace detail {
// How long one key ring call may take before it is cancelled (seconds).
inline constexpr double GEHEIMNIS_ZEITLIMIT_S = 5.0;
// Changes that limit for this process (tests of a frozen service); returns
// the old one.
double setze_geheimnis_zeitlimit(double sekunden);
}  // namespace detail

}  // namespace tarnello
