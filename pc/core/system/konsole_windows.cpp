#include "core/system/konsole.h"

#include <windows.h>

#include <atomic>

namespace tarnello::sys {

namespace {

// The mode to put back when Ctrl+C or the console's close ends the program
// while the echo is off; 0: nothing to put back.
std::atomic<HANDLE> offene_eingabe{nullptr};
std::atomic<DWORD> alter_modus{0};

BOOL WINAPI stelle_zurueck(DWORD) {
  if (HANDLE h = offene_eingabe.load()) SetConsoleMode(h, alter_modus.load());
  return FALSE;  // the next handler (or the default end) still runs
}

}  // namespace

// Fails without a console (output to a pipe or file), where the bytes go
// out unchanged anyway.
void bereite_konsole_vor() { SetConsoleOutputCP(CP_UTF8); }

bool ohne_echo(const std::function<void()>& lies) {
  HANDLE ein = GetStdHandle(STD_INPUT_HANDLE);
  DWORD modus = 0;
  if (ein == INVALID_HANDLE_VALUE || !ein || !GetConsoleMode(ein, &modus)) return false;
  alter_modus = modus;
  offene_eingabe = ein;
  // Added last, so it runs before the end request's handler.
  SetConsoleCtrlHandler(stelle_zurueck, TRUE);
  SetConsoleMode(ein, modus & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  struct Zurueck {
    HANDLE h;
    DWORD m;
    ~Zurueck() {
      SetConsoleMode(h, m);
      offene_eingabe = nullptr;
      SetConsoleCtrlHandler(stelle_zurueck, FALSE);
    }
  } zurueck{ein, modus};
  lies();
  // The line end the user typed is not echoed either: show it.
  DWORD n = 0;
  if (HANDLE aus = GetStdHandle(STD_OUTPUT_HANDLE); aus && aus != INVALID_HANDLE_VALUE) WriteConsoleW(aus, L"\r\n", 2, &n, nullptr);
  return true;
}

}  // namespace tarnello::sys
