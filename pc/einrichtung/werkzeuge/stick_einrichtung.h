#pragma once
// Puts a TV stick into the group: installs the TV app over ADB, grants it the
// overlay right, hands it a one-time code by an ADB broadcast, sends it the
// configuration sealed with that code (POST /koppeln) and waits until the
// stick reports itself paired. The code travels only inside the ADB command;
// the new PIN leaves only as its hash in the sealed payload and, in plain
// text, through the caller's result map.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "einrichtung/werkzeuge/adb.h"
#include "einrichtung/werkzeuge/koppeln.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"
#include "einrichtung/werkzeuge/tv_app.h"

namespace tarnello {

inline constexpr int ADB_PORT = 5555;
// Most of an HTTP answer of the stick that is read.
inline constexpr std::size_t HTTP_MAX = 65536;
inline constexpr double HTTP_TIMEOUT_S = 5;
inline constexpr double ADB_PROGRAMM_FRIST_S = 180;
inline constexpr double BESTAETIGUNG_FRIST_S = 60;
inline constexpr double KOPPELN_FENSTER_S = 10;
inline constexpr double STATUS_FENSTER_S = 30;
inline constexpr double WIEDERHOLUNG_S = 1;

// The stick's settings from the command line or the setup server.
struct StickArgs {
  std::string ip;
  std::string name;
  long long rang = 0;
  std::vector<std::string> partner;
  std::optional<std::filesystem::path> apk;  // absent: standard_apk()
  std::optional<std::string> adb;            // absent: standard_adb()
  Platzierungsangabe platzierung;  // nachlauf_s absent: the PC's
  std::optional<std::string> pin;  // absent or empty: a new random PIN
  bool pin_behalten = false;       // the stick keeps its PIN; no PIN is sent
};

// One answer of the stick's HTTP service: status 0 when there was none
// (refused, broken, timed out); the text only for a 2xx answer.
struct HttpErgebnis {
  long status = 0;
  std::string text;
};
using StickHttp = std::function<HttpErgebnis(const std::string& methode, const std::string& url,
                                             const std::optional<std::string>& rumpf, double timeout_s)>;

// Everything richte_stick_ein reaches outside itself; each has a default.
struct StickUmgebung {
  std::optional<std::filesystem::path> konfig_pfad;  // absent: standard_pfad()
  // A runner of its own makes the setup drive the adb program with it.
  AdbLaeufer adb_lauf;  // empty: adb_runner
  StickHttp http;       // empty: stick_http
  Ausgabe ausgabe;      // empty: standard output
  std::function<void(double)> schlafe;  // empty: real sleeping
  std::function<double()> uhr;          // empty: monotonic clock, seconds
  // This PC's address toward the stick; empty: waehle_eigene_ip.
  std::function<std::optional<std::string>(const std::string& stick_ip)> eigene_ip;
  int http_port = HTTP_PORT;
  std::shared_ptr<AdbZugang> adb_objekt;  // absent: built for the stick
  // Receives the steps verbinden, bestaetigen (only when the stick asks the
  // user), installieren, erlaubnis, einrichten, each before its action.
  std::function<void(const std::string& schritt)> fortschritt;
  // Receives "pin" with the plain PIN once the stick took the configuration.
  std::map<std::string, std::string>* ergebnis = nullptr;
};

// Returns the stick's non-blank status lines; throws EinrichtungsFehler (or
// AdbFehler) with a message for the user, or the kinds of loading the
// configuration and building the payload.
std::vector<std::string> richte_stick_ein(const StickArgs& args, StickUmgebung umgebung = {});

// One request with at most HTTP_MAX bytes of the answer read; a body is sent
// as application/octet-stream.
HttpErgebnis stick_http(const std::string& methode, const std::string& url,
                        const std::optional<std::string>& rumpf, double timeout_s = HTTP_TIMEOUT_S);

// Runs the adb program (arguments, program first; `eingabe` its standard
// input when given) with a limit of `frist_s`, at most 180 s. Its output is for
// parsing only and never shown to the user as it is.
AdbLauf adb_runner(const std::vector<std::string>& argumente,
                   const std::optional<std::string>& eingabe = std::nullopt,
                   double frist_s = ADB_PROGRAMM_FRIST_S);

// This PC's IPv4 address toward the stick (the stick adds it to its
// partners), or absent: none, loopback, link-local, unspecified or the
// stick's own address.
std::optional<std::string> waehle_eigene_ip(const std::string& stick_ip);

// The default ADB object for a stick: the library client, with the client of
// the adb program `programm` as its fallback when that program exists.
std::shared_ptr<AdbZugang> standard_adb_objekt(const std::string& ip, const std::string& programm,
                                              std::function<void(double)> schlafe = {},
                                              std::function<double()> uhr = {});

// The app package shipped with the program (installed: apk/tarnello.apk in
// the data root; development tree: the TV app's debug build output).
std::filesystem::path standard_apk();
// The default adb program.
std::string standard_adb();

namespace detail {
// The package path for a data root; `gebuendelt` as pfade.h decides it.
std::filesystem::path standard_apk(const std::filesystem::path& wurzel, bool gebuendelt);
// Whether a local address may be handed to the stick as a partner.
bool eigene_ip_brauchbar(const std::string& lokal, const std::string& stick_ip);
// Whether the adb program can be started: a path names an executable file,
// a bare name is looked up on `suchpfad` (the PATH value).
bool programm_vorhanden(const std::string& programm, const std::optional<std::string>& suchpfad);
// A status line as it may reach a terminal: control characters become "?".
std::string zeile_fuer_anzeige(std::string_view zeile);
}  // namespace detail

}  // namespace tarnello
