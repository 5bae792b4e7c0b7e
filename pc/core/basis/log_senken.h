#pragma once
// The log sinks of the desktop client: the rotating log file, the console and
// the last warning shown on the status page. Each is safe for calls from
// several threads; their wall clocks are replaceable so that time stamps are
// exact in tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/system/datei.h"

namespace tarnello::log {

// Time stamp of every log line, local time, whole seconds.
inline constexpr const char* ZEIT_FORMAT = "%Y-%m-%d %H:%M:%S";
// log.txt is moved aside before it would reach this size.
inline constexpr std::uintmax_t ROTATION_BYTES = 500000;
// LetzterFehler keeps at most this many characters (time and message).
inline constexpr std::size_t LETZTER_FEHLER_ZEICHEN = 300;

// Wall clock in seconds since the epoch.
using Wanduhr = std::function<double()>;

// t (seconds since the epoch) as local time in the strftime format.
std::string ortszeit(double t, const char* format);

// Appends to one log file and keeps one older generation (name + ".1").
// Before an entry is written: when the file is not empty and its size plus the
// entry's length would reach the limit, the file becomes the older generation
// (replacing the previous one) and a new file is begun. The size is taken from
// the open file each time, so lines that another process appends count too.
class DateiSenke final : public Senke {
 public:
  explicit DateiSenke(std::filesystem::path datei, Wanduhr uhr = wand_jetzt,
                      std::uintmax_t grenze = ROTATION_BYTES);
  DateiSenke(const DateiSenke&) = delete;
  DateiSenke& operator=(const DateiSenke&) = delete;

  void schreibe(const Eintrag& e) override;

  // The exact bytes of one entry: "{time} {logger} {text}\n", then the
  // failure description on the following lines.
  static std::string zeilen(const Eintrag& e, double t);

 private:
  std::mutex lock_;
  std::filesystem::path datei_;
  Wanduhr uhr_;
  std::uintmax_t grenze_;
  sys::Anhangdatei ausgabe_;
};

// Writes the bare message text to a console; drops file-only entries, whose
// text already went to the error output.
class KonsolenSenke final : public Senke {
 public:
  using Ausgabe = std::function<void(std::string_view)>;
  // Default: standard output, write errors ignored.
  explicit KonsolenSenke(Ausgabe ausgabe = {});
  void schreibe(const Eintrag& e) override;

 private:
  std::mutex lock_;
  Ausgabe ausgabe_;
};

// Keeps the newest warning or error of "tarnello" and its children as
// "%H:%M:%S {message}", cut to LETZTER_FEHLER_ZEICHEN characters.
class LetzterFehler final : public Senke {
 public:
  explicit LetzterFehler(Wanduhr uhr = wand_jetzt);
  void schreibe(const Eintrag& e) override;
  // "keiner" until the first warning.
  std::string text() const;

 private:
  mutable std::mutex lock_;
  Wanduhr uhr_;
  std::string text_ = "keiner";
};

}  // namespace tarnello::log
