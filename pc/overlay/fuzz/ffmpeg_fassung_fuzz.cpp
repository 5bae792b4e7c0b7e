// Hostile output of a program standing where ffmpeg should be: reading its
// version must never crash, and what cannot be read is the newest form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "overlay/ffmpeg_fassung.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  const auto a = tarnello::lies_ffmpeg_fassung(text);
  if (a.fassung.haupt < 0 || a.fassung.neben < 0) __builtin_trap();
  if (!a.lesbar && a.fassung != tarnello::FFMPEG_NEUESTE) __builtin_trap();
  if (tarnello::fassung_text(a.fassung).empty()) __builtin_trap();
  return 0;
}
