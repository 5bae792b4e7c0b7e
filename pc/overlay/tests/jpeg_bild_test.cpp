/*
 * Checks the JPEG decoder that fills an RGB area of a requested size: its output size and colours,
 * the reduced decoding scale it picks, and its refusal of bad input. The inputs are two-coloured
 * pictures encoded in memory, and the refusal cases cut these short or patch their header. Refusal
 * shows as an empty result, not an exception.
 */
#include "overlay/jpeg_bild.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/jpeg_kodierer.h"

namespace tarnello {
namespace {

std::array<int, 3> pixel(const std::vector<std::uint8_t>& bild, int breite, int x, int y) {
  // Rows lie top to bottom without padding, three bytes per pixel; x and y are not checked, so
  // callers assert the buffer size first.
  const std::size_t i = (static_cast<std::size_t>(y) * breite + x) * 3;
  return {bild[i], bild[i + 1], bild[i + 2]};
}

// Writes width and height into the frame header (SOF0), leaving the rest.
std::string mit_groesse(std::string jpeg, int breite, int hoehe) {
  // The scan starts behind the two SOI bytes, and the bound keeps i + 8 inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
      // Behind the marker come two length bytes and one precision byte, then height before width,
      // high byte first: 5001 is stored as 0x13 0x89.
      jpeg[i + 5] = static_cast<char>(hoehe >> 8);
      jpeg[i + 6] = static_cast<char>(hoehe & 0xFF);
      jpeg[i + 7] = static_cast<char>(breite >> 8);
      jpeg[i + 8] = static_cast<char>(breite & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "kein SOF0";
  return jpeg;
}

TEST(JpegBild, GestrecktAufDieVideoflaeche) {
  // A 4:3 picture into a 16:9 area: stretched as ffmpeg stretches the live
  // picture, so the still and the live one line up.
  const std::string jpeg = test::jpeg_zweifarbig(320, 240);
  for (auto [b, h] : std::vector<std::pair<int, int>>{{96, 54}, {320, 240}, {641, 361}, {7, 3}}) {
    const auto bild = jpeg_als_rgb(jpeg, b, h);
    ASSERT_TRUE(bild) << b << "x" << h;
    ASSERT_EQ(bild->size(), static_cast<std::size_t>(b) * h * 3);
    // The outermost columns lie far from the colour edge, and the loose thresholds allow for JPEG
    // loss.
    const auto links = pixel(*bild, b, 0, h / 2);
    const auto rechts = pixel(*bild, b, b - 1, h / 2);
    EXPECT_GT(links[0], 180) << b << "x" << h;
    EXPECT_LT(links[2], 70) << b << "x" << h;
    EXPECT_GT(rechts[2], 180) << b << "x" << h;
    EXPECT_LT(rechts[0], 70) << b << "x" << h;
  }
}

TEST(JpegBild, DctSkalierungNieUnterDerFlaeche) {
  struct Fall {
    int qb, qh, b, h, achtel;
  };
  // The expected value is the smallest number of eighths covering the area, at most 8: for 768
  // from 1920, 3/8 gives only 720, so 4/8 with 960 is used.
  for (const Fall& f : std::vector<Fall>{{1920, 1080, 768, 432, 4},
                                         {1920, 1080, 240, 135, 1},
                                         {1920, 1080, 241, 135, 2},
                                         {640, 360, 640, 360, 8},
                                         {640, 360, 1280, 720, 8},
                                         {3840, 2160, 768, 432, 2}}) {
    EXPECT_EQ(detail::jpeg_achtel(f.qb, f.qh, f.b, f.h), f.achtel) << f.qb << "x" << f.qh << " -> " << f.b;
  }
}

TEST(JpegBild, FeindlicheEingabenGebenNichts) {
  const std::string gut = test::jpeg_zweifarbig(160, 120);
  struct Fall {
    std::string name;
    std::string daten;
    // A valid area by default, so that rows without their own size can fail only through their
    // data.
    int b = 64, h = 36;
  };
  std::vector<Fall> faelle = {
      {"leer", ""},
      {"kein JPEG", "GIF89a garbage garbage"},
      {"nur SOI", "\xFF\xD8"},
      {"SOI und Müll", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, '\x17')},
      {"halb", gut.substr(0, gut.size() / 2)},
      {"ohne Ende", gut.substr(0, gut.size() - 40)},
      {"nur Kopf", gut.substr(0, 300)},
      {"riesig", mit_groesse(gut, 60000, 60000)},
      {"knapp über der Grenze", mit_groesse(gut, 5001, 5000)},
      {"Breite null", mit_groesse(gut, 0, 120)},
      {"Fläche null", gut, 0, 36},
      {"Fläche zu groß", gut, JPEG_SEITE_MAX + 1, 36},
      {"Fläche negativ", gut, 64, -1},
  };
  for (const Fall& f : faelle) EXPECT_FALSE(jpeg_als_rgb(f.daten, f.b, f.h)) << f.name;
  // the untouched picture passes, so the cases above fail for their fault
  EXPECT_TRUE(jpeg_als_rgb(gut, 64, 36));
}

}  // namespace
}  // namespace tarnello
