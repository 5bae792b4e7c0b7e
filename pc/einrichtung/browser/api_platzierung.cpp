/*
 * Turns a placement object sent as JSON into typed values and back into a map of just the accepted
 * fields. pruefe_api_platzierung reads the fields into a Platzierungsangabe, has
 * platzierungsmaengel judge them together, and throws a FehlerAntwort for the first defect.
 * als_platzierungsangabe reads such a checked map again and so has no range check of its own.
 */
#include "einrichtung/browser/api_platzierung.h"

#include "core/basis/json_text.h"
#include "core/konfig/geraeteregeln.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

FehlerAntwort ungueltig(std::string meldung) { return FehlerAntwort{400, std::move(meldung), ojson::object()}; }

// A field that is there and not null.
const json* gegeben(const json& objekt, const char* feld) {
  if (!objekt.is_object()) return nullptr;
  const auto it = objekt.find(feld);
  // The pointer refers into objekt and holds only while that value lives unchanged.
  return it == objekt.end() || it->is_null() ? nullptr : &*it;
}

std::string feldname(Platzierungsmangel m) {
  switch (m) {
    case Platzierungsmangel::ecke:
      return "ecke";
    case Platzierungsmangel::groesse_prozent:
      return "groesse_prozent";
    case Platzierungsmangel::nachlauf_s:
      return "nachlauf_s";
    case Platzierungsmangel::mindestens_s:
      return "mindestens_s";
    case Platzierungsmangel::hoechstens_s:
      return "hoechstens_s";
    // This defect concerns two fields, so it leaves the switch for the text that names both.
    case Platzierungsmangel::reihenfolge:
      break;
  }
  return "mindestens_s > hoechstens_s";
}

}  // namespace

ojson pruefe_api_platzierung(const json& roh) {
  if (roh.is_null()) return ojson::object();
  if (!roh.is_object()) throw ungueltig("Platzierung ungültig.");
  // A value of the wrong type stands in as one outside every range, so the
  // one placement check refuses it with its field.
  Platzierungsangabe p;
  if (const json* v = gegeben(roh, "ecke")) p.ecke = v->is_string() ? v->get<std::string>() : std::string();
  auto zahl = [&](const char* feld, std::optional<long long>& ziel) {
    // An absent or null field leaves the target unset. One that ganzzahl cannot read becomes
    // KEINE_ZAHL, so the check sees a value instead of taking the field for missing.
    if (const json* v = gegeben(roh, feld)) ziel = ganzzahl(*v).value_or(KEINE_ZAHL);
  };
  zahl("groesse_prozent", p.groesse_prozent);
  zahl("nachlauf_s", p.nachlauf_s);
  zahl("mindestens_s", p.mindestens_s);
  zahl("hoechstens_s", p.hoechstens_s);
  const auto maengel = platzierungsmaengel(p);
  if (!maengel.empty()) throw ungueltig("Platzierung ungültig (" + feldname(maengel.front()) + ").");

  // Built from p rather than roh, so only fields that went through the check get out.
  ojson aus = ojson::object();
  if (p.ecke) aus["ecke"] = *p.ecke;
  if (p.groesse_prozent) aus["groesse_prozent"] = *p.groesse_prozent;
  if (p.nachlauf_s) aus["nachlauf_s"] = *p.nachlauf_s;
  if (p.mindestens_s) aus["mindestens_s"] = *p.mindestens_s;
  if (p.hoechstens_s) aus["hoechstens_s"] = *p.hoechstens_s;
  return aus;
}

Platzierungsangabe als_platzierungsangabe(const ojson& geprueft) {
  Platzierungsangabe p;
  if (!geprueft.is_object()) return p;
  auto zahl = [&](const char* feld, std::optional<long long>& ziel) {
    // A field of another type is passed over and stays unset; get would otherwise convert a
    // fraction silently or throw.
    if (auto it = geprueft.find(feld); it != geprueft.end() && it->is_number_integer())
      ziel = it->get<long long>();
  };
  if (auto it = geprueft.find("ecke"); it != geprueft.end() && it->is_string()) p.ecke = it->get<std::string>();
  zahl("groesse_prozent", p.groesse_prozent);
  zahl("nachlauf_s", p.nachlauf_s);
  zahl("mindestens_s", p.mindestens_s);
  zahl("hoechstens_s", p.hoechstens_s);
  return p;
}

}  // namespace tarnello
