#include "core/system/sperre.h"

#include <windows.h>

#include <string>

namespace tarnello::sys {

// A named mutex in the global namespace guards all sessions of the machine;
// the system drops it with the last handle, so the handle stays open until
// the process ends. The lock file is not used here.
Einzelinstanz nimm_einzelinstanz(const std::filesystem::path&, std::string_view name) {
  const std::wstring breit(name.begin(), name.end());  // the name is ASCII
  HANDLE mutex = CreateMutexW(nullptr, FALSE, breit.c_str());
  const DWORD fehler = GetLastError();
  Einzelinstanz e;
  if (!mutex) {
    e.stand = Einzelinstanz::Stand::nicht_sperrbar;
    e.grund = std::error_code(static_cast<int>(fehler), std::system_category());
  } else if (fehler == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    e.stand = Einzelinstanz::Stand::vergeben;
  }
  return e;
}

// The mutex names no owner that could be asked to end.
Sperrhalter beende_sperrhalter(const std::filesystem::path&, std::string_view, double) {
  return Sperrhalter::unbekannt;
}

}  // namespace tarnello::sys
