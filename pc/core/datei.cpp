#include "core/datei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/krypto.h"

namespace tarnello {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void scheitere(const std::string& meldung, const fs::path& pfad, int fehler) {
  throw fs::filesystem_error(meldung, pfad, std::error_code(fehler, std::generic_category()));
}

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

void schreibe_dauerhaft(const fs::path& ziel, std::string_view text, const Schreibwahl& wahl) {
  const fs::path ordner = ziel.parent_path();
  if (!ordner.empty()) fs::create_directories(ordner);
  fs::path temp;
  int fd = -1;
  for (int versuch = 0; fd < 0; ++versuch) {
    temp = (ordner.empty() ? fs::path(".") : ordner) /
           (ziel.filename().string() + "." + hex(zufall_bytes(8)) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || versuch >= 10)) scheitere(wahl.meldung, temp, errno);
  }
  try {
    if (!schreibe_alles(fd, text)) scheitere(wahl.meldung, temp, errno);
    if (::fsync(fd) != 0) scheitere(wahl.meldung, temp, errno);
    mode_t modus = 0644;
    if (wahl.modus) {
      modus = static_cast<mode_t>(*wahl.modus & 07777);
    } else if (struct stat st {}; ::stat(ziel.c_str(), &st) == 0) {
      modus = st.st_mode & 07777;
    }
    // A failure leaves 0600 (or what the umask narrowed it to): never wider.
    (void)::fchmod(fd, modus);
    int zu = ::close(fd);
    fd = -1;
    if (zu != 0) scheitere(wahl.meldung, temp, errno);
    if (wahl.vor_umbenennen) wahl.vor_umbenennen(temp);
    // rename replaces a link at the target itself, never what it points to.
    if (::rename(temp.c_str(), ziel.c_str()) != 0) scheitere(wahl.meldung, ziel, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ordner_auf_platte(ordner);
}

void entferne_dauerhaft(const fs::path& ziel) {
  if (::unlink(ziel.c_str()) != 0) {
    if (errno == ENOENT) return;
    scheitere("Datei nicht entfernt", ziel, errno);
  }
  ordner_auf_platte(ziel.parent_path());
}

}  // namespace tarnello
