/*
 * Writes and removes files so that the change survives a crash. A write goes to a randomly named
 * temporary file beside the target, which is synced, closed and then renamed over it; the folder
 * is synced last. A failure up to the rename unlinks the temporary file and throws, while the
 * folder sync is best effort.
 */
#include "core/basis/datei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/basis/krypto.h"

namespace tarnello {

namespace fs = std::filesystem;

namespace {

// A folder that cannot be opened or synced is ignored. An empty path, as parent_path() gives for a
// bare file name, means the current folder.
void ordner_auf_platte(const fs::path& ordner) {
  int ofd = ::open(ordner.empty() ? "." : ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ofd >= 0) {
    (void)::fsync(ofd);
    ::close(ofd);
  }
}

}  // namespace

bool schreibe_alles(int fd, std::string_view daten) {
  while (!daten.empty()) {
    ssize_t n = ::write(fd, daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void schreibe_dauerhaft(const fs::path& ziel, std::string_view text, const Dauerhaft& wie) {
  auto fehler = [&](const fs::path& pfad, int nr) {
    throw fs::filesystem_error(wie.fehlertext, pfad, std::error_code(nr, std::generic_category()));
  };
  const fs::path ordner = ziel.parent_path();
  if (!ordner.empty()) fs::create_directories(ordner);
  mode_t modus = 0644;
  if (wie.modus) {
    modus = *wie.modus;
  } else {
    struct stat st {};
    // Only the permission bits carry over, not setuid, setgid or sticky.
    if (::stat(ziel.c_str(), &st) == 0) modus = st.st_mode & 0777;
  }

  fs::path temp;
  int fd = -1;
  for (int versuch = 0; fd < 0; ++versuch) {
    temp = (ordner.empty() ? fs::path(".") : ordner) /
           ("." + ziel.filename().string() + "." + hex(zufall_bytes(8)) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modus);
    // Only a name collision is retried, with fresh random bytes; the eleventh one (versuch 10)
    // gives up.
    if (fd < 0 && (errno != EEXIST || versuch >= 10)) fehler(temp, errno);
  }
  try {
    // The umask can only have narrowed the mode; a failure here keeps it narrower.
    (void)::fchmod(fd, modus);
    if (!schreibe_alles(fd, text)) fehler(temp, errno);
    if (::fsync(fd) != 0) fehler(temp, errno);
    int zu = ::close(fd);
    // Marks the descriptor as gone even when close failed, so that the handler below does not
    // close it again.
    fd = -1;
    if (zu != 0) fehler(temp, errno);
    if (wie.vor_umbenennen) wie.vor_umbenennen(temp);
    if (::rename(temp.c_str(), ziel.c_str()) != 0) fehler(ziel, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable; the new file is already complete.
  ordner_auf_platte(ordner);
}

void entferne_dauerhaft(const fs::path& ziel) {
  if (::unlink(ziel.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw fs::filesystem_error("Datei nicht entfernt", ziel, std::error_code(errno, std::generic_category()));
  }
  ordner_auf_platte(ziel.parent_path());
}

}  // namespace tarnello
