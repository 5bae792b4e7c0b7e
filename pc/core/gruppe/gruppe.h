#pragma once
// The group's packet envelope: every device holding the 32-byte group key
// seals JSON messages into UDP packets and opens the packets of the others.
//
//   offset 0   3 bytes  "DP1"
//          3   8 bytes  group id = first 8 bytes of SHA-256("tarnello-gruppe" || key)
//         11  12 bytes  nonce
//         23   n bytes  AES-256-GCM cipher text of the message text
//       23+n  16 bytes  GCM tag; bytes 0..10 are the associated data
//
// The TV app speaks exactly this format, so the message text is written in
// one fixed form (see detail::kanonisch) and every byte here is binding.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/basis/fehler.h"
#include "core/basis/krypto.h"

namespace tarnello {

TARNELLO_FEHLERART(GruppenFehler, Fehler);

class Gruppe {
 public:
  static constexpr std::string_view MAGIC = "DP1";
  static constexpr std::string_view ID_ETIKETT = "tarnello-gruppe";
  static constexpr int FENSTER_S = 30;
  // A seen nonce is kept twice the freshness window: once it is forgotten,
  // a copy of its packet is already too old to pass the time check.
  static constexpr double GEDAECHTNIS_S = 2.0 * FENSTER_S;
  static constexpr std::size_t SCHLUESSEL_LAENGE = 32;
  static constexpr std::size_t ID_LAENGE = 8;
  static constexpr std::size_t KOPF_LAENGE = 11;
  static constexpr std::size_t NONCE_LAENGE = 12;
  static constexpr std::size_t TAG_LAENGE = 16;
  static constexpr std::size_t MINDEST_LAENGE = KOPF_LAENGE + NONCE_LAENGE + TAG_LAENGE;  // 39

  // Outside sources, replaceable in tests: the wall clock (seconds since the
  // epoch) for the overloads without a time, and the nonce source.
  struct Quellen {
    std::function<double()> uhr;
    std::function<Bytes(std::size_t)> zufall;
  };

  // Throws GruppenFehler "Gruppenschluessel muss 32 Byte haben" for any other length.
  explicit Gruppe(Bytes schluessel, Quellen quellen = {});
  ~Gruppe();
  Gruppe(const Gruppe&) = delete;
  Gruppe& operator=(const Gruppe&) = delete;

  // 32 bytes from the operating system's secure random source.
  static Bytes neuer_schluessel();

  // The 8-byte group id; equal on every device holding the same key.
  const Bytes id;

  // Seals a JSON object; `t` is set to jetzt × 1000 truncated toward zero,
  // overwriting any `t` of the caller. Throws GruppenFehler "Nonce muss 12 Byte
  // haben" for a nonce of another length, and for a message that is not an
  // object or holds text that is not UTF-8. Touches no mutable state.
  Bytes verpacke(const nlohmann::json& nachricht, double jetzt,
                 const std::optional<Bytes>& nonce = std::nullopt) const;
  Bytes verpacke(const nlohmann::json& nachricht) const;

  // The message (with `t`) of an authentic, fresh, first-seen packet; absent
  // for everything else. Never throws.
  std::optional<nlohmann::json> entpacke(const Bytes& paket, double jetzt);
  std::optional<nlohmann::json> entpacke(const Bytes& paket);

  // Number of nonces in the replay memory (for tests and the status page).
  std::size_t gedaechtnis_groesse() const;

 private:
  using Nonce = std::array<std::uint8_t, NONCE_LAENGE>;
  void vergiss_alte(double jetzt);

  Bytes schluessel_;  // never changed after construction; wiped at the end
  const Quellen quellen_;
  mutable std::mutex lock_;                       // guards the two maps below
  std::map<Nonce, double> gesehen_;               // nonce -> acceptance time
  std::multimap<double, Nonce> nach_zeit_;        // the same, ordered by time
};

namespace detail {
// The fixed message form: no white space, object keys in code-point order
// at every level, pure ASCII (every character above U+007E, DEL and the
// C0 controls as lower-case \u escapes, above U+FFFF as surrogate pairs;
// \" \\ \b \f \n \r \t in their short forms; "/" unescaped), whole numbers in
// plain decimal, non-finite reals as null, and reals in their shortest
// round-trip digits laid out like this (d = digits, k = their count, the
// value is 0.d × 10^n):
//   k <= n <= 15      d followed by n-k zeros and ".0"     12.0  100000000000000.0
//   0 < n <= 15       d with "." after n digits             2.5   123.456
//   -4 < n <= 0       "0." followed by -n zeros and d       0.001 0.0001
//   otherwise         first digit, "." and the rest if k>1, "e", sign, at least
//                     two exponent digits                   1e+21 1e-05 1.5e+300
// This is nlohmann's dump(-1, ' ', true) with one difference: its Grisu2
// digits are not always the shortest (-8.48162069870304e+18 comes out with
// one digit more), so reals are written from std::to_chars here.
std::string kanonisch(const nlohmann::json& j);
}  // namespace detail

}  // namespace tarnello
