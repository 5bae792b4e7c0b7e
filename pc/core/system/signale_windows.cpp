#include "core/system/signale.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnello::sys {

namespace {

// The console calls the handler on a thread of its own: it only records the
// request and wakes the waiter, like the POSIX signal wait.
struct Endewunsch {
  std::mutex lock;
  std::condition_variable cv;
  bool gekommen = false;
};

Endewunsch& wunsch() {
  static Endewunsch w;
  return w;
}

BOOL WINAPI bei_steuerung(DWORD art) {
  switch (art) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      Endewunsch& w = wunsch();
      {
        std::lock_guard<std::mutex> g(w.lock);
        w.gekommen = true;
      }
      w.cv.notify_all();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void ignoriere_sigpipe() {}
void sperre_sigpipe_im_faden() {}

void fange_ende_ab() {
  (void)wunsch();  // made before the handler can run
  SetConsoleCtrlHandler(bei_steuerung, TRUE);
}

// A request stays taken once seen, as a consumed signal does on POSIX.
bool warte_auf_ende(double sekunden) {
  Endewunsch& w = wunsch();
  std::unique_lock<std::mutex> g(w.lock);
  const auto dauer = std::chrono::duration<double>(sekunden > 0 ? std::min(sekunden, 1e9) : 0.0);
  const bool da = w.cv.wait_for(g, dauer, [&] { return w.gekommen; });
  w.gekommen = false;
  return da;
}

std::vector<int> endesignale() { return {}; }

}  // namespace tarnello::sys
