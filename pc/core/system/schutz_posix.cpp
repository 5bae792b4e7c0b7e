#include "core/system/schutz.h"

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tarnello::sys {

bool verbiete_speicherabbild() {
  bool gelungen = true;
  // Both limits: a lowered hard limit cannot be raised without privileges,
  // and children (ffmpeg, adb) inherit it.
  const rlimit null{0, 0};
  if (::setrlimit(RLIMIT_CORE, &null) != 0) gelungen = false;
#if defined(__linux__)
  // Also covers a core pattern that pipes to a handler (systemd-coredump,
  // apport), which ignores RLIMIT_CORE.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) gelungen = false;
#endif
  return gelungen;
}

}  // namespace tarnello::sys
