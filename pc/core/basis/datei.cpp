#include "core/basis/datei.h"

#include <unistd.h>

#include <cerrno>

namespace tarnello {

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

}  // namespace tarnello
