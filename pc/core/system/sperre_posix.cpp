#include "core/system/sperre.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

}  // namespace tarnello::sys
