#pragma once
// Calendar time as the user's time zone shows it.
#include <ctime>

namespace tarnello::sys {

// The local time of t; false when the system cannot convert it. Safe beside
// other threads, unlike std::localtime.
bool ortszeit(std::time_t t, std::tm& ergebnis);

}  // namespace tarnello::sys
