// The command line a Windows child is given, parsed back by the system's
// own parser: what the child really sees as its arguments.
#include "core/system/prozess.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/plattform.h"

namespace tarnello::sys {
namespace {

#ifdef _WIN32
std::wstring breit(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::vector<std::wstring>> zerlegt(const std::string& zeile) {
  int n = 0;
  wchar_t** teile = CommandLineToArgvW(breit(zeile).c_str(), &n);
  if (!teile) return std::nullopt;
  std::vector<std::wstring> aus(teile, teile + n);
  LocalFree(teile);
  return aus;
}
#else
std::wstring breit(const std::string&) { return {}; }
std::optional<std::vector<std::wstring>> zerlegt(const std::string&) { return std::nullopt; }
#endif

// Backslash runs before quotes and at the end, quotes inside, white space of
// every kind, empty words, and text beyond ASCII: each list must come back
// from CommandLineToArgvW word for word.
TEST(WindowsBefehlszeile, CommandLineToArgvWGibtDieArgumenteZurueck) {
  if (!WINDOWS) GTEST_SKIP() << "the parser is Windows' own";
  const std::vector<std::vector<std::string>> faelle = {
      {"ffmpeg", "-i", "rtsp://h/x"},
      {"C:\\Program Files\\f.exe", "a"},
      {"C:\\Programme\\f.exe", "C:\\ordner\\"},
      {"p", ""},
      {"p", "", ""},
      {"p", "a b"},
      {"p", "a\"b"},
      {"p", "\""},
      {"p", "\"\""},
      {"p", "a\\b"},
      {"p", "C:\\ordner mit\\"},
      {"p", "C:\\ordner mit\\\\"},
      {"p", "x\\\\\"y z"},
      {"p", "a\\\"b"},
      {"p", "\\\\server\\freigabe\\"},
      {"p", "tab\tneu\nzeile", "v\vende"},
      {"p", "\xc3\xa4 \xe2\x82\xac", "\xf0\x9f\x90\x9f"},
      {"p", "-filter", "drawtext=text='a b':x=1", "a\\\\ \\\"b\\"},
  };
  for (const auto& argumente : faelle) {
    std::string name;
    for (const auto& a : argumente) name += "[" + a + "]";
    SCOPED_TRACE(name);
    const auto zeile = detail::windows_befehlszeile(argumente);
    ASSERT_TRUE(zeile);
    std::vector<std::wstring> erwartet;
    for (const auto& a : argumente) erwartet.push_back(breit(a));
    EXPECT_EQ(zerlegt(*zeile), erwartet) << *zeile;
  }
}

}  // namespace
}  // namespace tarnello::sys
