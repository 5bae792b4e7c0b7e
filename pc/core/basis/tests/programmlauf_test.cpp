#include "core/basis/programmlauf.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

double sekunden_seit(std::chrono::steady_clock::time_point beginn) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
}

TEST(Programm, AusgabeCodeUndFrist) {
  ProgrammLauf l = fuehre_programm_aus({"sh", "-c", "printf 'aus\\377'; printf err >&2; exit 3"}, 10);
  EXPECT_EQ(l.code, 3);
  EXPECT_EQ(l.ausgabe, "aus\xef\xbf\xbd" "err");
  l = fuehre_programm_aus({"/gibt/es/nicht"}, 10);
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.ausgabe, "ProgrammNichtGefunden");
  // A child that keeps the pipes open after its parent ended does not hold us.
  l = fuehre_programm_aus({"sh", "-c", "sleep 30 & echo fertig"}, 10);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.ausgabe, "fertig\n");
  auto beginn = std::chrono::steady_clock::now();
  l = fuehre_programm_aus({"sleep", "30"}, 0.2);
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.ausgabe, "Zeitueberschreitung");
  EXPECT_LT(sekunden_seit(beginn), 10.0);
}

// The deadline holds in every state the child can leave its streams in: a
// child that closed its outputs gives no stream end to wait for.
TEST(Programm, FristGiltAuchOhneOffeneStroeme) {
  std::string gross(8u << 20, 'x');
  struct Fall {
    const char* skript;
    std::optional<std::string> eingabe;
  };
  const Fall faelle[] = {
      {"exec >&- 2>&-; exec sleep 30", std::nullopt},   // both outputs closed
      {"exec 2>&-; exec sleep 30", std::nullopt},       // one output open
      {"exec >&- 2>&-; exec sleep 30", gross},          // outputs closed, input still being written
      {"exec 0<&- >&- 2>&-; exec sleep 30", gross},     // nothing open at all
      {"while :; do echo z; done", std::nullopt},  // output never ends
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.skript);
    const auto beginn = std::chrono::steady_clock::now();
    ProgrammLauf l = fuehre_programm_aus({"sh", "-c", f.skript}, 0.5, f.eingabe);
    EXPECT_EQ(l.code, 1);
    EXPECT_EQ(l.ausgabe, "Zeitueberschreitung");
    EXPECT_LT(sekunden_seit(beginn), 10.0);
  }
}

// At its deadline the runner ends the program and reaps it before it returns.
TEST(Programm, FristBeendetUndErntetDasProgramm) {
  const std::string datei = ::testing::TempDir() + "programmlauf-" + std::to_string(::getpid());
  const auto beginn = std::chrono::steady_clock::now();
  ProgrammLauf l = fuehre_programm_aus({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", datei}, 1.0);
  const double dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.ausgabe, "Zeitueberschreitung");
  EXPECT_GE(dauer, 0.9);
  EXPECT_LT(dauer, 10.0);
  int pid = 0;
  std::ifstream(datei) >> pid;
  std::remove(datei.c_str());
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Programm, MitEingabe) {
  // without it: /dev/null, at its end at once
  ProgrammLauf l = fuehre_programm_aus({"sh", "-c", "cat; echo ende"}, 10);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.ausgabe, "ende\n");
  // the text, then its end; larger than a socket buffer, so it is written in
  // pieces while the output is read
  std::string gross;
  for (int i = 0; gross.size() < 3u << 20; ++i) gross += "Zeile " + std::to_string(i) + "\n";
  l = fuehre_programm_aus({"sh", "-c", "cat; echo ende >&2"}, 60, gross);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.ausgabe, gross + "ende\n");
  l = fuehre_programm_aus({"sh", "-c", "read -r z; echo \"[$z]\"; exit 4"}, 10, std::string("eins zwei\ndrei\n"));
  EXPECT_EQ(l.code, 4);
  EXPECT_EQ(l.ausgabe, "[eins zwei]\n");
  l = fuehre_programm_aus({"sh", "-c", "cat"}, 10, std::string());
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.ausgabe, "");
  // a program that ends without reading: no SIGPIPE for us, its own result
  l = fuehre_programm_aus({"sh", "-c", "exec 0<&-; echo weg; exit 2"}, 10, gross);
  EXPECT_EQ(l.code, 2);
  EXPECT_EQ(l.ausgabe, "weg\n");
  // a program that never reads and never ends still meets the time limit
  const auto beginn = std::chrono::steady_clock::now();
  l = fuehre_programm_aus({"sleep", "30"}, 0.2, gross);
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.ausgabe, "Zeitueberschreitung");
  EXPECT_LT(sekunden_seit(beginn), 10.0);
  // a missing program with input
  l = fuehre_programm_aus({"/gibt/es/nicht"}, 10, std::string("x\n"));
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.ausgabe, "ProgrammNichtGefunden");
}

}  // namespace
}  // namespace tarnello
