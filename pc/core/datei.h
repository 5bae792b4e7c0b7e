#pragma once
// Small POSIX file helpers shared by the modules that write files themselves.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

// Writes all bytes, retrying after signals. False on a write error, with
// errno set by the failing write.
bool schreibe_alles(int fd, std::string_view daten);

struct Schreibwahl {
  // Permission bits of the written file; absent keeps those of the file it
  // replaces (0644 for a new one).
  std::optional<unsigned> modus;
  // What the failure says (std::filesystem::filesystem_error with the path).
  std::string meldung = "Datei nicht gespeichert";
  // Runs once the new file is complete, before the rename (tests look at it there).
  std::function<void(const std::filesystem::path& temp)> vor_umbenennen;
};

// The one durable write: creates the missing folders, writes the text into a
// new file in the target's folder ("<name>.<random>.tmp", opened with
// O_EXCL|O_NOFOLLOW, 0600 from its creation on), forces it to disk, gives it
// its mode, renames it over the target in one step and forces the folder to
// disk. A symbolic link at the target is replaced, never followed. On failure
// the temporary file is gone and the target unchanged.
void schreibe_dauerhaft(const std::filesystem::path& ziel, std::string_view text,
                        const Schreibwahl& wahl = {});

// Removes the file and forces its folder to disk; a missing file is no failure.
void entferne_dauerhaft(const std::filesystem::path& ziel);

}  // namespace tarnello
