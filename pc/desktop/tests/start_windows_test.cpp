// The single instance of the Windows client: the named mutex of a running
// client refuses a second start, which leaves exactly one line in the
// running client's log and nothing else.
#include "desktop/start.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace tarnello {
namespace {

namespace fs = std::filesystem;

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DesktopStartWindows, ZweiteInstanzSchreibtIhreZeileInsLogDerLaufenden) {
  const fs::path ordner =
      fs::temp_directory_path() / ("tarnello_zweite_instanz_" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(ordner);
  fs::create_directories(ordner / "Tarnello");
  const std::string eigene = "2027-01-01 00:00:00 tarnello Tarnello 1.0 gestartet\n";
  std::ofstream(ordner / "Tarnello" / "log.txt", std::ios::binary) << eigene;

  // The running client holds the mutex as its start-up takes it.
  HANDLE laufende = CreateMutexW(nullptr, FALSE, L"Global\\TarnelloDesktop");
  ASSERT_NE(laufende, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "ein anderer Client laeuft schon";

  // A configuration that does not exist: a start that is not refused ends
  // with 2 at once instead of running.
  const Umgebung umgebung = umgebung_aus({{"LOCALAPPDATA", ordner.string()}, {"APPDATA", ordner.string()}});
  const int code = desktop_main({"tarnello_desktop", "--konfig", (ordner / "fehlt.json").string()}, umgebung);
  CloseHandle(laufende);

  EXPECT_EQ(code, 0);
  const std::string log = lies(ordner / "Tarnello" / "log.txt");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(eigene + "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d tarnello Tarnello laeuft bereits\n")))
      << log;
  fs::remove_all(ordner);
}

}  // namespace
}  // namespace tarnello
