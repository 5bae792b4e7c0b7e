#pragma once
// Text to and from the wide (UTF-16) Windows calls, in one place: everything
// above this folder speaks UTF-8. Private to the *_windows.cpp files.
#include <windows.h>

#include <string>
#include <string_view>

namespace tarnello::sys::detail {

// Invalid UTF-8 becomes U+FFFD rather than an empty or cut result, so that a
// hostile byte never silently drops the rest of a path or argument.
inline std::wstring breit(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// A lone surrogate from the system becomes U+FFFD.
inline std::string schmal(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's message for an error code, without the trailing line break.
inline std::string systemtext(DWORD code) {
  wchar_t* puffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&puffer), 0, nullptr);
  std::wstring w = n && puffer ? std::wstring(puffer, n) : std::wstring();
  if (puffer) LocalFree(puffer);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  if (w.empty()) return "Fehler " + std::to_string(code);
  return schmal(w);
}

}  // namespace tarnello::sys::detail
