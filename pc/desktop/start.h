#pragma once
// Entry and frame of tarnello_desktop: command line, single instance, log
// set-up, configuration and the two secrets, the error throttle of the
// display tick and the ordered clean-up.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/basis/fehler.h"
#include "core/system/plattform.h"
#include "core/konfig/konfig.h"
#include "core/konfig/pfade.h"
#include "core/kamera/profil.h"
#include "core/basis/log_senken.h"
#include "desktop/einblendung.h"

namespace tarnello {

inline constexpr int HTTP_PORT = 8765;
inline constexpr int UDP_PORT = 8766;
inline constexpr std::string_view MUTEX = "Global\\TarnelloDesktop";
inline constexpr std::string_view ZWEITE_INSTANZ_LOG = "Tarnello laeuft bereits";
inline constexpr std::string_view ZWEITE_INSTANZ_TEXT =
    "Tarnello läuft bereits, eine zweite Instanz wird nicht gestartet.";
inline constexpr const char* LOG_ZEIT = log::ZEIT_FORMAT;
inline constexpr std::string_view LOG_DATEI = "log.txt";
inline constexpr std::string_view LOGGER = "tarnello";
inline constexpr double TAKT_S = 0.040;
inline constexpr double DROSSEL_S = 60.0;
// Past this many remembered texts the throttle forgets the stale ones.
inline constexpr std::size_t DROSSEL_TEXTE = 50;

inline constexpr std::string_view PLATTFORM = sys::PLATTFORM;

// Start-up cannot go on for a reason of this machine (lock file, log
// folder, key ring); the message is meant for the user.
TARNELLO_FEHLERART(StartFehler, Fehler);

// Reads one environment variable. It, system_umgebung, umgebung_aus,
// heim_ordner and log_ordner come from core/konfig/pfade.h: the setup
// program writes its log beside ours.
using Umgebung = Umgebungsleser;
std::string_view plattform_name(std::string_view plattform = PLATTFORM);
std::string_view overlay_modul_name(std::string_view plattform = PLATTFORM);

// sperrdatei_pfad comes from core/konfig/pfade.h: the setup program finds a
// running client by the same lock file.
// True when this process now holds the lock. The file is opened without
// following a symbolic link and must be a regular file of this user, so that
// nobody else can point it elsewhere or hold it for us: otherwise, and when
// its folder or the file cannot be made, StartFehler.
bool sperre_nehmen(const std::filesystem::path& pfad);
bool nur_einmal(const Umgebung& umgebung = system_umgebung());

// Log folder, file sink and, with a console, the console sink; a second call
// adds nothing. Returns the log folder; StartFehler when it cannot be made.
std::filesystem::path richte_log_ein(const Umgebung& umgebung = system_umgebung());
// One line appended to the running instance's log.txt, then the text on the
// error output. Never rotates; file errors are ignored.
void melde_zweite_instanz(const Umgebung& umgebung = system_umgebung(),
                          const log::Wanduhr& uhr = wand_jetzt);
// The text and a line feed on the error output, when the process has one.
void schreibe_fehlerausgabe(std::string_view text);

std::string einrichtungs_hinweis(std::string_view plattform, bool gebuendelt,
                                 const Umgebung& umgebung);
std::string einrichtungs_hinweis();

// The configuration, or absent after logging (file only) and writing to the
// error output why not.
std::optional<Konfig> lade_konfig(const std::optional<std::filesystem::path>& pfad,
                                  const Umgebung& umgebung = system_umgebung());

struct Aufruf {
  bool test = false;
  std::optional<std::filesystem::path> konfig;
  int port = UDP_PORT;
  int status_port = HTTP_PORT;
  std::optional<double> laufzeit;  // never 0
};

struct Befehlszeile {
  std::optional<Aufruf> aufruf;  // absent: end at once with `code`
  int code = 0;
  std::string ausgabe;        // help text, for the standard output
  std::string fehlerausgabe;  // usage and error, for the error output
};
// argumente[0] is the program name.
Befehlszeile lies_befehlszeile(const std::vector<std::string>& argumente);

// Lets the first report of a text through and then at most one per interval,
// counting what it held back in between.
class FehlerDrossel {
 public:
  using Uhr = std::function<double()>;  // monotonic seconds
  explicit FehlerDrossel(Uhr uhr = {});
  // Absent: suppress. Otherwise the repetitions suppressed since the last report.
  std::optional<long long> pruefe(const std::string& text);
  std::size_t gemerkt() const;

 private:
  struct Stand {
    double zuletzt = 0;
    long long unterdrueckt = 0;
  };
  mutable std::mutex lock_;
  Uhr uhr_;
  std::unordered_map<std::string, Stand> staende_;
};

// A failure of the display tick: logged through the throttle as
// "Fehler im Anzeigetakt", with " (weitere N unterdrueckt)" when N repetitions
// were held back since the last report of the same kind and message.
void melde_taktfehler(FehlerDrossel& drossel, const std::exception& e);
// Runs one display tick's work; a failure never leaves it.
void fuehre_takt_aus(FehlerDrossel& drossel, const std::function<void()>& arbeit);

// The ordered clean-up. The operation phase fills in what it built; every
// step runs even when an earlier one failed, and the first failure travels on
// after the last step.
struct Aufraeumen {
  std::function<void()> einblendung_stoppen;  // overlay controller: ffmpeg, window
  std::function<void()> knoten_stoppen;       // node in the holder: ordered leave
  std::function<void()> server_stoppen;       // HTTP server in the holder
  std::shared_ptr<log::Senke> letzter_fehler;  // detached from the loggers
};
void aufraeumen(const Aufraeumen& a);

// Everything start-up has read, handed to the operation phase. The secrets
// stay in memory only.
struct Startdaten {
  Aufruf aufruf;
  std::string version;
  std::shared_ptr<Konfig> konfig;  // the settings page changes it in place later
  // Guards *konfig: HTTP threads change it while the node factory and the
  // status page read it.
  std::shared_ptr<std::mutex> konfig_sperre = std::make_shared<std::mutex>();
  Kamera kamera;                   // the shown camera
  Profile profile;                 // camera profiles of the data root
  std::string passwort;            // empty in test mode
  std::string gruppenschluessel;   // 64 hex characters; empty in test mode
  std::shared_ptr<log::LetzterFehler> letzter_fehler;
  std::shared_ptr<FehlerDrossel> drossel;
};

// How often start-up looks again at a locked key ring: an automatic log-in
// leaves it locked until the user unlocks it, maybe much later.
inline constexpr double SCHLUESSELBUND_PRUEFEN_S = 5.0;
inline constexpr std::string_view SCHLUESSELBUND_WARTET =
    "Schluesselbund ist gesperrt; Tarnello startet, sobald er entsperrt ist";

// The key ring as start-up reads it; tests put in their own and drive the
// wait without real time.
struct SchluesselbundZugang {
  std::function<std::optional<std::string>(const std::string& name)> hole;  // empty: hole_geheimnis
  std::function<void(double sekunden)> schlafe;                            // empty: this thread sleeps
};

// Loading the configuration, choosing the camera and reading the two
// secrets; absent after the reason has been reported. A locked key ring is
// waited for (reported once), not taken for missing secrets.
std::optional<Startdaten> lies_startdaten(const Aufruf& aufruf, const Umgebung& umgebung,
                                          const SchluesselbundZugang& zugang = {});

// The video pipe behind every showing with a stream address; empty until the
// pipe is joined to the desktop client, so such a showing has no picture.
VideoFabrik standard_videofabrik();

// Motion on at 3 s, off at 13 s, end at 25 s of the test mode, in ms.
inline constexpr unsigned TEST_AN_MS = 3000;
inline constexpr unsigned TEST_AUS_MS = 13000;
inline constexpr unsigned TEST_ENDE_MS = 25000;

// The operation phase on the toolkit's thread: the test sequence, or in
// normal mode the group node, the device server, the wake check every 5 s
// and the end after --laufzeit; the display tick every 40 ms through the
// throttle; the main loop until the end or SIGTERM/SIGINT. In normal mode
// the node and server steps of `aufr` are filled in as soon as they exist,
// so the clean-up after a failure here stops what was built, and the tick
// rests while nothing is shown until a motion state wakes it. Each tick first
// moves the node's motion states into the overlay, then runs `vor_tick`.
void betrieb(Startdaten& start, Einblendung& einblendung, Aufraeumen& aufr,
             const std::function<void()>& vor_tick = {});

// The program: exit code 0 (normal end, refused second instance), 2 (start-up
// failure, malformed command line).
int desktop_main(const std::vector<std::string>& argumente,
                 const Umgebung& umgebung = system_umgebung());

namespace detail {
// Whether standard output and error output were open when the program
// started; closed ones are pointed at /dev/null so that no later descriptor
// takes their number.
void sichere_standardkanaele();
bool hat_konsole();
bool hat_fehlerausgabe();
void setze_kanaele(bool ausgabe, bool fehler);
}  // namespace detail

}  // namespace tarnello
