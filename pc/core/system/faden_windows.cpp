#include "core/system/faden.h"

#include <pthread.h>
#include <windows.h>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

// SetThreadDescription exists from Windows 10 1607 on; looked up at run time
// so the program still starts on a system (or Wine) without it, where the
// thread just stays unnamed.
void setze_fadenname(const char* name) {
  using Setzer = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const Setzer setzer = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<Setzer>(reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")))
             : nullptr;
  }();
  if (!name) return;
  if (setzer) setzer(GetCurrentThread(), detail::breit(name).c_str());
  // std::thread runs on MinGW's POSIX threads, which keep a name of their
  // own: what pthread_getname_np and gdb's MinGW port read back.
  pthread_setname_np(pthread_self(), name);
}

}  // namespace tarnello::sys
