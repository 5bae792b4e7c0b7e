#pragma once
// Which operating system this build is for. The one place outside the
// implementation files of this folder that knows it: every other module asks
// these constants instead of testing a platform macro.
#include <string_view>

namespace tarnello::sys {

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
inline constexpr std::string_view PLATTFORM = "windows";
#else
inline constexpr bool WINDOWS = false;
inline constexpr std::string_view PLATTFORM = "linux";
#endif

}  // namespace tarnello::sys
