#pragma once
// Where the program runs from (installed package or development tree), its
// data root and version, the child environment step, and the log folder that
// both programs write their files to.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/system/plattform.h"

namespace tarnello {

inline constexpr std::string_view UNBEKANNT = "unbekannt";

bool gebuendelt();
std::filesystem::path wurzel();
std::string version();

// The packaged ffmpeg beside the executable (<its folder>/ffmpeg/ffmpeg,
// ffmpeg.exe on Windows), else "ffmpeg" from PATH.
std::string ffmpeg_programm(std::optional<bool> gebuendelt = std::nullopt,
                            std::optional<std::filesystem::path> exe = std::nullopt,
                            std::optional<std::string> plattform = std::nullopt);

// First step of both programs: hand child processes the library search path
// the user started with (see the package launcher). Acts only on Linux and
// only in an installed package.
void bereite_kindumgebung_vor();

// Reads one environment variable; absent when it is not set.
using Umgebungsleser = std::function<std::optional<std::string>(const std::string&)>;
Umgebungsleser system_umgebung();
Umgebungsleser umgebung_aus(std::map<std::string, std::string> werte);

// The home folder: HOME, else the user database.
std::filesystem::path heim_ordner(const Umgebungsleser& umgebung);

// The folder of the log files: LOCALAPPDATA\Tarnello on Windows (the working
// folder when it is unset), else XDG_STATE_HOME/tarnello or, when that is
// unset or empty, the home folder's .local/state/tarnello.
std::filesystem::path log_ordner(std::string_view plattform = sys::PLATTFORM,
                                 const Umgebungsleser& umgebung = system_umgebung(),
                                 std::optional<std::filesystem::path> heim = std::nullopt);

// The desktop client's single-instance lock file: tarnello.lock in
// XDG_RUNTIME_DIR when set and not empty, else tarnello-{uid}.lock in TMPDIR
// or /tmp. The setup program finds a running client by it.
std::filesystem::path sperrdatei_pfad(const Umgebungsleser& umgebung = system_umgebung(),
                                      std::optional<unsigned> uid = std::nullopt);

namespace detail {

// True when `programm` lies below `prefix`. A build tree inside the source
// folder never counts as installed, unless the prefix itself was placed
// inside the source folder (a staging install) and the program lies there.
bool gebuendelt(const std::filesystem::path& programm, const std::filesystem::path& prefix,
                const std::filesystem::path& quelle);
// On Windows the user chooses the install folder, so no prefix is known at
// build time: every program outside the source folder is the installed one,
// and its data files lie beside it.
bool gebuendelt_windows(const std::filesystem::path& programm, const std::filesystem::path& quelle);
std::filesystem::path wurzel(bool gebuendelt, std::string_view plattform,
                             const std::filesystem::path& programm, const std::filesystem::path& datenordner,
                             const std::filesystem::path& quelle);

// The trimmed content of `ordner`/VERSION, or UNBEKANNT.
std::string version(const std::filesystem::path& ordner);

// The installed package's own library folder, the one its launcher puts in
// front of LD_LIBRARY_PATH.
std::string paketordner();

// The child environment step on the real process environment, with the
// package folder (absent when unknown) and the installed/development
// decision passed in.
void bereite_kindumgebung_vor(const std::optional<std::string>& paketordner, bool gebuendelt);

}  // namespace detail
}  // namespace tarnello
