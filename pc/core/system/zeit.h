#pragma once
// Calendar time as the user's time zone shows it, and as UTC.
#include <ctime>

namespace tarnello::sys {

// The local time of t; false when the system cannot convert it. Safe beside
// other threads, unlike std::localtime.
bool ortszeit(std::time_t t, std::tm& ergebnis);

// The UTC calendar time of t (HTTP dates, ONVIF time stamps); false when the
// system cannot convert it. Safe beside other threads, unlike std::gmtime.
bool weltzeit(std::time_t t, std::tm& ergebnis);

}  // namespace tarnello::sys
