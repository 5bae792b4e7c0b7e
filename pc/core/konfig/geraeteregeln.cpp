/*
 * Checks device names and PINs, writes and verifies PIN hash texts, and derives and compares the
 * webhook token. hash_pin builds the text that zerlege takes apart again; hash_gueltig and
 * pruefe_pin both rely on zerlege, so they agree on which stored texts are usable. The checks
 * answer false on bad input, while hash_pin and webhook_token throw.
 */
#include "core/konfig/geraeteregeln.h"

#include "core/basis/utf8.h"

namespace tarnello {
namespace {

constexpr std::size_t PIN_LAENGE = 6;
// A code point takes at most four bytes: anything longer is over the limit
// without decoding it.
constexpr std::size_t NAME_BYTES_MAX = 4 * NAME_MAX;

// Format characters are invisible and can turn the text after a name around.
bool verboten(char32_t c) {
  // Control characters, the line and paragraph separators and the replacement character U+FFFD.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFD ||
         utf8::ist_formatzeichen(c);
}

bool ziffer(char c) { return c >= '0' && c <= '9'; }
bool klein_hex(char c) { return ziffer(c) || (c >= 'a' && c <= 'f'); }

// Upper case is refused, so a given salt or hash has just one spelling.
bool nur_klein_hex(std::string_view s, std::size_t laenge) {
  if (s.size() != laenge) return false;
  for (char c : s)
    if (!klein_hex(c)) return false;
  return true;
}

struct HashTeile {
  int runden;
  Bytes salz, hash;
};

// Splits and checks a stored hash text; absent unless it has exactly the
// four fields in their exact form.
std::optional<HashTeile> zerlege(std::string_view t) {
  std::string_view feld[4];
  for (int i = 0; i < 4; ++i) {
    // The first three fields must end in '$' and the fourth must contain none, so two or four
    // separators both fail.
    auto d = t.find('$');
    if (i < 3) {
      if (d == std::string_view::npos) return std::nullopt;
      feld[i] = t.substr(0, d);
      t.remove_prefix(d + 1);
    } else {
      if (d != std::string_view::npos) return std::nullopt;
      feld[i] = t;
    }
  }
  if (feld[0] != KENNUNG) return std::nullopt;
  const std::string_view z = feld[1];
  // No leading zero: "0100000" is refused although its value would be in range.
  if (z.empty() || z.size() > 7 || z[0] == '0') return std::nullopt;
  long wert = 0;  // seven digits fit without overflow
  for (char c : z) {
    if (!ziffer(c)) return std::nullopt;
    wert = wert * 10 + (c - '0');
  }
  // The upper bound limits how much work a stored text can demand of pruefe_pin.
  if (wert < RUNDEN || wert > RUNDEN_MAX) return std::nullopt;
  if (!nur_klein_hex(feld[2], 2 * SALZ_LAENGE) || !nur_klein_hex(feld[3], 2 * HASH_LAENGE))
    return std::nullopt;
  auto salz = von_hex(feld[2]);
  auto hash = von_hex(feld[3]);
  // nur_klein_hex has already ensured the digits and the length; this guards the dereferences
  // below.
  if (!salz || !hash) return std::nullopt;
  return HashTeile{static_cast<int>(wert), std::move(*salz), std::move(*hash)};
}

}  // namespace

bool name_gueltig(std::string_view n) {
  // Sixty characters of four bytes make 240 bytes and pass; 241 bytes are refused undecoded.
  if (n.size() > NAME_BYTES_MAX) return false;
  auto cps = utf8::dekodiere(n);
  if (!cps || cps->size() > NAME_MAX) return false;
  bool nur_leer = true;
  for (char32_t c : *cps) {
    if (verboten(c)) return false;
    if (c != U' ') nur_leer = false;
  }
  // An empty name never enters the loop and is refused here too, like one made of spaces.
  return !nur_leer;
}

namespace detail {

std::string pin_aus_zahl(unsigned zahl) {
  std::string pin(PIN_LAENGE, '0');
  // Fills from the last digit backwards: 4711 gives "004711". Testing i before decrementing it
  // ends the loop at index 0 without wrapping the unsigned counter.
  for (std::size_t i = PIN_LAENGE; i-- > 0; zahl /= 10) pin[i] = static_cast<char>('0' + zahl % 10);
  return pin;
}

}  // namespace detail

std::string neue_pin() { return detail::pin_aus_zahl(static_cast<unsigned>(zufall_zahl(1000000))); }

bool pin_gueltig(std::string_view pin) {
  if (pin.size() != PIN_LAENGE) return false;
  for (char c : pin)
    if (!ziffer(c)) return false;
  return true;
}

std::string hash_pin(std::string_view pin, const std::optional<Bytes>& salz, int runden) {
  if (!pin_gueltig(pin)) throw PinFehler("PIN muss aus 6 Ziffern bestehen");
  const Bytes s = salz ? *salz : zufall_bytes(SALZ_LAENGE);
  if (s.size() != SALZ_LAENGE) throw PinFehler("Salz muss 16 Byte haben");
  // The same bounds as in zerlege; a count outside them would give a text that never verifies.
  if (runden < RUNDEN || runden > RUNDEN_MAX)
    throw PinFehler("Rundenzahl ausserhalb des erlaubten Bereichs");
  const Bytes h = pbkdf2_sha256(pin, s, runden, HASH_LAENGE);
  std::string text(KENNUNG);
  text += '$';
  text += std::to_string(runden);
  text += '$';
  text += hex(s);
  text += '$';
  text += hex(h);
  return text;
}

bool hash_gueltig(std::string_view text) { return zerlege(text).has_value(); }

namespace detail {

// A malformed PIN or stored text returns before the costly derivation. The round count comes from
// the stored text, so hashes written with another allowed count still verify.
bool pruefe_pin(std::string_view pin, std::string_view gespeichert, const Ableitung& ableite) {
  if (!pin_gueltig(pin)) return false;
  auto teile = zerlege(gespeichert);
  if (!teile) return false;
  const Bytes h = ableite(pin, teile->salz, teile->runden, HASH_LAENGE);
  return gleich_konstant(als_text(h), als_text(teile->hash));
}

}  // namespace detail

bool pruefe_pin(std::string_view pin, std::string_view gespeichert) {
  return detail::pruefe_pin(pin, gespeichert, pbkdf2_sha256);
}

std::string webhook_token(const Bytes& gruppenschluessel) {
  if (gruppenschluessel.size() != 32) throw TokenFehler("Gruppenschluessel muss 32 Byte haben");
  Bytes mac = hmac_sha256(gruppenschluessel, WEBHOOK_ZWECK);
  // Half of the 32-byte MAC, giving a token of 32 hex characters.
  return hex(mac.data(), 16);
}

bool token_gleich(std::optional<std::string_view> gegeben, std::string_view erwartet) {
  if (!gegeben) return false;
  return gleich_konstant(*gegeben, erwartet);
}

}  // namespace tarnello
