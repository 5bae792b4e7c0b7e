#pragma once
// Turns this PC into a group member: finds the camera's ONVIF service,
// derives the camera record, chooses the group key and writes konfig.json and
// the three key ring entries (camera password, group key, PIN hash).
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/konfig/konfig.h"
#include "core/basis/krypto.h"
#include "core/kamera/onvif.h"
#include "core/kamera/profil.h"
#include "einrichtung/werkzeuge/einrichtungsfehler.h"

namespace tarnello {

inline constexpr std::array<int, 4> GENERISCHE_PORTS = {2020, 80, 8000, 8080};
inline constexpr std::array<std::string_view, 2> GENERISCHE_PFADE = {"/onvif/device_service",
                                                                    "/onvif/service"};
inline constexpr std::string_view SCHLUESSELDATEI = "gruppe.schluessel";
inline constexpr std::array<std::string_view, 2> ZUGANG_BENUTZER = {"KAMERA_BENUTZER", "TAPO_EMAIL"};
inline constexpr std::array<std::string_view, 2> ZUGANG_PASSWORT = {"KAMERA_PASSWORT", "TAPO_PASSWORD"};
inline constexpr double SUCHE_TIMEOUT_S = 3;

// One place to look for the ONVIF device service: (port, path).
using Kandidat = std::pair<int, std::string>;
using KlientFabrik = std::function<std::unique_ptr<OnvifKlient>(
    const std::string& ip, const std::string& benutzer, const std::string& passwort, int port,
    const std::string& pfad)>;
// Receives one progress line (without line end).
using Ausgabe = std::function<void(const std::string& zeile)>;
// Asks one question and gives the answer (without line end).
using Frage = std::function<std::string(const std::string& frage)>;

// The key ring as the setup uses it; tests put in their own.
struct Schluesselbund {
  std::function<std::optional<std::string>(const std::string& name)> hole;
  std::function<void(const std::string& name, const std::string& wert)> setze;
  std::function<void(const std::string& name)> loesche;
  // The system key ring (or the in-memory store, when one is installed).
  static Schluesselbund system();
};

struct PcArgs {
  std::string kamera_ip;
  std::optional<std::string> kamera_name;  // absent or empty: "Kamera"
  std::string name;
  long long rang = 0;
  std::vector<std::string> partner;
  std::optional<std::string> panel;
  std::optional<std::filesystem::path> zugangsdatei;
  std::optional<std::filesystem::path> gruppe_aus;
  // The key file's content itself, when it comes from elsewhere than a path
  // (the browser reads the other PC's file); same rule as gruppe_aus.
  std::optional<std::string> gruppe_text;
  Platzierungsangabe platzierung;  // overrides; absent values keep the stored ones
  std::optional<std::string> pin;  // absent or empty: a new random PIN
  // A change of a PC that is set up: the stored PIN stays in force (a new
  // one only when none is stored), since the household still uses it.
  bool pin_behalten = false;
};

// Everything richte_pc_ein reaches outside itself; each has a default.
struct PcUmgebung {
  std::optional<std::filesystem::path> konfig_pfad;  // absent: standard_pfad()
  std::optional<Profile> profile;                    // absent: the profile folder
  KlientFabrik klient_fabrik;                        // empty: standard_fabrik
  std::optional<std::vector<Kandidat>> kandidaten;   // absent: standard_kandidaten
  Ausgabe ausgabe;                                   // empty: standard output
  Frage frage_benutzer;                              // empty: console with echo
  Frage frage_passwort;                              // empty: console without echo
  // A camera the caller has already checked: it is not contacted again.
  // Without kamera_passwort the camera's key ring entry stays as it is (the
  // stored camera of a change, whose password nobody typed again).
  std::optional<Kamera> kamera;
  std::optional<std::string> kamera_passwort;
  // Receives "pin" with the plain PIN after success.
  std::map<std::string, std::string>* ergebnis = nullptr;
  std::optional<Schluesselbund> schluesselbund;  // absent: Schluesselbund::system()
  // Writing the configuration and the key file (tests watch the order).
  std::function<void(const Konfig&, const std::filesystem::path&)> speichere_konfig;
  std::function<void(const std::filesystem::path&, std::string_view)> schreibe_schluesseldatei;
  // Putting a file's old content back after a failed run (tests fail it as a
  // full disk would); empty: written durably with its old mode.
  std::function<void(const std::filesystem::path&, std::string_view, unsigned modus)> stelle_datei_her;
};

std::vector<Kandidat> standard_kandidaten(const Profile& profile);
std::unique_ptr<OnvifKlient> standard_fabrik(const std::string& ip, const std::string& benutzer,
                                             const std::string& passwort, int port,
                                             const std::string& pfad);

// Throws EinrichtungsFehler when no candidate answers or the camera has no
// media profiles; the later camera calls' failures pass through.
Kamera ermittle_kamera(const std::string& ip, const std::string& benutzer, const std::string& passwort,
                       const Profile& profile, const KlientFabrik& klient_fabrik = {},
                       const std::optional<std::vector<Kandidat>>& kandidaten = std::nullopt,
                       const std::string& name = "Kamera", const Ausgabe& ausgabe = {},
                       double suche_timeout_s = SUCHE_TIMEOUT_S);

// (user, password) from a KEY=VALUE file; "~" at the start means the home folder.
std::pair<std::string, std::string> lies_zugangsdatei(const std::filesystem::path& pfad);

Konfig richte_pc_ein(const PcArgs& args, PcUmgebung umgebung = {});

// Console questions: with echo, and without echo when standard input is a
// terminal. Throw EinrichtungsFehler when the input has ended.
std::string frage_konsole(const std::string& frage);
std::string frage_konsole_verdeckt(const std::string& frage);

namespace detail {

struct Gruppenwahl {
  Bytes schluessel;
  bool neu = false;
  bool ersetzt = false;
};
// Chooses the group key and writes nothing: from the key file at gruppe_aus,
// or from a key file's content in gruppe_text, else the stored or a new one.
Gruppenwahl waehle_gruppe(const std::optional<std::filesystem::path>& gruppe_aus,
                          const Schluesselbund& bund,
                          const std::optional<std::string>& gruppe_text = std::nullopt);

// The key in a key file's content, by the rule of every key file; throws
// EinrichtungsFehler (which never holds the text) otherwise.
Bytes gruppenschluessel_aus_text(std::string_view text);

// Writes text as a new file readable by its owner only (0600 from its
// creation on), in the target's folder, then renames it over the target. A
// symbolic link at the target is replaced, never followed. vor_umbenennen
// runs after the new file is complete (tests look at it there).
void schreibe_privat(const std::filesystem::path& ziel, std::string_view text,
                     const std::function<void(const std::filesystem::path& temp)>& vor_umbenennen = {});

// A new random UUID (version 4) in its 36-character form.
std::string neue_uuid();

// The trimmed device name, or EinrichtungsFehler when it breaks the name rule.
std::string pruefe_geraetename(std::string_view name);

// The stream address without a login part: some cameras answer with
// "rtsp://user:pass@host/..." and konfig.json holds no secret.
std::string ohne_zugang(std::string_view uri);

}  // namespace detail

}  // namespace tarnello
