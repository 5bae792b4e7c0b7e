/*
 * Reads the configuration file into a Konfig, writes it back, and works out its standard path and
 * the camera ids. Loading runs from lies_datei through detail::lade_text, which parses the text,
 * repairs placement values and drops unknown keys in the JSON tree, to Konfig::aus_json, which
 * builds the record. Bad placement values fall back or are limited, while bad required fields and
 * cameras throw KonfigFehler. Saving checks the record with the same pruefe that loading ends
 * with, then writes the output of als_text.
 */
#include "core/konfig/konfig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/basis/json_text.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/system/datei.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"

namespace tarnello {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view LOGGER = "tarnello";

// The file's key order; also the set of known keys.
constexpr std::array<std::string_view, 11> KONFIG_FELDER = {
    "geraet_id", "name",   "rang", "kameras",         "partner_ips",  "nachlauf_s",
    "panel",     "ecke",   "groesse_prozent", "mindestens_s", "hoechstens_s"};
// The keys a camera entry may carry, in the order als_text writes them. A new Kamera field must be
// added here too, or loading drops it with a warning before aus_json sees it.
constexpr std::array<std::string_view, 9> KAMERA_FELDER = {
    "id", "name", "ip", "port", "pfad", "benutzer", "profil_id", "stream_uri", "ohne_ereignisse"};

const std::string MELDUNG_OHNE_EREIGNISSE = "ohne_ereignisse muss ein Wahrheitswert sein";
const std::string MELDUNG_UNVOLLSTAENDIG =
    "Kamera-Eintrag unvollstaendig (ip, port, profil_id und stream_uri sind Pflicht)";
const std::string MELDUNG_STREAM = "Kamera ohne Ereignisse braucht eine stream_uri";
const std::string MELDUNG_GERAET_ID = "geraet_id muss ein nicht leerer ASCII-String sein";

template <std::size_t N>
bool enthaelt(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

// A whole number that fits into int.
std::optional<int> als_int(const json& j) {
  auto v = ganzzahl(j);
  // Checked before the cast, which would otherwise silently change the number: with a 32-bit int,
  // 2147483648 is refused.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*v);
}

// The pointer leads into o and holds only until that entry is erased. A key whose value is JSON
// null still gives a pointer; nullptr means the key is missing.
const json* feld(const json& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// Only a missing key takes the default; a present value of another type, null included, throws.
// `wer` is put in front of the field name in the message.
std::string text_feld(const json& o, std::string_view name, const std::string& vorgabe,
                      const std::string& wer) {
  const json* j = feld(o, name);
  if (!j) return vorgabe;
  if (!j->is_string()) throw KonfigFehler(wer + std::string(name) + " muss ein Text sein");
  return j->get<std::string>();
}

int int_feld(const json& o, std::string_view name, int vorgabe, const std::string& wer) {
  const json* j = feld(o, name);
  if (!j) return vorgabe;
  auto v = als_int(*j);
  if (!v) throw KonfigFehler(wer + std::string(name) + " muss eine ganze Zahl sein");
  return *v;
}

// Key names come from the file: keep them on one log line.
std::string fuer_log(std::string_view name) {
  // Replaces control bytes only; bytes from 0x80 up stay, so UTF-8 sequences remain whole.
  std::string s(name);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// Drops the keys that are not in `bekannt` and names them in one warning.
template <std::size_t N>
void entferne_unbekannte(json& o, const std::array<std::string_view, N>& bekannt,
                         std::string_view meldung) {
  std::string namen;
  for (auto it = o.begin(); it != o.end();) {
    if (enthaelt(bekannt, it.key())) {
      ++it;
      continue;
    }
    // json objects iterate in sorted key order.
    if (!namen.empty()) namen += ", ";
    namen += fuer_log(it.key());
    // erase returns the entry after the removed one, so the loop must not advance again; the old
    // iterator is invalid by now.
    it = o.erase(it);
  }
  if (!namen.empty()) log::warnung(LOGGER, std::string(meldung) + namen);
}

void ungueltig(std::string_view feld) {
  log::warnung(LOGGER, "Konfiguration: " + std::string(feld) + " ungueltig, nehme Standard");
}

// Files of older versions stored the width as a fraction.
void uebernimm_breite_anteil(json& o) {
  auto it = o.find("breite_anteil");
  if (it == o.end()) return;
  // Moved out first, because erasing the entry destroys its value.
  json alt = std::move(*it);
  o.erase(it);
  // The old key is gone either way, and an existing groesse_prozent wins over it. Otherwise 0.333
  // becomes 33, and 0.9 is limited to 50.
  if (o.contains("groesse_prozent") || !alt.is_number()) return;
  // Limit in double first: a huge value must not reach the int conversion.
  double prozent = std::clamp(std::nearbyint(alt.get<double>() * 100.0), 20.0, 50.0);
  o["groesse_prozent"] = static_cast<int>(prozent);
}

void bereinige_platzierung(json& o) {
  // Missing fields stay missing here; aus_json then keeps the defaults of Platzierung.
  if (auto it = o.find("ecke"); it != o.end()) {
    if (!it->is_string() || !enthaelt(ECKEN, it->get_ref<const std::string&>())) {
      ungueltig("ecke");
      *it = STANDARD_ECKE;
    }
  }
  for (const auto& b : PLATZIERUNG_BEREICHE) {
    auto it = o.find(b.feld);
    if (it == o.end()) continue;
    auto v = ganzzahl(*it);
    // Out of range means back to the standard value, not to the nearest bound.
    if (!v || *v < b.min || *v > b.max) {
      ungueltig(b.feld);
      *it = b.standard;
    }
  }
  // Unlike the fields above, a whole number outside the range moves to the nearest bound, so -5
  // becomes 0 without a warning.
  if (auto it = o.find("nachlauf_s"); it != o.end()) {
    if (!ist_ganzzahl(*it)) {
      // The rest of the system needs whole seconds; a text, fraction or null
      // would make the file unusable, so it falls back like the other fields.
      ungueltig("nachlauf_s");
      *it = NACHLAUF_STANDARD;
    } else {
      auto v = ganzzahl(*it);  // absent: beyond the 64-bit range, so far above the bound
      *it = v ? std::clamp<long long>(*v, 0, NACHLAUF_MAX) : NACHLAUF_MAX;
    }
  }
  // Dereferencing ganzzahl and narrowing to int rely on the loop above, which has replaced
  // whatever was no whole number or out of range. Call it only after that loop and only for fields
  // the loop covers.
  auto wert = [&](std::string_view name, int vorgabe) {
    auto it = o.find(name);
    return it == o.end() ? vorgabe : static_cast<int>(*ganzzahl(*it));
  };
  // The indices depend on the order of PLATZIERUNG_BEREICHE: entries 1 and 2 must remain those of
  // mindestens_s and hoechstens_s.
  int mindestens = wert("mindestens_s", PLATZIERUNG_BEREICHE[1].standard);
  int hoechstens = wert("hoechstens_s", PLATZIERUNG_BEREICHE[2].standard);
  // The maximum wins: 30 and 20 become 20 and 20. Defaults take part in the comparison, because a
  // file that gives only hoechstens_s may set it below the standard minimum.
  if (mindestens > hoechstens) o["mindestens_s"] = hoechstens;
}

bool ist_leerraum(char32_t c) {
  // The white space of Unicode (as str.isspace knows it), so that ids match
  // those that earlier setup programs wrote.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Adds the separator only where the base lacks one; '/' counts as one on Windows too. An empty
// base leaves `rest` as a relative path.
std::string verbinde(const std::string& basis, const std::string& rest, char trenner) {
  if (basis.empty()) return rest;
  char letztes = basis.back();
  if (letztes == '/' || letztes == trenner) return basis + rest;
  return basis + trenner + rest;
}

// A path as UTF-8 text and back, the same on every system.
std::string pfad_text(const fs::path& p) {
  // Goes through u8string because on Windows a plain narrow string would use the system's code
  // page and could lose characters.
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
fs::path text_pfad(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string systemgrund(const std::error_code& f) { return std::generic_category().message(f.value()); }

std::string lies_datei(const fs::path& pfad) {
  sys::Gelesen g = sys::lies_datei(pfad, detail::KONFIG_GROESSE_MAX);
  // Only nicht_lesbar leaves the switch, so the throw below it can report the system's reason. A
  // missing file gets its own type, which lets callers tell it from a damaged one.
  switch (g.stand) {
    case sys::Gelesen::Stand::gelesen:
      return std::move(g.text);
    case sys::Gelesen::Stand::fehlt:
      throw KonfigFehlt("Konfigurationsdatei fehlt: " + pfad.string());
    case sys::Gelesen::Stand::nicht_lesbar:
      break;
    case sys::Gelesen::Stand::keine_datei:
      throw KonfigFehler("Konfigurationsdatei ist keine gewoehnliche Datei: " + pfad.string());
    case sys::Gelesen::Stand::zu_gross:
      throw KonfigFehler("Konfigurationsdatei zu gross (hoechstens 1 MiB): " + pfad.string());
  }
  throw KonfigFehler("Konfigurationsdatei nicht lesbar: " + pfad.string() + " (" + systemgrund(g.grund) +
                     ")");
}

}  // namespace

// ---------------------------------------------------------------- Kamera

void Kamera::pruefe() const {
  // Port 0 counts as missing. A camera without events needs only its stream_uri, since the other
  // three are not checked for it. Empty id and name pass here.
  if (!ohne_ereignisse && (ip.empty() || port == 0 || profil_id.empty() || stream_uri.empty()))
    throw KonfigFehler(MELDUNG_UNVOLLSTAENDIG);
  if (ohne_ereignisse && stream_uri.empty()) throw KonfigFehler(MELDUNG_STREAM);
}

Kamera Kamera::aus_json(const json& j) {
  if (!j.is_object()) throw KonfigFehler("Kamera-Eintrag muss ein Objekt sein");
  // Tests presence only; text_feld checks the types below. As both keys exist by then, the empty
  // defaults passed for them are never used.
  for (std::string_view pflicht : {"id", "name"})
    if (!j.contains(pflicht))
      throw KonfigFehler("Kamera-Eintrag ohne Pflichtfeld " + std::string(pflicht));
  Kamera k;
  if (const json* o = feld(j, "ohne_ereignisse")) {
    if (!o->is_boolean()) throw KonfigFehler(MELDUNG_OHNE_EREIGNISSE);
    k.ohne_ereignisse = o->get<bool>();
  }
  const std::string wer = "Kamera-Feld ";
  k.id = text_feld(j, "id", {}, wer);
  k.name = text_feld(j, "name", {}, wer);
  // From here on each member is passed as its own default, so a missing key keeps the initial
  // value set in the class.
  k.ip = text_feld(j, "ip", k.ip, wer);
  k.port = int_feld(j, "port", k.port, wer);
  k.pfad = text_feld(j, "pfad", k.pfad, wer);
  k.benutzer = text_feld(j, "benutzer", k.benutzer, wer);
  k.profil_id = text_feld(j, "profil_id", k.profil_id, wer);
  k.stream_uri = text_feld(j, "stream_uri", k.stream_uri, wer);
  // Has to come last: which fields are required depends on ohne_ereignisse together with the
  // values just read.
  k.pruefe();
  return k;
}

// ---------------------------------------------------------------- Konfig

void Konfig::pruefe() const {
  // The cast matters: where plain char is signed, bytes from 0x80 up are negative and the
  // comparison would never find them.
  if (geraet_id.empty() ||
      std::any_of(geraet_id.begin(), geraet_id.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    throw KonfigFehler(MELDUNG_GERAET_ID);
  for (const auto& k : kameras) k.pruefe();
}

Konfig Konfig::aus_json(const json& j) {
  if (!j.is_object()) throw KonfigFehler("Konfiguration muss ein JSON-Objekt sein");
  for (std::string_view pflicht : {"geraet_id", "name", "rang", "kameras", "partner_ips"})
    if (!j.contains(pflicht))
      throw KonfigFehler("Konfiguration ohne Pflichtfeld " + std::string(pflicht));
  Konfig k;
  const json& gid = j.at("geraet_id");
  if (!gid.is_string()) throw KonfigFehler(MELDUNG_GERAET_ID);
  k.geraet_id = gid.get<std::string>();
  // The device check first, then each camera: the order of the record checks.
  {
    // A record holding just the id has no cameras, so pruefe tests the id alone. A file with both
    // a bad id and a bad camera thus reports the id.
    Konfig nur_id;
    nur_id.geraet_id = k.geraet_id;
    nur_id.pruefe();
  }
  const json& kameras = j.at("kameras");
  if (!kameras.is_array()) throw KonfigFehler("kameras muss eine Liste sein");
  for (const auto& eintrag : kameras) k.kameras.push_back(Kamera::aus_json(eintrag));
  const std::string wer;
  k.name = text_feld(j, "name", {}, wer);
  // Read with ganzzahl directly, so rang is not held to the range of int as the int_feld values
  // are.
  auto rang = ganzzahl(j.at("rang"));
  if (!rang) throw KonfigFehler("rang muss eine ganze Zahl sein");
  k.rang = *rang;
  const json& partner = j.at("partner_ips");
  if (!partner.is_array() ||
      !std::all_of(partner.begin(), partner.end(), [](const json& p) { return p.is_string(); }))
    throw KonfigFehler("partner_ips muss eine Liste von Texten sein");
  for (const auto& p : partner) k.partner_ips.push_back(p.get<std::string>());
  Platzierung& p = k.platzierung;
  p.nachlauf_s = int_feld(j, "nachlauf_s", p.nachlauf_s, wer);
  // Null and a missing key both leave panel empty, matching the null that als_text writes for it.
  // Inside this if, p is the JSON value and hides the Platzierung reference, which is meant again
  // afterwards.
  if (const json* p = feld(j, "panel"); p && !p->is_null()) {
    if (!p->is_string()) throw KonfigFehler("panel muss ein Text oder null sein");
    k.panel = p->get<std::string>();
  }
  p.ecke = text_feld(j, "ecke", p.ecke, wer);
  p.groesse_prozent = int_feld(j, "groesse_prozent", p.groesse_prozent, wer);
  p.mindestens_s = int_feld(j, "mindestens_s", p.mindestens_s, wer);
  p.hoechstens_s = int_feld(j, "hoechstens_s", p.hoechstens_s, wer);
  k.pruefe();
  return k;
}

Konfig detail::lade_text(std::string_view text) {
  if (!utf8::gueltig(text)) throw KonfigFehler("Konfigurationsdatei ist kein gueltiges UTF-8");
  auto geparst = json_lies(text);
  if (!geparst)
    throw KonfigFehler("Konfigurationsdatei ist kein gueltiges JSON (oder zu tief verschachtelt)");
  json& o = *geparst;
  if (!o.is_object()) throw KonfigFehler("Konfiguration muss ein JSON-Objekt sein");
  // The order matters. breite_anteil is not in KONFIG_FELDER, so it must be converted before
  // unknown keys go, and before the clean-up, so that the converted value is range-checked as
  // well. The clean-up in turn must precede aus_json, which would throw on a wrongly typed
  // placement value.
  uebernimm_breite_anteil(o);
  bereinige_platzierung(o);
  entferne_unbekannte(o, KONFIG_FELDER, "Konfiguration: unbekannte Schluessel ignoriert: ");
  // A list or entry of the wrong type is passed over here, since aus_json rejects it with a
  // fitting message.
  if (auto it = o.find("kameras"); it != o.end() && it->is_array())
    for (auto& eintrag : *it)
      if (eintrag.is_object())
        entferne_unbekannte(eintrag, KAMERA_FELDER,
                            "Konfiguration: unbekannte Kamera-Schluessel ignoriert: ");
  return Konfig::aus_json(o);
}

Konfig Konfig::lade(const std::optional<fs::path>& pfad) {
  return detail::lade_text(lies_datei(pfad ? *pfad : standard_pfad()));
}

std::string Konfig::als_text() const {
  using oj = nlohmann::ordered_json;
  // ordered_json keeps the order of insertion, where plain json would sort the keys. A key written
  // here must also be in KONFIG_FELDER, or the next load drops it.
  oj o;
  o["geraet_id"] = geraet_id;
  o["name"] = name;
  o["rang"] = rang;
  // Set explicitly so that a record without cameras writes [], because aus_json insists on the key
  // and on a list. The same holds for partner_ips below.
  o["kameras"] = oj::array();
  for (const auto& k : kameras) {
    oj e;
    e["id"] = k.id;
    e["name"] = k.name;
    e["ip"] = k.ip;
    e["port"] = k.port;
    e["pfad"] = k.pfad;
    e["benutzer"] = k.benutzer;
    e["profil_id"] = k.profil_id;
    e["stream_uri"] = k.stream_uri;
    e["ohne_ereignisse"] = k.ohne_ereignisse;
    o["kameras"].push_back(std::move(e));
  }
  o["partner_ips"] = oj::array();
  for (const auto& p : partner_ips) o["partner_ips"].push_back(p);
  o["nachlauf_s"] = platzierung.nachlauf_s;
  o["panel"] = panel ? oj(*panel) : oj(nullptr);
  o["ecke"] = platzierung.ecke;
  o["groesse_prozent"] = platzierung.groesse_prozent;
  o["mindestens_s"] = platzierung.mindestens_s;
  o["hoechstens_s"] = platzierung.hoechstens_s;
  try {
    return o.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    // Only text that is not UTF-8 makes the writer fail; such a file could
    // not be read back.
    throw KonfigFehler("Konfiguration enthaelt Text, der kein gueltiges UTF-8 ist");
  }
}

void Konfig::speichere(const std::optional<fs::path>& pfad) const {
  // A record that would not load again is never written.
  pruefe();
  // The text is complete before the target is touched, so a failure in als_text leaves the
  // existing file as it was.
  const std::string text = als_text();
  const fs::path ziel = pfad ? *pfad : standard_pfad();
  sys::Dauerhaft wie;
  wie.fehlertext = "Konfiguration nicht gespeichert";
  sys::schreibe_dauerhaft(ziel, text, wie);
}

// Prefers the first camera that reports events, falls back to the first of the list, and is absent
// only when there are no cameras. The result is a copy and stays valid when kameras changes.
std::optional<Kamera> Konfig::anzeige_kamera() const {
  for (const auto& k : kameras)
    if (!k.ohne_ereignisse) return k;
  if (!kameras.empty()) return kameras.front();
  return std::nullopt;
}

// ---------------------------------------------------------------- paths and ids

std::string detail::standard_pfad(bool windows, const std::optional<std::string>& appdata,
                                  const std::string& heim) {
  // An APPDATA that is set but empty counts as missing, and the home folder takes its place. The
  // system is a parameter, so either form can be worked out on any platform.
  if (windows)
    return verbinde(appdata && !appdata->empty() ? *appdata : heim, "Tarnello\\konfig.json", '\\');
  return verbinde(heim, ".config/tarnello/konfig.json", '/');
}

fs::path standard_pfad() {
  const auto heim = sys::heimordner();
  const auto appdata = sys::programmdaten();
  return text_pfad(detail::standard_pfad(sys::WINDOWS,
                                        appdata ? std::optional<std::string>(pfad_text(*appdata)) : std::nullopt,
                                        heim ? pfad_text(*heim) : std::string()));
}

// Builds the id from the serial number, or from the IP address if the serial is empty or blank.
// "AB 12" gives "onvif-ab-12"; in an address each dot becomes a hyphen. The id names the camera's
// key ring entry, so a changed rule would no longer find stored passwords.
std::string kamera_id(std::string_view seriennummer, std::string_view ip) {
  // The dereference relies on repariere returning valid UTF-8 for any bytes.
  auto cps = [](std::string_view s) { return *utf8::dekodiere(utf8::repariere(s)); };
  std::u32string serie = cps(seriennummer);
  std::u32string roh;
  if (std::any_of(serie.begin(), serie.end(), [](char32_t c) { return !ist_leerraum(c); }))
    roh = U"onvif-" + serie;
  else
    roh = U"ip-" + cps(ip);
  // Trimming comes after the prefix is added, so it only takes effect at the end: " X1 " gives
  // "onvif--x1", its leading space having become a hyphen.
  std::size_t a = 0, e = roh.size();
  while (a < e && ist_leerraum(roh[a])) ++a;
  while (e > a && ist_leerraum(roh[e - 1])) --e;
  std::string id;
  for (std::size_t i = a; i < e; ++i) {
    char32_t c = roh[i];
    // Lower-casing must precede the test below, which accepts only small letters. The loop works
    // on code points, so an umlaut of two bytes yields one hyphen, not two.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212A) c = 'k';  // KELVIN SIGN lowers to an ASCII k
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      id += static_cast<char>(c);
    else if (c == 0x130)
      id += "i-";  // lowers to i and a combining dot
    else
      id += '-';
  }
  return id;
}

}  // namespace tarnello
