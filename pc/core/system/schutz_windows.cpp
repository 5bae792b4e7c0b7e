#include "core/system/schutz.h"

#include <windows.h>

#include <vector>

namespace tarnello::sys {

// Windows writes no core file of its own; the dump that can hold a secret is
// the one Windows Error Reporting keeps of a crash, so the running program is
// excluded from it for this user. wer.dll is loaded at run time: the build
// needs no extra import library, and a system without it just gives false.
// Another process of the same account can still read our memory (there is no
// counterpart to PR_SET_DUMPABLE short of a separate account).
bool verbiete_speicherabbild() {
  std::vector<wchar_t> pfad(MAX_PATH);
  DWORD n = 0;
  while ((n = GetModuleFileNameW(nullptr, pfad.data(), static_cast<DWORD>(pfad.size()))) == pfad.size() &&
         pfad.size() < 32768)
    pfad.resize(pfad.size() * 2);
  if (n == 0 || n == pfad.size()) return false;
  HMODULE wer = LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wer) return false;
  using Ausschluss = HRESULT(WINAPI*)(PCWSTR, BOOL);
  auto f = reinterpret_cast<Ausschluss>(reinterpret_cast<void*>(GetProcAddress(wer, "WerAddExcludedApplication")));
  // The module stays loaded: it is tiny and may be asked again by the system.
  return f && SUCCEEDED(f(pfad.data(), FALSE));
}

}  // namespace tarnello::sys
