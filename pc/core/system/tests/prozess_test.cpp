#include "core/system/prozess.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnello::sys {
namespace {

namespace fs = std::filesystem;

std::string lies_alles(Kindprozess& k, Strom s) {
  std::string r;
  char b[4096];
  while (auto n = k.lies(s, b, sizeof b, 10.0)) {
    if (*n == 0) break;
    r.append(b, *n);
  }
  return r;
}

bool weg(int pid) {
  errno = 0;
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(Kindprozess, FehlerInDieAusgabeUndAusgang) {
  auto k = Kindprozess::starte({"sh", "-c", "echo a; echo b >&2; echo c; exit 7"},
                               {Kanal::nichts, Kanal::rohr, Kanal::wie_ausgabe});
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->offen(Strom::fehler));
  EXPECT_EQ(lies_alles(*k, Strom::ausgabe), "a\nb\nc\n");
  const Ausgang a = k->warte();
  EXPECT_EQ(a.code, 7);
  EXPECT_EQ(a.signal, 0);
  Kindfehler warum = Kindfehler::system;
  EXPECT_FALSE(Kindprozess::starte({"/gibt/es/nicht"}, {}, &warum));
  EXPECT_EQ(warum, Kindfehler::nicht_startbar);
  EXPECT_FALSE(Kindprozess::starte({}, {}, &warum));
  EXPECT_EQ(warum, Kindfehler::argumente);
}

// A silent child meets the read deadline; killed, it is reaped with its signal,
// and the destructor reaps a child that still runs.
TEST(Kindprozess, FristToetenUndErnten) {
  auto k = Kindprozess::starte({"sleep", "30"});
  ASSERT_TRUE(k);
  char b[16];
  const auto beginn = std::chrono::steady_clock::now();
  EXPECT_FALSE(k->lies(Strom::ausgabe, b, sizeof b, 0.2));
  EXPECT_GE(std::chrono::steady_clock::now() - beginn, std::chrono::milliseconds(190));
  EXPECT_FALSE(k->warte(0.0));
  k->toete();
  const Ausgang a = k->warte();
  EXPECT_FALSE(a.code);
  EXPECT_EQ(a.signal, SIGKILL);
  EXPECT_TRUE(weg(k->kennung()));
  k->toete();  // reaped: nothing is signalled any more

  int pid;
  {
    auto laeuft = Kindprozess::starte({"sleep", "30"});
    ASSERT_TRUE(laeuft);
    pid = laeuft->kennung();
  }
  EXPECT_TRUE(weg(pid));
}

// A detached child has a session of its own, only the null device on its
// three streams, and leaves no zombie behind.
TEST(Kindprozess, Losgeloest) {
  const fs::path datei = fs::path(::testing::TempDir()) / ("losgeloest-" + std::to_string(::getpid()));
  ASSERT_FALSE(starte_losgeloest({"sh", "-c", "echo $$ > \"$0.teil\"; mv \"$0.teil\" \"$0\"; exec sleep 1",
                                  datei.string()}));
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(datei) && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int pid = 0;
  std::ifstream(datei) >> pid;
  fs::remove(datei);
  ASSERT_GT(pid, 0);
  // sleep has replaced the shell once its stat names it
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::string stat;
  while (stat.find("(sleep)") == std::string::npos && std::chrono::steady_clock::now() < ende) {
    std::ifstream s(proc / "stat");
    stat.assign(std::istreambuf_iterator<char>(s), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::istringstream felder(stat.substr(stat.rfind(')') + 2));
  std::string zustand;
  int eltern = 0, gruppe = 0, sitzung = 0;
  felder >> zustand >> eltern >> gruppe >> sitzung;
  EXPECT_EQ(sitzung, pid);
  std::vector<std::string> kanaele;
  for (const auto& e : fs::directory_iterator(proc / "fd")) kanaele.push_back(e.path().filename().string());
  std::sort(kanaele.begin(), kanaele.end());
  EXPECT_EQ(kanaele, (std::vector<std::string>{"0", "1", "2"}));
  for (const char* n : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / n), "/dev/null") << n;
  while (!weg(pid) && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weg(pid));
}

// The command line a Windows child parses back into its arguments: each row
// was checked against CommandLineToArgvW. Wrong escaping shifts or merges
// arguments (a path ending in a backslash swallowing the next one).
TEST(Kindprozess, WindowsBefehlszeile) {
  struct Fall {
    std::vector<std::string> argumente;
    std::optional<std::string> zeile;
  };
  const Fall faelle[] = {
      {{"ffmpeg", "-i", "rtsp://h/x"}, "ffmpeg -i rtsp://h/x"},
      {{"C:\\Program Files\\f.exe", "a"}, "\"C:\\Program Files\\f.exe\" a"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b"}, "p \"a b\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "a\\b"}, "p a\\b"},  // no quoting: backslashes stay literal
      {{"p", "C:\\ordner mit\\"}, "p \"C:\\ordner mit\\\\\""},
      {{"p", "x\\\\\"y z"}, "p \"x\\\\\\\\\\\"y z\""},
      {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {{"p", "tab\tneu\nzeile"}, "p \"tab\tneu\nzeile\""},
      {{"p", "\xc3\xa4 \xe2\x82\xac"}, "p \"\xc3\xa4 \xe2\x82\xac\""},
      {{"mit \"quote"}, std::nullopt},
      {{"p", std::string("a\0b", 3)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Fall& f : faelle) {
    std::string name;
    for (const auto& a : f.argumente) name += "[" + a + "]";
    EXPECT_EQ(detail::windows_befehlszeile(f.argumente), f.zeile) << name;
  }
}

}  // namespace
}  // namespace tarnello::sys
