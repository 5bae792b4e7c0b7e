#include "overlay/jpeg_bild.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>

namespace tarnello {

namespace {

// libjpeg reports errors through a callback that must not return; it jumps
// back to the decode below. Nothing with a destructor lives between the
// setjmp and the calls that may jump.
struct Fehlerziel {
  jpeg_error_mgr basis;
  std::jmp_buf sprung;
  bool warnung = false;
};

[[noreturn]] void bei_fehler(j_common_ptr info) {
  auto* z = reinterpret_cast<Fehlerziel*>(info->err);
  std::longjmp(z->sprung, 1);
}

// Warnings (a truncated file padded with grey, corrupt data skipped) make
// the picture unusable: a half grey picture is worse than none.
void bei_meldung(j_common_ptr info, int stufe) {
  if (stufe < 0) reinterpret_cast<Fehlerziel*>(info->err)->warnung = true;
}

void still(j_common_ptr) {}

// The decoded picture (RGB rows) stretched bilinearly to exactly b x h.
void strecke(const std::uint8_t* q, int qb, int qh, std::uint8_t* z, int b, int h) {
  for (int y = 0; y < h; ++y) {
    const double fy = qh > 1 ? (y + 0.5) * qh / h - 0.5 : 0;
    int y0 = fy < 0 ? 0 : static_cast<int>(fy);
    if (y0 > qh - 1) y0 = qh - 1;
    const int y1 = y0 + 1 < qh ? y0 + 1 : y0;
    const double wy = fy < 0 ? 0 : fy - y0;
    for (int x = 0; x < b; ++x) {
      const double fx = qb > 1 ? (x + 0.5) * qb / b - 0.5 : 0;
      int x0 = fx < 0 ? 0 : static_cast<int>(fx);
      if (x0 > qb - 1) x0 = qb - 1;
      const int x1 = x0 + 1 < qb ? x0 + 1 : x0;
      const double wx = fx < 0 ? 0 : fx - x0;
      const std::uint8_t* a = q + (static_cast<std::size_t>(y0) * qb + x0) * 3;
      const std::uint8_t* bb = q + (static_cast<std::size_t>(y0) * qb + x1) * 3;
      const std::uint8_t* c = q + (static_cast<std::size_t>(y1) * qb + x0) * 3;
      const std::uint8_t* d = q + (static_cast<std::size_t>(y1) * qb + x1) * 3;
      for (int k = 0; k < 3; ++k) {
        const double oben = a[k] + (bb[k] - a[k]) * wx;
        const double unten = c[k] + (d[k] - c[k]) * wx;
        *z++ = static_cast<std::uint8_t>(oben + (unten - oben) * wy + 0.5);
      }
    }
  }
}

// The decode proper; false on any failure. `roh` is sized here only after
// the header passed the checks.
bool dekodiere(std::string_view jpeg, int breite, int hoehe, std::vector<std::uint8_t>& roh, int& rb,
               int& rh) {
  jpeg_decompress_struct info{};
  Fehlerziel fehler{};
  info.err = jpeg_std_error(&fehler.basis);
  fehler.basis.error_exit = bei_fehler;
  fehler.basis.emit_message = bei_meldung;
  fehler.basis.output_message = still;
  if (setjmp(fehler.sprung)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // A hostile progressive file could otherwise ask for large coefficient buffers.
  info.mem->max_memory_to_use = 256L * 1024 * 1024;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || fehler.warnung ||
      info.image_width == 0 || info.image_height == 0 ||
      static_cast<std::uint64_t>(info.image_width) * info.image_height > JPEG_PIXEL_MAX) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  info.scale_num = static_cast<unsigned>(
      detail::jpeg_achtel(static_cast<int>(info.image_width), static_cast<int>(info.image_height), breite, hoehe));
  info.scale_denom = 8;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  if (info.output_components != 3 || info.output_width == 0 || info.output_height == 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  rb = static_cast<int>(info.output_width);
  rh = static_cast<int>(info.output_height);
  const std::size_t zeile = static_cast<std::size_t>(rb) * 3;
  try {
    roh.resize(zeile * static_cast<std::size_t>(rh));
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW z = roh.data() + zeile * info.output_scanline;
    if (jpeg_read_scanlines(&info, &z, 1) != 1) break;
  }
  const bool ganz = info.output_scanline == info.output_height;
  if (ganz) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return ganz && !fehler.warnung;
}

}  // namespace

namespace detail {

int jpeg_achtel(int quelle_b, int quelle_h, int breite, int hoehe) {
  for (int m = 1; m < 8; ++m) {
    // libjpeg rounds the scaled size up
    const long long b = (static_cast<long long>(quelle_b) * m + 7) / 8;
    const long long h = (static_cast<long long>(quelle_h) * m + 7) / 8;
    if (b >= breite && h >= hoehe) return m;
  }
  return 8;
}

}  // namespace detail

std::optional<std::vector<std::uint8_t>> jpeg_als_rgb(std::string_view jpeg, int breite, int hoehe) {
  if (breite <= 0 || hoehe <= 0 || breite > JPEG_SEITE_MAX || hoehe > JPEG_SEITE_MAX) return std::nullopt;
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
      static_cast<unsigned char>(jpeg[1]) != 0xD8)
    return std::nullopt;
  try {
    std::vector<std::uint8_t> roh;
    int rb = 0, rh = 0;
    if (!dekodiere(jpeg, breite, hoehe, roh, rb, rh)) return std::nullopt;
    std::vector<std::uint8_t> bild(static_cast<std::size_t>(breite) * static_cast<std::size_t>(hoehe) * 3);
    strecke(roh.data(), rb, rh, bild.data(), breite, hoehe);
    return bild;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tarnello
