#include "core/system/pfade.h"

namespace tarnello::sys {

std::optional<std::filesystem::path> eigenes_programm() {
  std::error_code f;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", f);
  if (f || p.empty()) return std::nullopt;
  return p;
}

}  // namespace tarnello::sys
