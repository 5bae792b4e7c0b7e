#pragma once
// The user's terminal.
#include <functional>

namespace tarnello::sys {

// Runs `lies` with the terminal's echo off (the line end is still shown) and
// turns the echo back on afterwards, also when Ctrl+C, SIGTERM or a hang-up
// end the program meanwhile (the terminal is put back first, then the signal
// does what it would have done). False, with `lies` not run, when standard
// input is no terminal.
bool ohne_echo(const std::function<void()>& lies);

}  // namespace tarnello::sys
