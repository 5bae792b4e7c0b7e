#include "core/system/zeit.h"

#include <time.h>

namespace tarnello::sys {

// The C runtime's thread-safe form, with its arguments the other way round.
bool ortszeit(std::time_t t, std::tm& ergebnis) { return ::localtime_s(&ergebnis, &t) == 0; }

}  // namespace tarnello::sys
