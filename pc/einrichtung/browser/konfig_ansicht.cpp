/*
 * Reads the stored configuration and the group key and builds from them the JSON that the page
 * gets. Failures while reading the file or the key ring, or while deriving the token, become an
 * absent value, so callers test for presence and need no handler for them. The token depends on
 * the key: webhook_token calls gruppenschluessel first, and zustand puts both together with the
 * public view, the version, the platform and the addresses.
 */
#include "einrichtung/browser/konfig_ansicht.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/basis/ipv4.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/system/plattform.h"

namespace tarnello {

using ojson = nlohmann::ordered_json;

ojson konfig_oeffentlich(const Konfig& k) {
  ojson kameras = ojson::array();
  for (const auto& c : k.kameras) {
    std::string anfang = c.stream_uri.substr(0, 8);
    std::transform(anfang.begin(), anfang.end(), anfang.begin(),
                   [](unsigned char z) { return static_cast<char>(std::tolower(z)); });
    kameras.push_back(ojson{{"id", c.id},
                            {"name", c.name},
                            {"ip", c.ip},
                            {"port", c.port},
                            {"benutzer", c.benutzer},
                            {"profil_id", c.profil_id},
                            {"ohne_ereignisse", c.ohne_ereignisse},
                            {"rtsps", anfang == "rtsps://"}});
  }
  return ojson{{"geraet_id", k.geraet_id},
               {"name", k.name},
               {"rang", k.rang},
               {"partner_ips", k.partner_ips},
               {"nachlauf_s", k.platzierung.nachlauf_s},
               {"panel", k.panel ? ojson(*k.panel) : ojson(nullptr)},
               {"breite_anteil", k.platzierung.breite_anteil()},
               {"ecke", k.platzierung.ecke},
               {"groesse_prozent", k.platzierung.groesse_prozent},
               {"mindestens_s", k.platzierung.mindestens_s},
               {"hoechstens_s", k.platzierung.hoechstens_s},
               {"kameras", kameras}};
}

KonfigAnsicht::KonfigAnsicht(std::filesystem::path pfad, Schluesselbund bund, std::string version,
                             std::string anleitung_fire_tv, Adressen adressen)
    : pfad_(std::move(pfad)),
      bund_(std::move(bund)),
      version_(std::move(version)),
      anleitung_(std::move(anleitung_fire_tv)),
      adressen_(adressen ? std::move(adressen) : Adressen([] { return ipv4::lokale(); })) {}

std::optional<Konfig> KonfigAnsicht::lade() const {
  try {
    return Konfig::lade(pfad_);
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable or broken: not set up
  }
}

std::optional<Bytes> KonfigAnsicht::gruppenschluessel() const {
  try {
    const auto hex = bund_.hole(std::string(GRUPPE_EINTRAG));
    if (!hex) return std::nullopt;
    auto b = von_hex(*hex);
    // The entry is hex text, so 64 digits give the 32 bytes. Broken hex or another length is
    // treated like a missing entry.
    if (!b || b->size() != 32) return std::nullopt;
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> KonfigAnsicht::webhook_token() const {
  const auto k = gruppenschluessel();
  if (!k) return std::nullopt;
  try {
    // The namespace must be named here: a plain webhook_token would find this member, which takes
    // no argument.
    return tarnello::webhook_token(*k);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ojson KonfigAnsicht::zustand() const {
  const auto k = lade();
  const auto token = webhook_token();
  // A file without cameras counts as not set up, yet its content still goes out under "konfig". So
  // "eingerichtet" can be false while "konfig" is not null.
  return ojson{{"eingerichtet", k && !k->kameras.empty()},
               {"version", version_},
               {"anleitung_fire_tv", anleitung_},
               {"konfig", k ? konfig_oeffentlich(*k) : ojson(nullptr)},
               {"gruppe_vorhanden", gruppenschluessel().has_value()},
               {"webhook_token", token ? ojson(*token) : ojson(nullptr)},
               // the page hides what only one platform has and names this PC's settings page
               {"plattform", std::string(sys::PLATTFORM)},
               {"adressen", ipv4::nur_eigene(adressen_())}};
}

}  // namespace tarnello
