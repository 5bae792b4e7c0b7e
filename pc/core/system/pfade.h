#pragma once
// Where this process and its user live on the machine.
#include <filesystem>
#include <optional>

namespace tarnello::sys {

// The running program's own file; absent when the system cannot tell.
std::optional<std::filesystem::path> eigenes_programm();

}  // namespace tarnello::sys
