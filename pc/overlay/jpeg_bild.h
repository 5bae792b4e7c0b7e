#pragma once
// A camera's still picture (JPEG) decoded to the raw RGB24 bytes of the
// video area: libjpeg-turbo scales in the DCT to the smallest size not below
// the area, the rest is a bilinear stretch to exactly breite x hoehe, as
// ffmpeg stretches the live picture. The bytes come from the camera and are
// hostile: anything that is not one whole, sane JPEG gives nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnello {

// Largest picture decoded at all, checked from the header before any
// picture memory is taken (a 12 MP camera fits twice).
inline constexpr std::uint64_t JPEG_PIXEL_MAX = 25'000'000;
// Largest video area asked for.
inline constexpr int JPEG_SEITE_MAX = 8192;

// Exactly breite x hoehe x 3 bytes, or absent for a truncated, damaged,
// oversized or otherwise unusable picture, or an unusable size. Never throws.
std::optional<std::vector<std::uint8_t>> jpeg_als_rgb(std::string_view jpeg, int breite, int hoehe);

namespace detail {
// The DCT scale M/8 (1..8) that gives the smallest picture still covering the area.
int jpeg_achtel(int quelle_b, int quelle_h, int breite, int hoehe);
}  // namespace detail

}  // namespace tarnello
