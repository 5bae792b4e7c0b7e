/*
 * Checks which partner abrufer elects for a camera at a given time. Only partners that are awake,
 * reach the camera and were heard recently enough may win; the smallest rank decides, then the
 * smallest id.
 */
#include "core/gruppe/wahl.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

// The defaults describe an eligible partner for "hof" heard at 100, the time the table asks about,
// so a row states only what differs.
Partner p(std::string id, long long rang, double zuletzt = 100, bool wach = true,
          std::set<std::string> erreicht = {"hof"}) {
  return Partner{std::move(id), rang, wach, zuletzt, std::move(erreicht)};
}

TEST(Wahl, Tabelle) {
  struct Fall {
    const char* name;
    std::vector<Partner> partner;
    std::optional<std::string> erwartet;
  };
  // With the default window of 15, age 15 (100 - 85) still counts and 15.001 does not. Ids compare
  // bytewise: "G" sorts before "g".
  const Fall faelle[] = {
      {"niemand", {}, std::nullopt},
      {"kleinerer Rang gewinnt, auch spaeter in der Folge", {p("a", 2), p("b", 1)}, "b"},
      {"negativer Rang", {p("a", 0), p("b", -5)}, "b"},
      {"gleicher Rang: kleinste Kennung", {p("geraet-b", 1), p("geraet-a", 1)}, "geraet-a"},
      {"Bytefolge, nicht Laenge", {p("geraet-10", 1), p("geraet-9", 1), p("Geraet-z", 1)}, "Geraet-z"},
      {"genau stille_s alt zaehlt", {p("alt", 0, 85), p("neu", 1, 100)}, "alt"},
      {"etwas aelter zaehlt nicht", {p("alt", 0, 84.999), p("neu", 1, 100)}, "neu"},
      {"schlafend wird uebergangen", {p("a", 0, 100, false), p("b", 9)}, "b"},
      {"ohne Kamera wird uebergangen", {p("a", 0, 100, true, {"tuer"}), p("b", 9)}, "b"},
      {"einziger schlafender", {p("a", 0, 100, false)}, std::nullopt},
      {"einziger ohne Kamera", {p("a", 0, 100, true, {})}, std::nullopt},
      {"Zeit ohne Wert", {p("a", 0, std::nan("")), p("b", 1)}, "b"},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(abrufer(f.partner, "hof", 100), f.erwartet) << f.name;
    // The order of the input does not matter.
    auto umgekehrt = f.partner;
    std::reverse(umgekehrt.begin(), umgekehrt.end());
    EXPECT_EQ(abrufer(umgekehrt, "hof", 100), f.erwartet) << f.name;
  }
}

TEST(Wahl, EigenesStillefenster) {
  // At 100, a is 10 old: inside the default window, outside one of 5. At 116 the ages are 26 and
  // 16.
  const std::vector<Partner> g = {p("a", 0, 90), p("b", 1, 100)};
  EXPECT_EQ(abrufer(g, "hof", 100), "a");
  EXPECT_EQ(abrufer(g, "hof", 100, 5), "b");
  EXPECT_EQ(abrufer(g, "hof", 116), std::nullopt);  // everybody fell silent
}

}  // namespace
}  // namespace tarnello
