#pragma once
// Small POSIX file helpers shared by the modules that write files themselves.
#include <string_view>

namespace tarnello {

// Writes all bytes, retrying after signals. False on a write error, with
// errno set by the failing write.
bool schreibe_alles(int fd, std::string_view daten);

}  // namespace tarnello
