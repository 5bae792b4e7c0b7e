#pragma once
// The rules every device of the group applies alike: valid device names, the
// settings PIN and its stored hash text, and the webhook token derived from
// the group key.
#include <climits>  // brings the system's NAME_MAX macro in now, so it can be taken back below
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/basis/fehler.h"
#include "core/basis/krypto.h"

// <limits.h> defines NAME_MAX (the file system's name length) as a macro,
// which would turn the name rule's constant into a number. Code that needs
// the file system's limit asks pathconf(_PC_NAME_MAX) instead.
#ifdef NAME_MAX
#undef NAME_MAX
#endif

namespace tarnello {

// Device name: length in code points.
inline constexpr std::size_t NAME_MAX = 60;

// PIN hash text: pbkdf2-sha256$<runden>$<salz-hex>$<hash-hex>
inline constexpr std::string_view KENNUNG = "pbkdf2-sha256";
inline constexpr int RUNDEN = 100000;
inline constexpr int RUNDEN_MAX = 300000;
inline constexpr std::size_t SALZ_LAENGE = 16;
inline constexpr std::size_t HASH_LAENGE = 32;

// Fed to the token derivation; every device of the system (the TV app
// included) must use the same 16 bytes, or their tokens differ.
inline constexpr std::string_view WEBHOOK_ZWECK = "tarnello-webhook";
static_assert(WEBHOOK_ZWECK.size() == 16);

// A PIN, salt or count that hash_pin cannot use.
TARNELLO_FEHLERART(PinFehler, Fehler);
// A group key of the wrong length handed to webhook_token.
TARNELLO_FEHLERART(TokenFehler, Fehler);

bool name_gueltig(std::string_view n);

// Six digits, uniform over 000000..999999, from the strong random source.
std::string neue_pin();
bool pin_gueltig(std::string_view pin);

// Draws a fresh salt unless one is passed (only to reproduce a fixed value).
std::string hash_pin(std::string_view pin, const std::optional<Bytes>& salz = std::nullopt,
                     int runden = RUNDEN);
bool hash_gueltig(std::string_view text);
bool pruefe_pin(std::string_view pin, std::string_view gespeichert);

std::string webhook_token(const Bytes& gruppenschluessel);
// Constant-time comparison of a request's header value with the expected
// token; false when the header is absent.
bool token_gleich(std::optional<std::string_view> gegeben, std::string_view erwartet);

namespace detail {

// The PIN text of a drawn number below 1000000: six digits, leading zeros kept.
std::string pin_aus_zahl(unsigned zahl);

using Ableitung = std::function<Bytes(std::string_view passwort, const Bytes& salz, int runden,
                                      std::size_t laenge)>;

// pruefe_pin with the key derivation passed in, so a test can see whether it ran.
bool pruefe_pin(std::string_view pin, std::string_view gespeichert, const Ableitung& ableite);

}  // namespace detail
}  // namespace tarnello
