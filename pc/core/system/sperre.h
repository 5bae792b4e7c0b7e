#pragma once
// One running instance per user: whoever holds the guard first is the
// instance, and the guard goes with the process, also when it crashes.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarnello::sys {

struct Einzelinstanz {
  enum class Stand {
    gehalten,          // this process holds it now (until it ends)
    vergeben,          // another process holds it
    ordner_fehlt,      // the lock file's folder cannot be made
    verweis,           // a symbolic link lies at the lock file's path
    nicht_offen,       // the lock file cannot be opened
    fremd,             // not a regular file of this user
    nicht_sperrbar,    // the lock itself failed
  };
  Stand stand = Stand::gehalten;
  std::error_code grund;  // the system's reason where there is one
};

// POSIX: an exclusive flock on sperrdatei, created (0600) with its folder
// when missing, never truncated, opened without following a link and only
// used when it is a regular file of this user, so that nobody else can point
// it elsewhere or hold it for us; the descriptor is close-on-exec, so a child
// never inherits the lock. Windows: the named mutex `name`. Holding the same
// file twice in one process fails like a second process would.
Einzelinstanz nimm_einzelinstanz(const std::filesystem::path& sperrdatei, std::string_view name);

// Ending the instance that holds a lock, so that a new one can start.
enum class Sperrhalter {
  keiner,         // nobody holds the lock (also: no lock file)
  beendet,        // the holder was asked to end and has ended
  laeuft_noch,    // the holder was asked to end and still runs at the deadline
  fremd,          // the lock file or its holder is not this user's, or not `programm`
  unbekannt,      // the system cannot tell who holds it (Windows: a mutex has no owner to ask)
};

// POSIX: finds the process holding the flock on sperrdatei (the system's lock
// table), and only when the file is a regular file of this user, the holder
// runs as this user and its program file is named `programm`, asks it to end
// (SIGTERM, through a process handle taken before the checks, so a process id
// reused meanwhile is never hit) and waits up to `frist_s` for its end.
Sperrhalter beende_sperrhalter(const std::filesystem::path& sperrdatei, std::string_view programm,
                               double frist_s);

}  // namespace tarnello::sys
