#pragma once
// The logging facade. Every logger is named below "tarnello"
// ("tarnello.knoten", "tarnello.video", ...) and writes to one shared set of
// sinks. Callers pass finished texts: no secret is ever formatted into them.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello::log {

enum class Stufe { debug, info, warnung, fehler };

void debug(std::string_view logger, std::string_view text);
void info(std::string_view logger, std::string_view text);
void warnung(std::string_view logger, std::string_view text);
void fehler(std::string_view logger, std::string_view text);

// The failure's description goes into the log file on the following lines;
// other sinks see the text alone.
void warnung(std::string_view logger, std::string_view text, const std::exception& e);
void fehler(std::string_view logger, std::string_view text, const std::exception& e);

// Logs a failure that is caught and not passed on as "text: {kind}", with
// art() as the kind ("unbekannt" for one that is no std::exception) and never the
// failure's own text: it may carry an address, a path or whatever the owner
// of a callback put there. Call it inside the catch block; one catch (...)
// serves every kind.
void verschluckt(Stufe stufe, std::string_view logger, std::string_view text,
                 std::exception_ptr e = std::current_exception()) noexcept;

// An error that has already been written to the error output: the console
// sink drops it so that it does not appear twice.
void fehler_nur_datei(std::string_view logger, std::string_view text);

// One log entry as the sinks see it.
struct Eintrag {
  std::string logger;
  Stufe stufe = Stufe::info;
  std::string text;
  std::string beschreibung;  // failure description, empty when none
  bool nur_datei = false;
};

// Receives every entry at information level and above while attached.
// Implementations must be safe for calls from several threads.
class Senke {
 public:
  virtual ~Senke() = default;
  virtual void schreibe(const Eintrag& e) = 0;
};

void haenge_an(std::shared_ptr<Senke> senke);
void haenge_ab(const std::shared_ptr<Senke>& senke);

// Test helper: records every entry while it lives.
class Mitschnitt {
 public:
  Mitschnitt();
  ~Mitschnitt();
  Mitschnitt(const Mitschnitt&) = delete;
  Mitschnitt& operator=(const Mitschnitt&) = delete;
  std::vector<Eintrag> eintraege() const;
  // All texts (with descriptions) joined by line feeds, for "no secret" checks.
  std::string alles() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnello::log
