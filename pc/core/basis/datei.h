#pragma once
// Small POSIX file helpers shared by the modules that write files themselves.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

// Writes all bytes, retrying after signals. False on a write error, with
// errno set by the failing write.
bool schreibe_alles(int fd, std::string_view daten);

// How schreibe_dauerhaft treats the new file.
struct Dauerhaft {
  // Mode of the new file; absent: that of the file it replaces, 0644 when there is none.
  std::optional<mode_t> modus;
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

}  // namespace tarnello
