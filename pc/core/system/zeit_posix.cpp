/*
 * Fills local calendar fields through localtime_r, which uses the caller's buffer.
 */
#include "core/system/zeit.h"

namespace tarnello::sys {

bool ortszeit(std::time_t t, std::tm& ergebnis) { return ::localtime_r(&t, &ergebnis) != nullptr; }

}  // namespace tarnello::sys
