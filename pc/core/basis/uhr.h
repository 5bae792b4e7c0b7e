#pragma once
// The clocks as seconds in a double: the defaults of every injected clock.
#include <chrono>

namespace tarnello {

// Monotonic seconds since an arbitrary start: for time-outs and durations.
inline double monoton_jetzt() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds since the Unix epoch: for times that other devices or people read.
inline double wand_jetzt() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnello
