/*
 * Checks the rules for a placement of corner, size and durations, and how partial input is laid
 * over a complete placement. A Platzierungsangabe may leave fields out; platzierungsmaengel lists
 * the broken rules for those given, and auf fills the gaps from a base.
 */
#include "core/konfig/platzierung.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

using M = Platzierungsmangel;

TEST(Platzierung, PruefungNenntJedeVerletzteRegelInDerReihenfolge) {
  struct Fall {
    const char* wozu;
    Platzierungsangabe angabe;
    std::vector<M> erwartet;
  };
  // Absent fields break no rule, while an empty corner does. The value beyond int is 4294967336,
  // which cut to 32 bits would be 40 and pass as a size, so the check must compare the wide
  // number.
  const std::vector<Fall> faelle = {
      {"nichts gegeben", {}, {}},
      {"Standard", Platzierungsangabe::von(Platzierung{}), {}},
      {"untere Grenzen",
       {.ecke = "oben-links", .groesse_prozent = 20, .nachlauf_s = 0, .mindestens_s = 0, .hoechstens_s = 1},
       {}},
      {"obere Grenzen",
       {.ecke = "unten-links", .groesse_prozent = 50, .nachlauf_s = 600, .mindestens_s = 600,
        .hoechstens_s = 3600},
       {}},
      {"Ecke fremd", {.ecke = "mitte"}, {M::ecke}},
      {"Ecke leer", {.ecke = ""}, {M::ecke}},
      {"Ecke mit Grossbuchstaben", {.ecke = "Oben-Links"}, {M::ecke}},
      {"alles daneben",
       {.ecke = "x", .groesse_prozent = 19, .nachlauf_s = 601, .mindestens_s = -1, .hoechstens_s = 0},
       {M::ecke, M::groesse_prozent, M::nachlauf_s, M::mindestens_s, M::hoechstens_s}},
      {"keine Zahl", {.groesse_prozent = KEINE_ZAHL, .hoechstens_s = KEINE_ZAHL},
       {M::groesse_prozent, M::hoechstens_s}},
      {"jenseits von int", {.groesse_prozent = (1LL << 32) + 40}, {M::groesse_prozent}},
      {"mindestens ueber hoechstens", {.mindestens_s = 20, .hoechstens_s = 10}, {M::reihenfolge}},
      {"gleich ist erlaubt", {.mindestens_s = 10, .hoechstens_s = 10}, {}},
      // The order rule needs both durations, and both in range.
      {"nur mindestens", {.mindestens_s = 600}, {}},
      {"hoechstens ausserhalb", {.mindestens_s = 20, .hoechstens_s = 0}, {M::hoechstens_s}},
      {"mindestens ausserhalb", {.mindestens_s = 700, .hoechstens_s = 10}, {M::mindestens_s}},
  };
  for (const auto& f : faelle) EXPECT_EQ(platzierungsmaengel(f.angabe), f.erwartet) << f.wozu;
}

TEST(Platzierung, AngabenUeberUndAufEinePlatzierung) {
  const Platzierung basis{"oben-rechts", 30, 5, 10, 300};
  const Platzierungsangabe ueber{.ecke = "unten-links", .hoechstens_s = 20};
  // Only the two given fields replace the base: the corner changes and 300 becomes 20, while 30, 5
  // and 10 stay.
  EXPECT_EQ(ueber.auf(basis), (Platzierung{"unten-links", 30, 5, 10, 20}));
  EXPECT_EQ(Platzierungsangabe{}.auf(basis), basis);
  // Here both sides are partial inputs, and the left one wins where it has a value.
  EXPECT_EQ(ueber.ueber(Platzierungsangabe::von(basis)),
            (Platzierungsangabe{"unten-links", 30, 5, 10, 20}));
  EXPECT_EQ(Platzierungsangabe::von(basis).auf(Platzierung{}), basis);
  // An unchecked value does not wrap around into another number.
  EXPECT_EQ(Platzierungsangabe{.nachlauf_s = (1LL << 32) + 5}.auf(basis).nachlauf_s, INT_MAX);
  // Values outside int stop at its nearest limit. Plain narrowing would turn the number in the
  // check above into 5.
  EXPECT_EQ(Platzierungsangabe{.nachlauf_s = LLONG_MIN}.auf(basis).nachlauf_s, INT_MIN);
}

}  // namespace
}  // namespace tarnello
