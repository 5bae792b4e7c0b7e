#include "core/system/signale.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace tarnello::sys {
namespace {

sigset_t ende_menge() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

void ignoriere_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// A SIGPIPE blocked here stays pending with the thread that wrote and ends
// with it.
void sperre_sigpipe_im_faden() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// Blocked in the calling thread and so in every thread it starts later; the
// requests stay pending until sigtimedwait takes them.
void fange_ende_ab() {
  const sigset_t s = ende_menge();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool warte_auf_ende(double sekunden) {
  const sigset_t s = ende_menge();
  if (!(sekunden > 0)) sekunden = 0;
  timespec t{};
  t.tv_sec = static_cast<time_t>(sekunden);
  t.tv_nsec = static_cast<long>((sekunden - static_cast<double>(t.tv_sec)) * 1e9);
  while (true) {
    const int n = ::sigtimedwait(&s, nullptr, &t);
    if (n > 0) return true;
    if (errno != EINTR) return false;
  }
}

std::vector<int> endesignale() { return {SIGTERM, SIGINT}; }

}  // namespace tarnello::sys
