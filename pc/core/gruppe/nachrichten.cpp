/*
 * Turns a parsed JSON value into a checked, typed message or into nothing. lies_nachricht tests
 * the common fields, then hands a fresh message to the reader of its type, and a refusal there
 * discards it half filled. lies_lage serves two callers with different effect: its failure drops
 * an ereignis, but leaves a hallo entry merely without a state. The last two functions prepare a
 * peer's text for display and for the log.
 */
#include "core/gruppe/nachrichten.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/basis/json_text.h"

namespace tarnello {
namespace {

using json = nlohmann::json;

// A missing field gives a null pointer, a field holding JSON null does not; lies_lage relies on
// the difference. The pointer reaches into m.
const json* feld(const json& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &*it;
}

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as below 0x80.
bool ist_ascii_id(const json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> text_oder_nichts(const json& m, const char* name) {
  const json* f = feld(m, name);
  if (f && f->is_string()) return f->get<std::string>();
  return std::nullopt;
}

bool lies_hallo(const json& m, Nachricht& n) {
  const json* rang = feld(m, "rang");
  const json* wach = feld(m, "wach");
  const json* erreicht = feld(m, "erreicht");
  const json* kameras = feld(m, "kameras");
  if (!rang || !wach || !erreicht || !kameras) return false;
  auto r = ganzzahl(*rang);  // refuses booleans, reals and what exceeds 64 bits
  if (!r || !wach->is_boolean() || !erreicht->is_array() || !kameras->is_object()) return false;
  // One entry that is no string refuses the whole hallo, unlike a bad camera entry, which is just
  // skipped.
  for (const auto& e : *erreicht) {
    if (!e.is_string()) return false;
  }
  n.rang = *r;
  n.wach = wach->get<bool>();
  for (const auto& e : *erreicht) n.erreicht.insert(e.get<std::string>());
  n.kameras = kamera_eintraege(*kameras);
  n.name = text_oder_nichts(m, "name");
  n.plattform = text_oder_nichts(m, "plattform");
  n.version = text_oder_nichts(m, "version");
  return true;
}

bool lies_ereignis(const json& m, Nachricht& n) {
  const json* kamera = feld(m, "kamera");
  if (!kamera || !kamera->is_string()) return false;
  // The state fields stand beside kamera in the message itself, so the whole message is checked as
  // the entry.
  auto lage = lies_lage(m);
  if (!lage) return false;
  n.kamera = kamera->get<std::string>();
  n.lage = std::move(*lage);
  return true;
}

}  // namespace

bool ist_zahl(const json& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) return true;  // is_number_* is false for bool
  return j.is_number_float() && std::isfinite(j.get<double>());
}

std::optional<GemeldeteLage> lies_lage(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const json* bewegung = feld(e, "bewegung");
  const json* anlass = feld(e, "anlass");
  const json* seit = feld(e, "seit_s");
  if (!bewegung || !bewegung->is_boolean()) return std::nullopt;
  if (!anlass || !(anlass->is_null() || anlass->is_string())) return std::nullopt;
  if (!seit || !(seit->is_null() || ist_zahl(*seit))) return std::nullopt;
  GemeldeteLage l;
  l.bewegung = bewegung->get<bool>();
  if (anlass->is_string()) l.anlass = anlass->get<std::string>();
  if (!seit->is_null()) l.seit_s = seit->get<double>();
  return l;
}

std::vector<KameraEintrag> kamera_eintraege(const json& kameras) {
  std::vector<KameraEintrag> aus;
  if (!kameras.is_object()) return aus;
  for (auto it = kameras.begin(); it != kameras.end(); ++it) {
    const json& wert = it.value();
    if (!wert.is_object()) continue;
    const json* rolle = feld(wert, "rolle");
    if (!rolle || !rolle->is_string()) continue;
    aus.push_back(KameraEintrag{it.key(), rolle->get<std::string>(), lies_lage(wert)});
  }
  return aus;
}

std::optional<Nachricht> lies_nachricht(const json& m) {
  try {
    if (!m.is_object()) return std::nullopt;
    const json* id = feld(m, "id");
    const json* t = feld(m, "t");
    const json* typ = feld(m, "typ");
    if (!id || !ist_ascii_id(*id) || !t || !typ || !typ->is_string()) return std::nullopt;
    auto zeit = ganzzahl(*t);
    if (!zeit) return std::nullopt;
    Nachricht n;
    n.id = id->get<std::string>();
    n.t = *zeit;
    const auto& art = typ->get_ref<const std::string&>();
    if (art == "hallo") {
      n.typ = Typ::hallo;
      if (!lies_hallo(m, n)) return std::nullopt;
    } else if (art == "ereignis") {
      n.typ = Typ::ereignis;
      if (!lies_ereignis(m, n)) return std::nullopt;
    } else if (art == "tschuess") {
      n.typ = Typ::tschuess;
    } else {
      return std::nullopt;
    }
    return n;
  } catch (...) {
    // Only allocation can fail here; a message that cannot be read is dropped.
    return std::nullopt;
  }
}

std::optional<std::string> anlass_fuer_anzeige(const std::optional<std::string>& anlass) {
  if (!anlass) return std::nullopt;
  if (std::find(ANLAESSE.begin(), ANLAESSE.end(), *anlass) != ANLAESSE.end()) return anlass;
  return std::string("bewegung");
}

std::string fuer_log(std::string_view text, std::size_t max) {
  static const char z[] = "0123456789abcdef";
  std::string o;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // max counts bytes read, not written: with 64, a text of 64 bytes stays whole, a longer one
    // gets the dots, and the result holds at most 4 * 64 + 3 = 259 characters.
    if (i == max) {
      o += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a peer's literal \x0a cannot be taken for an escaped
    // newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      o += static_cast<char>(c);
    } else {
      o += "\\x";
      // High half first: a newline, 0x0a, gives 0 and a. c is unsigned, so the index stays within
      // 0 to 15.
      o += z[c >> 4];
      o += z[c & 15];
    }
  }
  return o;
}

}  // namespace tarnello
