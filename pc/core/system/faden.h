#pragma once
// The name of the calling thread as the system shows it (ps, top, gdb).

namespace tarnello::sys {

// Sets the name, already cut to what the system holds (basis/faden.h cuts it).
void setze_fadenname(const char* name);

}  // namespace tarnello::sys
