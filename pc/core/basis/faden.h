#pragma once
// Names of threads as the system shows them (ps, top, gdb, /proc).
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnello {

// Longest thread name the system keeps, in bytes.
inline constexpr std::size_t FADENNAME_MAX = 15;

// The name cut to FADENNAME_MAX bytes without splitting a UTF-8 sequence;
// put the distinguishing part first, the cut takes the end.
std::string fadenname(std::string_view name);

// Names the calling thread.
void setze_fadenname(std::string_view name);

}  // namespace tarnello
