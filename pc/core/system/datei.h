#pragma once
// Files at the level of the operating system: the durable replace, the
// append-only log file, small reads with the checks a file named by the user
// needs, and the few facts about a file that std::filesystem does not give.
// A mode is the POSIX permission bits (0600); Windows has no such bits and
// takes from it only what its own file attributes can say.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnello::sys {

// The standard output and error output as descriptors for schreibe_alles.
inline constexpr int AUSGABE = 1;
inline constexpr int FEHLERAUSGABE = 2;

// Writes all bytes, retrying after signals. False on a write error, with
// errno set by the failing write.
bool schreibe_alles(int fd, std::string_view daten);

// How schreibe_dauerhaft treats the new file.
struct Dauerhaft {
  // Mode of the new file; absent: that of the file it replaces, 0644 when there is none.
  std::optional<unsigned> modus;
  // Text of the filesystem_error for any failed step.
  std::string fehlertext = "Datei nicht geschrieben";
  // Runs when the new file is complete, before the rename (tests look at it there).
  std::function<void(const std::filesystem::path& temp)> vor_umbenennen;
};

// Replaces ziel by a file holding text so that a crash leaves the old or the
// new file, never a mixture: a new hidden file in the same folder (O_EXCL,
// O_NOFOLLOW, O_CLOEXEC, the wanted mode from its creation on), all bytes,
// fsync, rename over the target (a link there is replaced, never followed),
// fsync of the folder. Missing folders are created. On a failure the new
// file is removed and std::filesystem::filesystem_error is thrown.
void schreibe_dauerhaft(const std::filesystem::path& ziel, std::string_view text,
                        const Dauerhaft& wie = {});

// Removes the file and forces its folder to disk; a missing file is no failure.
void entferne_dauerhaft(const std::filesystem::path& ziel);

// Writes a new file, never an existing one, with the mode from its creation
// on. On a failure nothing is left behind and std::system_error is thrown.
void schreibe_neu(const std::filesystem::path& pfad, std::string_view inhalt, unsigned modus);

// Creates one folder with the mode; the error code of the failure otherwise
// (std::errc::file_exists when it is there).
std::error_code lege_ordner_an(const std::filesystem::path& pfad, unsigned modus);

// A whole small file, read through one open descriptor so that the checks
// and the bytes belong to the same file.
struct Gelesen {
  enum class Stand {
    gelesen,
    fehlt,          // no such file
    nicht_lesbar,   // open or read failed: grund says why
    keine_datei,    // not a regular file (a folder, a FIFO, a device)
    zu_gross,       // more than the cap, before or while reading
  };
  Stand stand = Stand::gelesen;
  std::error_code grund;
  std::string text;
};
enum class Verweis { folgen, nicht_folgen };
// Opens without blocking (a FIFO in place of the file must not hang the
// caller) and never as a controlling terminal. With Verweis::nicht_folgen a
// link at the path is refused as nicht_lesbar.
Gelesen lies_datei(const std::filesystem::path& pfad, std::uintmax_t hoechstens,
                   Verweis verweis = Verweis::folgen);

// A regular file that this user may run.
bool ist_ausfuehrbar(const std::filesystem::path& pfad);

// What tells one version of a file from the next at the same path: the time
// of its last change and its identity on the volume (a rename puts a new one
// in place even when the clock has not moved between two writes).
struct Dateistempel {
  long long sekunden = 0;
  long long nanosekunden = 0;
  unsigned long long kennung = 0;
  friend bool operator==(const Dateistempel&, const Dateistempel&) = default;
};
// Absent when the path cannot be looked at (a link is followed).
std::optional<Dateistempel> stempel(const std::filesystem::path& pfad);

// Which of the standard output and error output were open at the start.
struct Standardkanaele {
  bool ausgabe = true;
  bool fehlerausgabe = true;
};
// Puts the null device on each closed standard channel (input, output,
// error output), so that a file opened later never gets one of their
// numbers and a stray print cannot land in it.
Standardkanaele sichere_standardkanaele();

// A file opened for appending, as the log writes it: every write goes to its
// end, also beside another process appending to the same file. The rotation
// is one step here because systems differ in whether an open file may be renamed.
class Anhangdatei {
 public:
  // Opens (creating with the mode) at once; offen() tells whether that worked.
  explicit Anhangdatei(std::filesystem::path pfad, unsigned modus = 0644);
  ~Anhangdatei();
  Anhangdatei(const Anhangdatei&) = delete;
  Anhangdatei& operator=(const Anhangdatei&) = delete;

  bool offen() const { return fd_ >= 0; }
  // Opens again when it is not open (its folder may have been missing).
  bool oeffne();
  // The current size; absent when it is not open or cannot be asked.
  std::optional<std::uintmax_t> groesse() const;
  // Renames the file to alt (replacing what is there) and goes on in a new
  // file of the same name. When the rename fails it goes on in the current
  // one; offen() is false when neither could be opened.
  void rotiere(const std::filesystem::path& alt);
  // All bytes at the end of the file; false on an error or when not open.
  bool schreibe(std::string_view text);

 private:
  std::filesystem::path pfad_;
  unsigned modus_;
  std::intptr_t fd_ = -1;
};

}  // namespace tarnello::sys
