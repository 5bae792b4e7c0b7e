#pragma once
// The program tarnello-einrichtung: its command line, the server on
// 127.0.0.1, the browser opened on a private redirect file (so that the
// token never stands on a command line; only the user's own terminal shows
// the whole address), and the end after Ctrl+C or a period without use.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello {

inline constexpr int VORSCHAU_PORT = 8770;
// The log file's name in the log folder, beside the desktop client's log.txt.
inline constexpr std::string_view LOG_DATEI_EINRICHTUNG = "einrichtung.txt";

struct EinrichtungsUmfeld {
  // Opens a local file (or, for the preview, an address) in the user's
  // browser; empty: xdg-open or the Windows shell.
  std::function<void(const std::filesystem::path& datei)> oeffne;
  // Waits for Ctrl+C (SIGINT, SIGTERM) up to `sekunden`: true when it came.
  // Empty: the system's end request, taken up at the start (sys::warte_auf_ende).
  std::function<bool(double sekunden)> warte_auf_ende;
  std::optional<std::filesystem::path> web;       // absent: the data root's static folder
  std::optional<std::filesystem::path> laufzeit;  // folder of the redirect file; absent: sys::private_ablage()
  double pruef_s = 5;                             // idle check interval
  // The rotating log file of the run; absent: einrichtung.txt in log_ordner().
  std::optional<std::filesystem::path> log_datei;
};

// argumente[0] is the program name. Exit codes: 0 after Ctrl+C and after the
// idle end, 2 for a wrong command line, 1 when the server cannot start. Its
// log entries go to the log file while it runs, never to the terminal.
int einrichtung_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                     EinrichtungsUmfeld umfeld = {});

// The development preview tarnello-einrichtung-vorschau: only the static
// folder on 127.0.0.1:8770 (no API, no token), every answer not cached.
// Exit codes as above.
int vorschau_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                  EinrichtungsUmfeld umfeld = {});

// The static folder: setup/web of the installed data root, or web/ beside
// the setup server's sources in the development tree.
std::filesystem::path standard_web();

// The redirect page: forwards to the address with the token at once.
std::string weiterleitung(const std::string& url);

}  // namespace tarnello
