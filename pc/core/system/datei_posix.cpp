/*
 * Carries out the file operations of datei.h with POSIX calls. Both the durable replace and the
 * log file send their bytes through schreibe_alles, which deals with signals and partial writes.
 * The durable replace fills a temporary file, syncs and closes it, renames it over the target and
 * then syncs the folder; this order is what keeps a half-written target from ever appearing.
 * Failures leave as exceptions, error codes or a state in the result, depending on the function.
 */
#include "core/system/datei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace tarnello::sys {

namespace fs = std::filesystem;

namespace {

// Best effort: a folder that cannot be opened or synced is passed over silently, because the
// rename or unlink before it has already taken effect. A bare file name has an empty parent path,
// which stands for the current folder.
void ordner_auf_platte(const fs::path& ordner) {
  int ofd = ::open(ordner.empty() ? "." : ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ofd >= 0) {
    (void)::fsync(ofd);
    ::close(ofd);
  }
}

// A name part that no other writer picks at the same moment; O_EXCL settles
// the rare clash, so it need not be secret.
std::string zufallsteil() {
  static thread_local std::mt19937_64 zufall{std::random_device{}()};
  // Sixteen hex digits plus the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(zufall()));
  return text;
}

struct Schliesser {
  int fd;
  ~Schliesser() { ::close(fd); }
};

}  // namespace

bool schreibe_alles(int fd, std::string_view daten) {
  while (!daten.empty()) {
    ssize_t n = ::write(fd, daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered: with 4 of 10 written, the next round offers the
    // remaining 6.
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void schreibe_dauerhaft(const fs::path& ziel, std::string_view text, const Dauerhaft& wie) {
  // Always throws, so no step after a failed one runs. The error number is passed in as an
  // argument, before the cleanup below can change errno.
  auto fehler = [&](const fs::path& pfad, int nr) {
    throw fs::filesystem_error(wie.fehlertext, pfad, std::error_code(nr, std::generic_category()));
  };
  const fs::path ordner = ziel.parent_path();
  if (!ordner.empty()) fs::create_directories(ordner);
  mode_t modus = 0644;
  if (wie.modus) {
    modus = static_cast<mode_t>(*wie.modus);
  } else {
    // stat follows a link, so the mode comes from the file it points to. The mask drops the
    // setuid, setgid and sticky bits: 04755 becomes 0755.
    struct stat st {};
    if (::stat(ziel.c_str(), &st) == 0) modus = st.st_mode & 0777;
  }

  fs::path temp;
  int fd = -1;
  // Only a name clash is retried, and the eleventh clash in a row throws; other errors throw at
  // once.
  for (int versuch = 0; fd < 0; ++versuch) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on string + string of temporaries here.
    std::string name = ".";
    name.append(ziel.filename().string()).append(".").append(zufallsteil()).append(".tmp");
    temp = (ordner.empty() ? fs::path(".") : ordner) / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modus);
    if (fd < 0 && (errno != EEXIST || versuch >= 10)) fehler(temp, errno);
  }
  try {
    // The umask can only have narrowed the mode; a failure here keeps it narrower.
    (void)::fchmod(fd, modus);
    if (!schreibe_alles(fd, text)) fehler(temp, errno);
    if (::fsync(fd) != 0) fehler(temp, errno);
    int zu = ::close(fd);
    // Cleared before the result is checked, so that the handler below does not close a number that
    // may already belong to another thread's file.
    fd = -1;
    if (zu != 0) fehler(temp, errno);
    if (wie.vor_umbenennen) wie.vor_umbenennen(temp);
    if (::rename(temp.c_str(), ziel.c_str()) != 0) fehler(ziel, errno);
  } catch (...) {
    // Still open only if a step before the close failed; an exception from vor_umbenennen arrives
    // here with fd at -1.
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

void schreibe_neu(const fs::path& pfad, std::string_view inhalt, unsigned modus) {
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(modus));
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  const bool ok = schreibe_alles(fd, inhalt);
  // Saved now because close and unlink may overwrite errno.
  const int fehler = errno;
  // close stands first so that it runs even after a failed write.
  if (::close(fd) != 0 || !ok) {
    ::unlink(pfad.c_str());
    throw std::system_error(ok ? EIO : fehler, std::generic_category());
  }
}

std::error_code lege_ordner_an(const fs::path& pfad, unsigned modus) {
  if (::mkdir(pfad.c_str(), static_cast<mode_t>(modus)) != 0) return {errno, std::generic_category()};
  return {};
}

Gelesen lies_datei(const fs::path& pfad, std::uintmax_t hoechstens, Verweis verweis) {
  Gelesen g;
  // Clears the text, so a failed read never hands out partial content.
  auto scheitert = [&](Gelesen::Stand stand, int nr = 0) {
    g.stand = stand;
    if (nr) g.grund = std::error_code(nr, std::generic_category());
    g.text.clear();
    return std::move(g);
  };
  const int folgen = verweis == Verweis::nicht_folgen ? O_NOFOLLOW : 0;
  int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | folgen);
  if (fd < 0) {
    const int e = errno;
    return scheitert(e == ENOENT ? Gelesen::Stand::fehlt : Gelesen::Stand::nicht_lesbar, e);
  }
  Schliesser zu{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return scheitert(Gelesen::Stand::keine_datei);
  // A file of exactly hoechstens bytes is accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > hoechstens) return scheitert(Gelesen::Stand::zu_gross);
  char puffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, puffer, sizeof puffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return scheitert(Gelesen::Stand::nicht_lesbar, errno);
    }
    if (n == 0) break;
    g.text.append(puffer, static_cast<std::size_t>(n));
    if (g.text.size() > hoechstens) return scheitert(Gelesen::Stand::zu_gross);  // grew while reading
  }
  return g;
}

bool ist_ausfuehrbar(const fs::path& pfad) {
  std::error_code f;
  return fs::is_regular_file(pfad, f) && ::access(pfad.c_str(), X_OK) == 0;
}

std::optional<Dateistempel> stempel(const fs::path& pfad) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) return std::nullopt;
  // The inode changes with each durable replace, since the new file exists beside the old one
  // until the rename.
  return Dateistempel{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
}

Standardkanaele sichere_standardkanaele() {
  bool offen[3];
  for (int fd = 0; fd < 3; ++fd) {
    offen[fd] = ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
    // the lowest free number is this one, as the lower ones are open by now
    if (!offen[fd]) (void)::open("/dev/null", O_RDWR);
  }
  // Reports the state found at the start, not the one after the null device was put in.
  return {offen[1], offen[2]};
}

// ---------------------------------------------------------------- Anhangdatei

Anhangdatei::Anhangdatei(fs::path pfad, unsigned modus) : pfad_(std::move(pfad)), modus_(modus) { oeffne(); }

Anhangdatei::~Anhangdatei() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool Anhangdatei::oeffne() {
  if (fd_ < 0)
    fd_ = ::open(pfad_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(modus_));
  return fd_ >= 0;
}

std::optional<std::uintmax_t> Anhangdatei::groesse() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(static_cast<int>(fd_), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

void Anhangdatei::rotiere(const fs::path& alt) {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  // oeffne only opens when fd_ is negative, so without this it would keep the closed number.
  fd_ = -1;
  // rename replaces the older generation in one step; when it fails the
  // writes still go into the current file rather than being lost
  (void)std::rename(pfad_.c_str(), alt.c_str());
  oeffne();
}

bool Anhangdatei::schreibe(std::string_view text) {
  return fd_ >= 0 && schreibe_alles(static_cast<int>(fd_), text);
}

}  // namespace tarnello::sys
