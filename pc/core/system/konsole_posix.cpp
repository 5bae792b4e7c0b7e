#include "core/system/konsole.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace tarnello::sys {
namespace {

// The terminal state while echo is off, so that a signal can put it back.
struct termios echo_vorher;
volatile sig_atomic_t echo_aus = 0;

void stelle_echo_her_und_ende(int signal) {
  if (echo_aus) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &echo_vorher);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void bereite_konsole_vor() {}

bool ohne_echo(const std::function<void()>& lies) {
  struct termios t {};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &t) != 0) return false;
  // Echo goes off before the caller asks, so that nothing typed after the
  // question is ever shown; a signal meanwhile puts the terminal back first.
  echo_vorher = t;
  struct sigaction neu {}, alt_int {}, alt_term {}, alt_hup {};
  neu.sa_handler = stelle_echo_her_und_ende;
  sigemptyset(&neu.sa_mask);
  ::sigaction(SIGINT, &neu, &alt_int);
  ::sigaction(SIGTERM, &neu, &alt_term);
  ::sigaction(SIGHUP, &neu, &alt_hup);
  struct termios ohne = t;
  ohne.c_lflag &= static_cast<tcflag_t>(~ECHO);
  ohne.c_lflag |= ECHONL;
  echo_aus = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &ohne);
  struct Zurueck {
    struct termios t;
    struct sigaction alt_int, alt_term, alt_hup;
    ~Zurueck() {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
      echo_aus = 0;
      ::sigaction(SIGINT, &alt_int, nullptr);
      ::sigaction(SIGTERM, &alt_term, nullptr);
      ::sigaction(SIGHUP, &alt_hup, nullptr);
    }
  } zurueck{t, alt_int, alt_term, alt_hup};
  lies();
  return true;
}

}  // namespace tarnello::sys
