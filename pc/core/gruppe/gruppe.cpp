/*
 * Seals JSON messages into encrypted group packets and opens them again. Sealing stamps a copy
 * with the time, writes it in the fixed text form and encrypts it under the group key, with the
 * packet header as associated data. Opening runs the cheap header checks first, then decryption,
 * parsing, the time check and finally the replay memory. The key and the id stay fixed for an
 * object's lifetime, so the replay memory is the one state that changes, and a mutex guards it.
 */
#include "core/gruppe/gruppe.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/basis/json_text.h"
#include "core/basis/utf8.h"
#include "core/basis/uhr.h"

namespace tarnello {
namespace {

using json = nlohmann::json;

// Hands its argument back so that the check can run inside the constructor's initialiser list,
// before the id is derived from the key.
const Bytes& pruefe_schluessel(const Bytes& k) {
  if (k.size() != Gruppe::SCHLUESSEL_LAENGE)
    throw GruppenFehler("Gruppenschluessel muss 32 Byte haben");
  return k;
}

// Hashes the 15 label bytes followed by the 32 key bytes. The buffer gets its full size of 47 at
// once, so it never reallocates and leaves a key copy behind.
Bytes gruppen_id(const Bytes& k) {
  const std::size_t l = Gruppe::ID_ETIKETT.size();
  Bytes eingabe(l + k.size());
  std::memcpy(eingabe.data(), Gruppe::ID_ETIKETT.data(), l);
  std::memcpy(eingabe.data() + l, k.data(), k.size());
  Bytes h = sha256(std::string_view(reinterpret_cast<const char*>(eingabe.data()), eingabe.size()));
  vergiss(eingabe);  // it holds the key
  h.resize(Gruppe::ID_LAENGE);
  return h;
}

void u_escape(std::string& o, unsigned v) {
  static const char z[] = "0123456789abcdef";
  o += "\\u";
  o += z[(v >> 12) & 15];
  o += z[(v >> 8) & 15];
  o += z[(v >> 4) & 15];
  o += z[v & 15];
}

// Decodes the whole string before writing, so invalid text throws before its opening quote is
// appended.
void schreibe_text(std::string& o, const std::string& s) {
  auto cps = utf8::dekodiere(s);
  if (!cps) throw GruppenFehler("Nachricht enthaelt Text, der kein UTF-8 ist");
  o += '"';
  for (char32_t c : *cps) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0x10000)) {
          u_escape(o, static_cast<unsigned>(c));
        } else if (c >= 0x10000) {
          const unsigned v = static_cast<unsigned>(c) - 0x10000;
          u_escape(o, 0xd800 + (v >> 10));
          u_escape(o, 0xdc00 + (v & 0x3ff));
        } else {
          // Only 0x20 to 0x7e gets here, so the cast to char loses nothing.
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
}

void schreibe_reell(std::string& o, double d) {
  if (!std::isfinite(d)) {
    o += "null";
    return;
  }
  // signbit also catches negative zero, which d < 0 would miss; it comes out as -0.0.
  if (std::signbit(d)) {
    o += '-';
    d = -d;
  }
  if (d == 0) {
    o += "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars yields the shortest digits that read back as the same double;
  // these fit well within 64 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds "D[.DDD]e±X..": collect the digits and the exponent.
  std::string ziffern;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') ziffern += *p;
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a '+' after the 'e' is skipped first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int k = static_cast<int>(ziffern.size());
  // For 123.456 the buffer holds 1.23456e+02: the digits are 123456, k = 6 and n = 3, so the
  // second branch puts the point after three digits.
  const int n = exp10 + 1;  // value = 0.ziffern × 10^n
  // 1e14 has n = 15 and is written out in full; 1e15 has n = 16 and falls through to 1e+15. The
  // ".0" keeps a whole value recognisable as a real.
  if (k <= n && n <= 15) {
    o += ziffern;
    o.append(static_cast<std::size_t>(n - k), '0');
    o += ".0";
  } else if (0 < n && n <= 15) {
    o.append(ziffern, 0, static_cast<std::size_t>(n));
    o += '.';
    o.append(ziffern, static_cast<std::size_t>(n), std::string::npos);
  } else if (-4 < n && n <= 0) {
    // 0.00012 has n = -3, giving three zeros and then 12. 0.00001 has n = -4 and takes the
    // exponent form, 1e-05.
    o += "0.";
    o.append(static_cast<std::size_t>(-n), '0');
    o += ziffern;
  } else {
    o += ziffern[0];
    if (k > 1) {
      o += '.';
      o.append(ziffern, 1, std::string::npos);
    }
    const int e = n - 1;
    o += 'e';
    o += e < 0 ? '-' : '+';
    const int b = e < 0 ? -e : e;
    if (b < 10) o += '0';
    o += std::to_string(b);
  }
}

void schreibe(std::string& o, const json& j) {
  switch (j.type()) {
    case json::value_t::null: o += "null"; break;
    case json::value_t::boolean: o += j.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: o += std::to_string(j.get<json::number_integer_t>()); break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case json::value_t::number_unsigned: o += std::to_string(j.get<json::number_unsigned_t>()); break;
    case json::value_t::number_float: schreibe_reell(o, j.get<double>()); break;
    case json::value_t::string: schreibe_text(o, j.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      o += '[';
      bool erstes = true;
      for (const auto& e : j) {
        if (!erstes) o += ',';
        erstes = false;
        schreibe(o, e);
      }
      o += ']';
      break;
    }
    case json::value_t::object: {
      // The object's map orders its keys by bytes, which for UTF-8 is the
      // order of code points.
      o += '{';
      bool erstes = true;
      for (const auto& [k, v] : j.items()) {
        if (!erstes) o += ',';
        erstes = false;
        schreibe_text(o, k);
        o += ':';
        schreibe(o, v);
      }
      o += '}';
      break;
    }
    // Binary and discarded values end here.
    default: throw GruppenFehler("Nachricht enthaelt einen Wert ohne JSON-Form");
  }
}

}  // namespace

namespace detail {
std::string kanonisch(const json& j) {
  std::string o;
  schreibe(o, j);
  return o;
}
}  // namespace detail

// Members initialise in declaration order, and id is declared before schluessel_. The key is
// therefore checked and hashed before it is moved away; swapping the declarations would derive the
// id from a moved-from key.
Gruppe::Gruppe(Bytes schluessel, Quellen quellen)
    : id(gruppen_id(pruefe_schluessel(schluessel))),
      schluessel_(std::move(schluessel)),
      quellen_{quellen.uhr ? std::move(quellen.uhr) : std::function<double()>(wand_jetzt),
               quellen.zufall ? std::move(quellen.zufall)
                              : std::function<Bytes(std::size_t)>(zufall_bytes)} {}

Gruppe::~Gruppe() { vergiss(schluessel_); }

Bytes Gruppe::neuer_schluessel() { return zufall_bytes(SCHLUESSEL_LAENGE); }

Bytes Gruppe::verpacke(const json& nachricht, double jetzt, const std::optional<Bytes>& nonce) const {
  if (nonce && nonce->size() != NONCE_LAENGE) throw GruppenFehler("Nonce muss 12 Byte haben");
  if (!nachricht.is_object()) throw GruppenFehler("Nachricht muss ein JSON-Objekt sein");
  const double ms = std::trunc(jetzt * 1000.0);
  // Keeps the conversion defined; a wall clock is never near these bounds.
  if (!(ms >= -9.0e18 && ms <= 9.0e18)) throw GruppenFehler("Uhrzeit ausserhalb des Bereichs");
  // GCM needs a nonce that never repeats under the same key; a caller who passes one takes on that
  // duty.
  const Bytes n = nonce ? *nonce : quellen_.zufall(NONCE_LAENGE);
  // Covers the replaceable nonce source as well, whose length the first check cannot see.
  if (n.size() != NONCE_LAENGE) throw GruppenFehler("Nonce muss 12 Byte haben");

  // Stamping a copy leaves the caller's message as it was.
  json kopie = nachricht;
  kopie["t"] = static_cast<json::number_integer_t>(ms);
  const std::string text = detail::kanonisch(kopie);

  // These 11 bytes are both the start of the packet and the associated data, so a changed header
  // makes the tag check fail on opening.
  std::string kopf(MAGIC);
  kopf.append(id.begin(), id.end());
  const Bytes geheim = aes_gcm_verschluessele(schluessel_, n, kopf, text);

  Bytes paket;
  paket.reserve(KOPF_LAENGE + NONCE_LAENGE + geheim.size());
  paket.insert(paket.end(), kopf.begin(), kopf.end());
  paket.insert(paket.end(), n.begin(), n.end());
  paket.insert(paket.end(), geheim.begin(), geheim.end());
  return paket;
}

Bytes Gruppe::verpacke(const json& nachricht) const { return verpacke(nachricht, quellen_.uhr()); }

std::optional<json> Gruppe::entpacke(const Bytes& paket, double jetzt) {
  try {
    // 1: header checks before any decryption, so foreign traffic costs nothing.
    if (paket.size() < MINDEST_LAENGE) return std::nullopt;
    // The length check above guarantees 39 bytes, which keeps this comparison and all the offsets
    // below in range.
    if (std::memcmp(paket.data(), MAGIC.data(), MAGIC.size()) != 0) return std::nullopt;
    if (!std::equal(id.begin(), id.end(), paket.begin() + MAGIC.size())) return std::nullopt;
    // 2, 3
    const Bytes nonce(paket.begin() + KOPF_LAENGE, paket.begin() + KOPF_LAENGE + NONCE_LAENGE);
    const std::string_view kopf(reinterpret_cast<const char*>(paket.data()), KOPF_LAENGE);
    const std::size_t rest = KOPF_LAENGE + NONCE_LAENGE;
    auto klar = aes_gcm_entschluessele(schluessel_, nonce, kopf, paket.data() + rest,
                                       paket.size() - rest);
    if (!klar) return std::nullopt;
    // 4, 5
    auto nachricht = json_lies(std::string_view(reinterpret_cast<const char*>(klar->data()),
                                                klar->size()));
    if (!nachricht || !nachricht->is_object()) return std::nullopt;
    // 6: a boolean or a real `t` does not count; an integer beyond 64 bits
    // is as good as too far off.
    auto it = nachricht->find("t");
    if (it == nachricht->end() || !ist_ganzzahl(*it)) return std::nullopt;
    auto t = ganzzahl(*it);
    if (!t) return std::nullopt;
    // Subtracting as doubles avoids integer overflow for an extreme t. A distance of exactly 30000
    // ms still passes, in either direction.
    const double abstand = static_cast<double>(*t) - jetzt * 1000.0;
    if (!(std::fabs(abstand) <= FENSTER_S * 1000.0)) return std::nullopt;  // also refuses NaN
    // 7, 8
    Nonce schluessel_n;
    std::copy(nonce.begin(), nonce.end(), schluessel_n.begin());
    // Decryption and parsing run without the lock. Lookup and insertion share one hold of it, so
    // of two threads opening the same packet just one succeeds.
    std::lock_guard<std::mutex> g(lock_);
    vergiss_alte(jetzt);
    if (gesehen_.count(schluessel_n)) return std::nullopt;
    // Reached only after every other check, so a rejected packet leaves no entry. Both maps must
    // get the same pair, because pruning finds it by time in one and erases it by nonce in the
    // other.
    gesehen_.emplace(schluessel_n, jetzt);
    nach_zeit_.emplace(jetzt, schluessel_n);
    return nachricht;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<json> Gruppe::entpacke(const Bytes& paket) {
  double jetzt = 0;
  try {
    jetzt = quellen_.uhr();
  } catch (...) {
    // A throwing clock counts as a refused packet, which keeps the promise never to throw.
    return std::nullopt;
  }
  return entpacke(paket, jetzt);
}

// The caller must hold lock_. A packet stamped 1030 s and accepted at 1000 s stays fresh until
// 1060 s; its entry goes only when the clock is past 1060 s.
void Gruppe::vergiss_alte(double jetzt) {
  // Entries more than 60 s old go. Entries more than 60 s in the future
  // (the wall clock was set back) go as well: their packets carry a `t`
  // beyond the freshness window and cannot pass again, and keeping them
  // would let the memory grow until the clock catches up.
  while (!nach_zeit_.empty() && nach_zeit_.begin()->first < jetzt - GEDAECHTNIS_S) {
    // Erased here first, because the nonce is read from the nach_zeit_ entry that the next line
    // removes.
    gesehen_.erase(nach_zeit_.begin()->second);
    nach_zeit_.erase(nach_zeit_.begin());
  }
  while (!nach_zeit_.empty() && std::prev(nach_zeit_.end())->first > jetzt + GEDAECHTNIS_S) {
    gesehen_.erase(std::prev(nach_zeit_.end())->second);
    nach_zeit_.erase(std::prev(nach_zeit_.end()));
  }
}

// May include expired nonces, since pruning happens only when a packet gets as far as the replay
// check.
std::size_t Gruppe::gedaechtnis_groesse() const {
  std::lock_guard<std::mutex> g(lock_);
  return gesehen_.size();
}

}  // namespace tarnello
