#pragma once
// Child processes: started from an argument list without a shell (a bare
// program name is looked up on PATH), with each standard stream chosen on its
// own, every other descriptor of ours kept from the child, and always reaped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello::sys {

// What a standard stream of the child is.
enum class Kanal {
  nichts,       // the null device
  rohr,         // a pipe to us (standard input: one we write without SIGPIPE)
  wie_ausgabe,  // standard error only: the same pipe as standard output
};

struct Kanaele {
  Kanal eingabe = Kanal::nichts;
  Kanal ausgabe = Kanal::rohr;
  Kanal fehler = Kanal::rohr;
};

// Why a child was not started; the caller turns it into its own error.
enum class Kindfehler {
  argumente,      // empty argument list
  system,         // no pipe or descriptor left
  nicht_startbar  // the program is missing or cannot be run
};

// How a reaped child ended: its exit code when it ended by itself, else the
// signal that ended it (0 where the system has no signals or it is unknown).
struct Ausgang {
  std::optional<int> code;
  int signal = 0;
};

// The raw handles of a started child (POSIX: pid and descriptors), for a
// caller that hands a child over a seam of plain values; -1 is none.
struct Kindgriffe {
  std::intptr_t prozess = -1;
  std::intptr_t eingabe = -1;
  std::intptr_t ausgabe = -1;
  std::intptr_t fehler = -1;
};

enum class Strom { ausgabe, fehler };

// Which streams can go on without waiting: data or its end to read, room to
// write (or a reader that left).
struct Bereit {
  bool ausgabe = false;
  bool fehler = false;
  bool eingabe = false;
};

// One started child. Reading one stream, reading the other and killing or
// waiting may run on three threads at once; closing a stream, gib_frei and
// moving must not run beside anything else. The process is signalled only
// while it is not yet reaped, so a reused process id is never hit.
class Kindprozess {
 public:
  // Starts the child with the default signal state and an empty signal mask.
  static std::optional<Kindprozess> starte(const std::vector<std::string>& argumente, Kanaele kanaele = {},
                                           Kindfehler* warum = nullptr);
  // Takes over a child that gib_frei() handed out.
  static Kindprozess uebernimm(Kindgriffe griffe);

  Kindprozess(Kindprozess&&) noexcept;
  Kindprozess& operator=(Kindprozess&&) noexcept;
  Kindprozess(const Kindprozess&) = delete;
  Kindprozess& operator=(const Kindprozess&) = delete;
  // Kills and reaps a child that still runs, closes our ends.
  ~Kindprozess();

  // Gives the child and our ends to the caller, who then must reap and close.
  Kindgriffe gib_frei();

  // The process id, for status lines and tests.
  int kennung() const;

  // Writes what standard input takes now, never blocking: the bytes taken (0:
  // full for the moment); absent once the child no longer reads it.
  std::optional<std::size_t> schreibe(std::string_view daten);
  void schliesse_eingabe();
  bool eingabe_offen() const;

  // Reads up to n bytes: the count (0 at the stream's end or on an error),
  // absent when nothing came within `frist_s` (absent: no deadline).
  std::optional<std::size_t> lies(Strom s, void* puffer, std::size_t n,
                                  std::optional<double> frist_s = std::nullopt);
  void schliesse(Strom s);
  bool offen(Strom s) const;

  // Waits up to `frist_s` until one of the open streams is ready.
  Bereit warte_bereit(double frist_s);

  // Ends the child at once (POSIX: SIGKILL); nothing once it is reaped.
  void toete();
  // Reaps the child if it has ended within `frist_s` (0: only look).
  std::optional<Ausgang> warte(double frist_s);
  // Reaps the child, however long it runs.
  Ausgang warte();

  struct Innen;

 private:
  explicit Kindprozess(std::unique_ptr<Innen> innen);
  std::unique_ptr<Innen> innen_;
};

// Starts a program that lives on without us: in a session of its own (so
// the terminal's Ctrl+C meant for us does not reach it), its standard streams
// on the null device, reaped by a thread of its own while we live. Absent:
// started.
std::optional<Kindfehler> starte_losgeloest(const std::vector<std::string>& argumente);

// Opens a local file or an address with the user's program for it (a page:
// the browser), which lives on without us. Linux: xdg-open, detached as
// above; Windows: the shell's "open" verb. Absent: handed over.
std::optional<Kindfehler> oeffne_mit_standardprogramm(const std::filesystem::path& ziel);

namespace detail {
// The one command line Windows hands a program, built so that the C runtime's
// parser (CommandLineToArgvW and MSVCRT's rules: backslashes are literal
// unless they precede a quote) gives back exactly `argumente`. The program
// name follows the simpler rule for the first word. Absent when no command
// line can carry the list: a NUL byte, or a quote in the program name.
std::optional<std::string> windows_befehlszeile(const std::vector<std::string>& argumente);
}  // namespace detail

}  // namespace tarnello::sys
