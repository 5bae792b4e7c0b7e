#pragma once
// Where and how long the picture is shown: the one record of the placement
// and its one check, for the configuration, the settings page, the overlay,
// the PC and stick setup and the setup server.
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello {

inline constexpr std::array<std::string_view, 4> ECKEN = {"oben-links", "oben-rechts", "unten-links",
                                                         "unten-rechts"};
inline constexpr std::string_view STANDARD_ECKE = "unten-rechts";

// The limits of the placement's numbers; nachlauf_s has its own (below),
// because files that exceed it are cut to it rather than reset.
struct PlatzierungBereich {
  std::string_view feld;
  int min;
  int max;
  int standard;
};
inline constexpr std::array<PlatzierungBereich, 3> PLATZIERUNG_BEREICHE = {{
    {"groesse_prozent", 20, 50, 40},
    {"mindestens_s", 0, 600, 15},
    {"hoechstens_s", 1, 3600, 600},
}};
inline constexpr int NACHLAUF_MAX = 600;
inline constexpr int NACHLAUF_STANDARD = 10;

struct Platzierung {
  std::string ecke = std::string(STANDARD_ECKE);
  int groesse_prozent = PLATZIERUNG_BEREICHE[0].standard;
  int nachlauf_s = NACHLAUF_STANDARD;
  int mindestens_s = PLATZIERUNG_BEREICHE[1].standard;
  int hoechstens_s = PLATZIERUNG_BEREICHE[2].standard;

  double breite_anteil() const { return groesse_prozent / 100.0; }
  bool operator==(const Platzierung&) const = default;
};

// Given values of a placement (a command line, a form, a payload); absent
// ones keep what is there.
struct Platzierungsangabe {
  std::optional<std::string> ecke = std::nullopt;
  std::optional<long long> groesse_prozent = std::nullopt;
  std::optional<long long> nachlauf_s = std::nullopt;
  std::optional<long long> mindestens_s = std::nullopt;
  std::optional<long long> hoechstens_s = std::nullopt;

  // Every value of p.
  static Platzierungsangabe von(const Platzierung& p);
  // These values, and those of unten where these are absent.
  Platzierungsangabe ueber(const Platzierungsangabe& unten) const;
  // basis with these values put over it; only for values that passed the check.
  Platzierung auf(Platzierung basis) const;
  bool operator==(const Platzierungsangabe&) const = default;
};

// Stands for a value that was given but is no whole number: outside every
// range, so the check refuses it like a number out of range.
inline constexpr long long KEINE_ZAHL = std::numeric_limits<long long>::min();

// A rule the given values break: a field out of its range (ecke: not one of
// ECKEN), or mindestens_s above hoechstens_s (reihenfolge).
enum class Platzierungsmangel { ecke, groesse_prozent, nachlauf_s, mindestens_s, hoechstens_s, reihenfolge };

// The one check: every rule broken, in the order ecke, groesse_prozent,
// nachlauf_s, mindestens_s, hoechstens_s, reihenfolge. Absent values break
// no rule; reihenfolge is checked only when both durations are in range.
std::vector<Platzierungsmangel> platzierungsmaengel(const Platzierungsangabe& p);

}  // namespace tarnello
