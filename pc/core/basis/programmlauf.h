#pragma once
// Runs another program without a shell and with a time limit: the one way
// this project starts a short-lived helper program and reads what it says.
#include <optional>
#include <string>
#include <vector>

namespace tarnello {

// Result of one run of a program: exit code and combined output.
struct ProgrammLauf {
  int code = 1;
  std::string ausgabe;
};

// Runs an argument list (program first; a bare name is looked up on PATH)
// as a child process: standard output followed by standard error, invalid UTF-8
// replaced. Standard input is `eingabe` followed by its end, or /dev/null
// without it; a program that stops reading early is no failure of ours. A
// failure to start or a time-out gives exit code 1 and the kind of failure as
// output.
ProgrammLauf fuehre_programm_aus(const std::vector<std::string>& argumente, double frist_s = 180,
                                 const std::optional<std::string>& eingabe = std::nullopt);

}  // namespace tarnello
