/*
 * Layers partly given placement values over one another, checks them and turns them into a
 * complete record. An absent optional means "not given" throughout: ueber fills it from the layer
 * below, platzierungsmaengel lets it pass, and auf keeps the basis value. auf refuses nothing
 * itself and only narrows the numbers to int, so the check belongs before it.
 */
#include "core/konfig/platzierung.h"

#include <algorithm>
#include <limits>

namespace tarnello {

Platzierungsangabe Platzierungsangabe::von(const Platzierung& p) {
  return {p.ecke, p.groesse_prozent, p.nachlauf_s, p.mindestens_s, p.hoechstens_s};
}

Platzierungsangabe Platzierungsangabe::ueber(const Platzierungsangabe& unten) const {
  Platzierungsangabe a = unten;
  if (ecke) a.ecke = ecke;
  if (groesse_prozent) a.groesse_prozent = groesse_prozent;
  if (nachlauf_s) a.nachlauf_s = nachlauf_s;
  if (mindestens_s) a.mindestens_s = mindestens_s;
  if (hoechstens_s) a.hoechstens_s = hoechstens_s;
  return a;
}

Platzierung Platzierungsangabe::auf(Platzierung basis) const {
  // Saturating: a value no check has looked at (nachlauf_s of the PC setup)
  // must not wrap around into a different number.
  auto setze = [](int& ziel, const std::optional<long long>& v) {
    // With a 32-bit int, 3000000000 becomes 2147483647 instead of a negative number; an absent
    // value leaves ziel as it is.
    if (v)
      ziel = static_cast<int>(std::clamp<long long>(*v, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
  };
  if (ecke) basis.ecke = *ecke;
  setze(basis.groesse_prozent, groesse_prozent);
  setze(basis.nachlauf_s, nachlauf_s);
  setze(basis.mindestens_s, mindestens_s);
  setze(basis.hoechstens_s, hoechstens_s);
  return basis;
}

std::vector<Platzierungsmangel> platzierungsmaengel(const Platzierungsangabe& p) {
  std::vector<Platzierungsmangel> m;
  if (p.ecke && std::find(ECKEN.begin(), ECKEN.end(), *p.ecke) == ECKEN.end())
    m.push_back(Platzierungsmangel::ecke);
  auto in = [](const std::optional<long long>& v, long long min, long long max) {
    return !v || (*v >= min && *v <= max);
  };
  const bool groesse = in(p.groesse_prozent, PLATZIERUNG_BEREICHE[0].min, PLATZIERUNG_BEREICHE[0].max);
  const bool nachlauf = in(p.nachlauf_s, 0, NACHLAUF_MAX);
  const bool mindestens = in(p.mindestens_s, PLATZIERUNG_BEREICHE[1].min, PLATZIERUNG_BEREICHE[1].max);
  const bool hoechstens = in(p.hoechstens_s, PLATZIERUNG_BEREICHE[2].min, PLATZIERUNG_BEREICHE[2].max);
  if (!groesse) m.push_back(Platzierungsmangel::groesse_prozent);
  if (!nachlauf) m.push_back(Platzierungsmangel::nachlauf_s);
  if (!mindestens) m.push_back(Platzierungsmangel::mindestens_s);
  if (!hoechstens) m.push_back(Platzierungsmangel::hoechstens_s);
  // The range flags are also true for absent values, so both optionals are tested before they are
  // dereferenced. 300 and 200 are each in range but yield reihenfolge; 700 and 200 yield only
  // mindestens_s, since 700 is already out of range. Equal durations pass.
  if (mindestens && hoechstens && p.mindestens_s && p.hoechstens_s && *p.mindestens_s > *p.hoechstens_s)
    m.push_back(Platzierungsmangel::reihenfolge);
  return m;
}

}  // namespace tarnello
