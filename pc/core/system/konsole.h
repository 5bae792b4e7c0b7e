#pragma once
// The user's terminal.
#include <functional>

namespace tarnello::sys {

// First step of a console program: Windows consoles show output in the
// machine's legacy code page, which turns our UTF-8 umlauts into two
// wrong characters each, so the console is told to read our bytes as
// UTF-8. Nothing to do elsewhere, where the terminal speaks UTF-8.
void bereite_konsole_vor();

// Runs `lies` with the terminal's echo off (the line end is still shown) and
// turns the echo back on afterwards, also when Ctrl+C, SIGTERM or a hang-up
// end the program meanwhile (the terminal is put back first, then the signal
// does what it would have done). False, with `lies` not run, when standard
// input is no terminal.
bool ohne_echo(const std::function<void()>& lies);

}  // namespace tarnello::sys
