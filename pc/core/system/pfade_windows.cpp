/*
 * Answers the same questions through wide Win32 calls, converting names and plain text at the
 * public functions. Environment reads, the folder lookups among them, share one reader of the
 * process's block, which enlarges its buffer until the value fits. Folder lookups also count an
 * empty value as absent.
 */
#include "core/system/pfade.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

namespace {

// The process's own environment block, which CreateProcessW hands to
// children, read wide so that a non-ASCII value keeps its UTF-8 form.
std::optional<std::wstring> wert(const std::wstring& name) {
  std::vector<wchar_t> puffer(256);
  while (true) {
    // A return of 0 means either missing or empty, and only the last error tells them apart.
    // Without this reset, an error left by an earlier call could make an empty value look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), puffer.data(), static_cast<DWORD>(puffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // On success n leaves out the terminator; when the buffer is too small it includes it. A value
    // of 255 characters fits the first 256, while one of 256 returns 257 and is read again. The
    // loop covers a value that grows between two calls.
    if (n < puffer.size()) return std::wstring(puffer.data(), n);
    puffer.resize(n);
  }
}

std::optional<std::filesystem::path> nicht_leer(const wchar_t* name) {
  auto v = wert(name);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::filesystem::path> eigenes_programm() {
  std::vector<wchar_t> puffer(MAX_PATH);
  while (puffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, puffer.data(), static_cast<DWORD>(puffer.size()));
    if (n == 0) return std::nullopt;
    // A cut path returns the full buffer size, so only a smaller n proves the path is whole: 260
    // from a buffer of 260 means another try with 520.
    if (n < puffer.size()) return std::filesystem::path(std::wstring(puffer.data(), n));
    puffer.resize(puffer.size() * 2);  // cut: the buffer was too small
  }
  return std::nullopt;
}

std::optional<std::string> umgebung(const std::string& name) {
  auto v = wert(detail::breit(name));
  if (!v) return std::nullopt;
  return detail::schmal(*v);
}

// Both the system's block (what children get) and the C runtime's copy (what
// libraries read with getenv) are changed.
void setze_umgebung(const std::string& name, const std::string& wert_, bool ueberschreiben) {
  const std::wstring n = detail::breit(name);
  // Tests presence, not content, so a variable set to an empty value is kept too.
  if (!ueberschreiben && wert(n)) return;
  const std::wstring w = detail::breit(wert_);
  SetEnvironmentVariableW(n.c_str(), w.c_str());
  if (!w.empty()) ::_wputenv_s(n.c_str(), w.c_str());  // an empty value would remove it there
}

void entferne_umgebung(const std::string& name) {
  const std::wstring n = detail::breit(name);
  // Null deletes the variable; an empty string would leave it set but empty.
  SetEnvironmentVariableW(n.c_str(), nullptr);
  ::_wputenv_s(n.c_str(), L"");
}

char listentrenner() { return ';'; }

std::optional<std::filesystem::path> heimordner() { return nicht_leer(L"USERPROFILE"); }

std::optional<std::string> benutzername() {
  wchar_t puffer[257] = {};
  DWORD n = static_cast<DWORD>(std::size(puffer));
  if (!GetUserNameW(puffer, &n) || !puffer[0]) return std::nullopt;
  return detail::schmal(puffer);
}

std::optional<std::string> rechnername() {
  wchar_t puffer[256] = {};
  DWORD n = static_cast<DWORD>(std::size(puffer));
  if (!GetComputerNameExW(ComputerNameDnsHostname, puffer, &n) || !puffer[0]) return std::nullopt;
  // On success n excludes the terminator here, so it serves as the length.
  return detail::schmal(std::wstring(puffer, n));
}

unsigned benutzernummer() { return 0; }

std::optional<std::filesystem::path> laufzeitordner() { return nicht_leer(L"XDG_RUNTIME_DIR"); }

std::filesystem::path private_ablage() {
  if (auto lokal = lokale_programmdaten()) return *lokal;
  return heimordner().value_or(".");
}

std::optional<std::filesystem::path> programmdaten() { return nicht_leer(L"APPDATA"); }
std::optional<std::filesystem::path> lokale_programmdaten() { return nicht_leer(L"LOCALAPPDATA"); }

}  // namespace tarnello::sys
