#pragma once
// Thin wrappers over OpenSSL's libcrypto: one place for every primitive the
// system uses, so no module touches EVP directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello {

using Bytes = std::vector<std::uint8_t>;

Bytes als_bytes(std::string_view s);
std::string als_text(const Bytes& b);

// Cryptographically strong random bytes; throws Fehler when the source fails.
Bytes zufall_bytes(std::size_t n);
// A uniformly drawn number in [0, grenze), grenze > 0.
std::uint64_t zufall_zahl(std::uint64_t grenze);

std::string hex(const std::uint8_t* p, std::size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
// Decodes hex of either case; absent for an odd length or any other character.
std::optional<Bytes> von_hex(std::string_view s);

std::string base64(std::string_view daten);
// Standard alphabet with padding; absent on any defect.
std::optional<std::string> von_base64(std::string_view s);

Bytes sha256(std::string_view daten);
Bytes sha1(std::string_view daten);
Bytes md5(std::string_view daten);
Bytes hmac_sha256(const Bytes& schluessel, std::string_view nachricht);
Bytes pbkdf2_sha256(std::string_view passwort, const Bytes& salz, int runden, std::size_t laenge);

// Comparison whose time does not depend on where the inputs differ; inputs
// of different length are unequal.
// Overwrites b with zeros in a way the compiler cannot drop, then empties it.
void vergiss(Bytes& b);
void vergiss(std::string& s);

bool gleich_konstant(std::string_view a, std::string_view b);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the cipher text.
Bytes aes_gcm_verschluessele(const Bytes& schluessel, const Bytes& nonce, std::string_view aad,
                             std::string_view klartext);
// Absent when the tag does not match or the input is too short.
std::optional<Bytes> aes_gcm_entschluessele(const Bytes& schluessel, const Bytes& nonce,
                                            std::string_view aad,
                                            const std::uint8_t* geheim, std::size_t laenge);

}  // namespace tarnello
