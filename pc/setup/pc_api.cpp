// Stand-in until the PC setup's API module lands: the placement check over
// the one check of core/konfig.
#include "setup/pc_api.h"

#include "core/basis/json_text.h"

namespace tarnello {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
// The names match the JSON keys of the fields. The break for reihenfolge leads to the text after
// the switch, which states the violated order of two fields.
const char* feldname(Platzierungsmangel m) {
  switch (m) {
    case Platzierungsmangel::ecke: return "ecke";
    case Platzierungsmangel::groesse_prozent: return "groesse_prozent";
    case Platzierungsmangel::nachlauf_s: return "nachlauf_s";
    case Platzierungsmangel::mindestens_s: return "mindestens_s";
    case Platzierungsmangel::hoechstens_s: return "hoechstens_s";
    case Platzierungsmangel::reihenfolge: break;
  }
  return "mindestens_s > hoechstens_s";
}
}  // namespace

// Null gives an empty object, anything else that is no object a 400. Fields not sent stay out of
// the answer, so they remain distinct from a sent value.
ojson pruefe_api_platzierung(const json& roh) {
  if (roh.is_null()) return ojson::object();
  if (!roh.is_object()) throw FehlerAntwort{400, "Platzierung ungültig.", ojson::object()};
  Platzierungsangabe p;
  // An explicit null counts as not given.
  auto da = [&](const char* f) { return roh.contains(f) && !roh.at(f).is_null(); };
  // A corner of the wrong type becomes an empty string, so platzierungsmaengel still sees a given
  // value; KEINE_ZAHL does the same for the numbers below.
  if (da("ecke")) p.ecke = roh.at("ecke").is_string() ? roh.at("ecke").get<std::string>() : std::string();
  auto zahl = [&](const char* f, std::optional<long long>& z) { if (da(f)) z = ganzzahl(roh.at(f)).value_or(KEINE_ZAHL); };
  zahl("groesse_prozent", p.groesse_prozent);
  zahl("nachlauf_s", p.nachlauf_s);
  zahl("mindestens_s", p.mindestens_s);
  zahl("hoechstens_s", p.hoechstens_s);
  const auto m = platzierungsmaengel(p);
  // However many defects were found, the message names just the first.
  if (!m.empty()) throw FehlerAntwort{400, std::string("Platzierung ungültig (") + feldname(m.front()) + ").", ojson::object()};
  ojson aus = ojson::object();
  if (p.ecke) aus["ecke"] = *p.ecke;
  if (p.groesse_prozent) aus["groesse_prozent"] = *p.groesse_prozent;
  if (p.nachlauf_s) aus["nachlauf_s"] = *p.nachlauf_s;
  if (p.mindestens_s) aus["mindestens_s"] = *p.mindestens_s;
  if (p.hoechstens_s) aus["hoechstens_s"] = *p.hoechstens_s;
  return aus;
}

// Reads without reporting errors: a missing or wrongly typed field stays absent, and ranges are
// not checked here.
Platzierungsangabe als_platzierungsangabe(const ojson& g) {
  Platzierungsangabe p;
  if (!g.is_object()) return p;
  if (auto it = g.find("ecke"); it != g.end() && it->is_string()) p.ecke = it->get<std::string>();
  // A value written as 10.0 is skipped too, since JSON parsing stores it as floating point.
  auto zahl = [&](const char* f, std::optional<long long>& z) { if (auto it = g.find(f); it != g.end() && it->is_number_integer()) z = it->get<long long>(); };
  zahl("groesse_prozent", p.groesse_prozent);
  zahl("nachlauf_s", p.nachlauf_s);
  zahl("mindestens_s", p.mindestens_s);
  zahl("hoechstens_s", p.hoechstens_s);
  return p;
}

}  // namespace tarnello
