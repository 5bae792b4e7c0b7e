#include "core/system/sperre.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnello::sys {

namespace fs = std::filesystem;

namespace {

std::mutex sperren_lock;
std::vector<int>& gehaltene_sperren() {
  static auto* fds = new std::vector<int>;  // held until the process ends
  return *fds;
}

Einzelinstanz ergebnis(Einzelinstanz::Stand stand, int nr = 0) {
  Einzelinstanz e;
  e.stand = stand;
  if (nr) e.grund = std::error_code(nr, std::generic_category());
  return e;
}

}  // namespace

Einzelinstanz nimm_einzelinstanz(const fs::path& pfad, std::string_view) {
  using S = Einzelinstanz::Stand;
  if (pfad.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(pfad.parent_path(), ec);
    if (ec) {
      Einzelinstanz e = ergebnis(S::ordner_fehlt);
      e.grund = ec;
      return e;
    }
  }
  // Read and append, created when missing, never truncated. In a shared
  // temporary folder another user could have put a link or a file of his
  // own there: no link is followed, and the open file must be ours.
  int fd = ::open(pfad.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0600);
  if (fd < 0) {
    const int fehler = errno;
    return ergebnis(fehler == ELOOP ? S::verweis : S::nicht_offen, fehler);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return ergebnis(S::fremd);
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int fehler = errno;
    ::close(fd);
    return ergebnis(fehler == EWOULDBLOCK ? S::vergeben : S::nicht_sperrbar, fehler);
  }
  std::lock_guard<std::mutex> g(sperren_lock);
  gehaltene_sperren().push_back(fd);
  return ergebnis(S::gehalten);
}

namespace {

// The process holding a flock on the file (device, inode), from the
// system's lock table; waiting requests ("->") are skipped.
std::optional<pid_t> flock_halter(dev_t geraet, ino_t knoten) {
  std::ifstream tabelle("/proc/locks");
  std::string zeile;
  char kennung[64];
  std::snprintf(kennung, sizeof kennung, "%02x:%02x:%llu", major(geraet), minor(geraet),
                static_cast<unsigned long long>(knoten));
  while (std::getline(tabelle, zeile)) {
    std::istringstream w(zeile);
    std::string nr, art, weise, zugriff, pid, ort;
    if (!(w >> nr >> art)) continue;
    if (art == "->") continue;
    if (art != "FLOCK" || !(w >> weise >> zugriff >> pid >> ort)) continue;
    if (ort != kennung) continue;
    try {
      const long n = std::stol(pid);
      if (n > 0) return static_cast<pid_t>(n);
    } catch (...) {
    }
  }
  return std::nullopt;
}

// The real user of a process, from its status file.
std::optional<uid_t> benutzer_von(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string zeile;
  while (std::getline(status, zeile)) {
    if (zeile.rfind("Uid:", 0) != 0) continue;
    std::istringstream w(zeile.substr(4));
    unsigned long long uid;
    if (w >> uid) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// The file name of a process's program; a program file replaced since its
// start is still the same program.
std::optional<std::string> programm_von(pid_t pid) {
  std::error_code ec;
  std::string ziel = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return std::nullopt;
  const std::string geloescht = " (deleted)";
  if (ziel.size() > geloescht.size() && ziel.compare(ziel.size() - geloescht.size(), geloescht.size(), geloescht) == 0)
    ziel.resize(ziel.size() - geloescht.size());
  return fs::path(ziel).filename().string();
}

struct Griff {
  int fd = -1;
  ~Griff() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Sperrhalter beende_sperrhalter(const fs::path& sperrdatei, std::string_view programm, double frist_s) {
  struct stat st{};
  if (::lstat(sperrdatei.c_str(), &st) != 0) return Sperrhalter::keiner;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return Sperrhalter::fremd;
  const auto pid = flock_halter(st.st_dev, st.st_ino);
  if (!pid) return Sperrhalter::keiner;
  // The handle first, then the checks: they are then about the process the
  // handle names, even if the first holder ended and its number was reused.
  Griff griff;
  griff.fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (griff.fd < 0) return errno == ESRCH ? Sperrhalter::keiner : Sperrhalter::unbekannt;
  if (flock_halter(st.st_dev, st.st_ino) != pid) return Sperrhalter::keiner;
  if (benutzer_von(*pid) != ::getuid() || programm_von(*pid) != std::string(programm)) return Sperrhalter::fremd;
  if (::syscall(SYS_pidfd_send_signal, griff.fd, SIGTERM, nullptr, 0) != 0)
    return errno == ESRCH ? Sperrhalter::beendet : Sperrhalter::unbekannt;
  // The handle becomes readable when the process has ended.
  const auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(frist_s);
  for (;;) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
    pollfd p{griff.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, rest.count())));
    if (r > 0) return Sperrhalter::beendet;
    if (r == 0) return Sperrhalter::laeuft_noch;
    if (errno != EINTR) return Sperrhalter::unbekannt;
  }
}

}  // namespace tarnello::sys
