#pragma once
// The pairing payload that hands a TV stick its whole configuration, and the
// envelope that seals it under a one-time code. The TV app opens and checks
// the envelope by the same rules as entschluessele and pruefe_koppeldaten.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/basis/fehler.h"
#include "core/konfig/konfig.h"
#include "core/basis/krypto.h"
#include "einrichtung/werkzeuge/einrichtungsfehler.h"

namespace tarnello {

// Associated data of every envelope: kind and version 1. Authenticated, never sent.
inline constexpr std::string_view AAD = "TLK1";
// Put before the code bytes when the key is derived; the same on every device.
inline constexpr std::string_view KOPPEL_SALZ = "tarnello-koppeln";
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t CODE_BYTES = 16;

inline constexpr std::array<std::string_view, 4> PLATZIERUNGSFELDER = {
    "ecke", "groesse_prozent", "mindestens_s", "hoechstens_s"};
inline constexpr const auto& PLATZIERUNG_FELDER = PLATZIERUNGSFELDER;
inline constexpr const auto& KOPPEL_ECKEN = ECKEN;

// A payload or placement that fails the check both sides apply.
TARNELLO_FEHLERART(KoppeldatenFehler, Fehler);
// An envelope that cannot be sealed or opened (code, nonce, tag, content).
TARNELLO_FEHLERART(UmschlagFehler, Fehler);

// What a receiver keeps after pairing.
struct KoppelEinstellungen {
  std::string name;
  Platzierung platzierung;
  bool operator==(const KoppelEinstellungen&) const = default;
};

// The stick's settings from the command line or the setup server.
struct KoppelArgs {
  std::string ip;  // the stick's own address
  std::string name;
  long long rang = 0;
  std::vector<std::string> partner;
  // nachlauf_s absent: the PC's; other absent values are left out of the payload.
  Platzierungsangabe platzierung;
};

// 16 strong random bytes as 32 lower-case hex characters.
std::string neuer_code();

// nonce is passed only to reproduce a fixed reference value.
// Throws UmschlagFehler.
Bytes verschluessele(std::string_view code_hex, const nlohmann::ordered_json& daten,
                     const std::optional<Bytes>& nonce = std::nullopt);
// The payload object; throws UmschlagFehler with a fixed message per step,
// never with any part of the decrypted text.
nlohmann::json entschluessele(std::string_view code_hex, const Bytes& rumpf);

// The payload bytes: compact JSON, non-ASCII characters as UTF-8, not escaped.
// Throws UmschlagFehler when a text in it is not valid UTF-8.
std::string koppel_text(const nlohmann::ordered_json& daten);

// Check the optional placement members of an object; throw KoppeldatenFehler.
void pruefe_platzierung(const nlohmann::json& d);
// The same check of given values (nachlauf_s is not looked at), with the same
// messages; throw KoppeldatenFehler.
void pruefe_platzierung(const Platzierungsangabe& p);
// Check a whole payload, first failure wins; throw KoppeldatenFehler.
void pruefe_koppeldaten(const nlohmann::json& d);

// The payload for a stick from this PC's configuration and key ring, already
// checked. eigene_ip: this PC's address as the stick sees it. pin_hash absent:
// the stick keeps its PIN. Missing key ring entries throw EinrichtungsFehler.
nlohmann::ordered_json baue_koppeldaten(const KoppelArgs& args, const Konfig& konfig,
                                        const std::optional<std::string>& eigene_ip,
                                        const std::optional<std::string>& pin_hash = std::nullopt);

// What a receiver stores after pairing with payload d (checked again here);
// gespeichert absent when it was never paired.
KoppelEinstellungen einstellungen_nach_koppeln(const nlohmann::json& d,
                                               const std::optional<KoppelEinstellungen>& gespeichert);

namespace detail {
// The AES-256 key for a code of exactly 32 hex characters of either case;
// throws UmschlagFehler for any other code.
Bytes schluessel_aus_code(std::string_view code_hex);
}  // namespace detail

}  // namespace tarnello
