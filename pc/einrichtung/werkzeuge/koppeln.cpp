/*
 * Builds, seals, opens and checks the pairing payload. On the sending side baue_koppeldaten
 * gathers configuration and key ring secrets into ordered JSON, checks it and returns it for
 * verschluessele, which serialises it and encrypts it under a key derived from the one-time code.
 * On the receiving side entschluessele reverses that and guarantees only a JSON object, so
 * pruefe_koppeldaten has to run before members are read; einstellungen_nach_koppeln does this
 * itself and then merges the payload with stored settings. Envelope failures throw UmschlagFehler,
 * rule violations KoppeldatenFehler, and missing secrets or cameras EinrichtungsFehler.
 */
#include "einrichtung/werkzeuge/koppeln.h"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/ipv4.h"
#include "core/basis/json_text.h"
#include "core/basis/utf8.h"
#include "core/basis/ascii.h"

namespace tarnello {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// 12 + 16 = 28 bytes: nonce and tag around an empty ciphertext.
constexpr std::size_t RUMPF_MIN = NONCE_LEN + TAG_LEN;

// Being noreturn, it lets the checks below use an iterator or value right after the test that
// refuses it, and lets switch cases end without a break.
[[noreturn]] void ungueltig(const char* text) { throw KoppeldatenFehler(text); }

// An integer written as one in the JSON text (no fraction, no exponent, not a
// boolean: the parser keeps those apart) within [min, max].
bool ganzzahl_in(const json& d, const char* feld, long long min, long long max) {
  auto it = d.find(feld);
  if (it == d.end()) return false;
  auto z = ganzzahl(*it);
  return z && *z >= min && *z <= max;
}

// For rang this is the only bound; nachlauf_s gets a narrower one afterwards.
bool ist_32bit(const json& d, const char* feld) {
  return ganzzahl_in(d, feld, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
}

bool ist_text(const json& d, const char* feld) {
  auto it = d.find(feld);
  return it != d.end() && it->is_string();
}

bool ist_nicht_leerer_text(const json& d, const char* feld) {
  auto it = d.find(feld);
  return it != d.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool ist_hex64(const json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// An empty id passes here, since all_of holds for an empty range; pruefe_kamera has already
// refused it by then.
bool id_zeichen_gueltig(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Optional members of the stream-only kind: absent is fine, present must hold.
bool optional_text(const json& k, const char* feld) {
  return !k.contains(feld) || k.at(feld).is_string();
}

// ids is shared by all cameras of one payload and grows with each call, which is how a repeated id
// is noticed.
void pruefe_kamera(const json& k, std::set<std::string>& ids) {
  if (!k.is_object()) ungueltig("Kameradaten ungueltig");
  auto oe = k.find("ohne_ereignisse");
  // The type is settled before get<bool>(), which would otherwise throw the JSON library's own
  // exception instead of KoppeldatenFehler. Absent and false both mean the full kind.
  if (oe != k.end() && !oe->is_boolean()) ungueltig("Kameradaten ungueltig");
  const bool nur_stream = oe != k.end() && oe->get<bool>();

  if (nur_stream) {
    bool ok = ist_nicht_leerer_text(k, "id") && ist_text(k, "name") && ist_text(k, "benutzer") &&
              ist_text(k, "passwort") && ist_nicht_leerer_text(k, "stream_uri") &&
              optional_text(k, "ip") && optional_text(k, "pfad") &&
              (!k.contains("profil_id") || ist_nicht_leerer_text(k, "profil_id"));
    if (!ok) ungueltig("Kameradaten ungueltig (nur Stream)");
    // The port may be missing for this kind, but 0 does not stand for missing: it is refused like
    // 65536.
    if (k.contains("port") && !ganzzahl_in(k, "port", 1, 65535)) ungueltig("Kamera-Port ungueltig");
  } else {
    bool ok = ist_nicht_leerer_text(k, "id") && ist_text(k, "name") && ist_text(k, "ip") &&
              ist_text(k, "pfad") && ist_text(k, "benutzer") && ist_text(k, "passwort") &&
              ist_nicht_leerer_text(k, "profil_id") && ist_nicht_leerer_text(k, "stream_uri");
    if (!ok) ungueltig("Kameradaten ungueltig (fehlt das Kamera-Passwort im Schluesselbund?)");
    if (!ganzzahl_in(k, "port", 1, 65535)) ungueltig("Kamera-Port ungueltig");
  }

  // Both branches above have established that id is a non-empty string, so neither at nor get_ref
  // can throw here.
  const auto& id = k.at("id").get_ref<const std::string&>();
  // The insert runs only for an id with valid characters, and its second result is false when the
  // id is already in the set: two cameras called "cam-1" fail at the second.
  if (!id_zeichen_gueltig(id) || !ids.insert(id).second)
    ungueltig("Kamera-ID ungueltig oder doppelt");
}

// Dereferences the result of ganzzahl without a test, so call it only on a payload that
// pruefe_koppeldaten has accepted; the narrowing to int relies on the same check.
int wert_oder(const json& d, const char* feld, int sonst) {
  auto it = d.find(feld);
  if (it == d.end()) return sonst;
  return static_cast<int>(*ganzzahl(*it));  // checked before: an integer in range
}

}  // namespace

namespace detail {

Bytes schluessel_aus_code(std::string_view code_hex) {
  // The length is tested first, so a longer or shorter code is refused even if it is valid hex.
  // What gets hashed is the salt followed by the 16 decoded bytes, not the characters, so "AB" and
  // "ab" in a code lead to the same key.
  auto code = code_hex.size() == 2 * CODE_BYTES ? von_hex(code_hex) : std::nullopt;
  if (!code) throw UmschlagFehler("Code muss 32 ASCII-Hex-Zeichen haben");
  std::string eingabe(KOPPEL_SALZ);
  eingabe.append(code->begin(), code->end());
  return sha256(eingabe);
}

}  // namespace detail

std::string neuer_code() { return hex(zufall_bytes(CODE_BYTES)); }

std::string koppel_text(const ojson& daten) {
  try {
    // With its default error handler dump throws on invalid UTF-8 rather than replacing it. Both
    // JSON types share one exception class, so json::exception also catches what the ordered type
    // throws.
    return daten.dump(-1, ' ', false);
  } catch (const json::exception&) {
    // The library's message names the offending byte of what may be a password.
    throw UmschlagFehler("Koppeldaten enthalten ungueltiges UTF-8");
  }
}

Bytes verschluessele(std::string_view code_hex, const ojson& daten, const std::optional<Bytes>& nonce) {
  if (nonce && nonce->size() != NONCE_LEN) throw UmschlagFehler("Nonce muss 12 Byte haben");
  // GCM must not see the same nonce twice under one key, hence a fresh random one for each
  // envelope unless the caller fixes it.
  Bytes n = nonce ? *nonce : zufall_bytes(NONCE_LEN);
  const std::string klar = koppel_text(daten);
  const Bytes schluessel = detail::schluessel_aus_code(code_hex);
  Bytes geheim = aes_gcm_verschluessele(schluessel, n, AAD, klar);
  // The nonce travels in clear at the front, where entschluessele cuts off the first NONCE_LEN
  // bytes; AAD is not part of the result, so both sides must hold the same constant.
  n.insert(n.end(), geheim.begin(), geheim.end());
  return n;
}

json entschluessele(std::string_view code_hex, const Bytes& rumpf) {
  // Has to come before the slicing below: with fewer than 12 bytes the nonce range would run past
  // the end and the remaining length would wrap around to a huge number.
  if (rumpf.size() < RUMPF_MIN) throw UmschlagFehler("Rumpf zu kurz");
  const Bytes schluessel = detail::schluessel_aus_code(code_hex);
  const Bytes nonce(rumpf.begin(), rumpf.begin() + NONCE_LEN);
  auto klar = aes_gcm_entschluessele(schluessel, nonce, AAD, rumpf.data() + NONCE_LEN,
                                     rumpf.size() - NONCE_LEN);
  if (!klar) throw UmschlagFehler("Entschluesseln fehlgeschlagen");
  // A view into klar, not a copy: parsing must be finished before the buffer is overwritten, and
  // text must not be read after that.
  const std::string_view text(reinterpret_cast<const char*>(klar->data()), klar->size());
  // A fixed message: the decoder's own would quote the text, which holds the
  // group key and the camera passwords.
  std::optional<json> d;
  // Invalid UTF-8 leaves d empty and so ends in the same message as malformed JSON.
  if (utf8::gueltig(text)) d = json_lies(text);
  // Placed ahead of both throws, so the buffer is overwritten whether or not the content turns out
  // to be usable.
  std::fill(klar->begin(), klar->end(), 0);
  if (!d) throw UmschlagFehler("Inhalt ist kein gueltiges JSON");
  if (!d->is_object()) throw UmschlagFehler("Kein JSON-Objekt");
  return std::move(*d);
}

void pruefe_platzierung(const Platzierungsangabe& p) {
  // nachlauf_s has a rule of its own in the payload, checked before.
  Platzierungsangabe ohne_nachlauf = p;
  ohne_nachlauf.nachlauf_s.reset();
  // Only the first defect is reported, so the order in which platzierungsmaengel lists them
  // decides which message the user gets.
  const auto maengel = platzierungsmaengel(ohne_nachlauf);
  if (maengel.empty()) return;
  switch (maengel.front()) {
    case Platzierungsmangel::ecke:
      ungueltig("Ecke ungueltig");
    case Platzierungsmangel::groesse_prozent:
      ungueltig("groesse_prozent ausserhalb des erlaubten Bereichs");
    case Platzierungsmangel::mindestens_s:
      ungueltig("mindestens_s ausserhalb des erlaubten Bereichs");
    case Platzierungsmangel::hoechstens_s:
      ungueltig("hoechstens_s ausserhalb des erlaubten Bereichs");
    case Platzierungsmangel::nachlauf_s:  // not looked at here
    case Platzierungsmangel::reihenfolge:
      break;
  }
  ungueltig("mindestens_s darf hoechstens_s nicht uebersteigen");
}

void pruefe_platzierung(const json& d) {
  if (!d.is_object()) ungueltig("Koppeldaten ungueltig");
  // A member of the wrong type is refused like a value out of range.
  Platzierungsangabe p;
  if (auto it = d.find("ecke"); it != d.end())
    p.ecke = it->is_string() ? it->get<std::string>() : std::string();
  // Three outcomes: an absent member leaves ziel empty and is not checked, 20 is passed on as 20,
  // and the text "20" becomes KEINE_ZAHL, which the range check then refuses.
  auto zahl = [&](const char* feld, std::optional<long long>& ziel) {
    if (auto it = d.find(feld); it != d.end()) ziel = ganzzahl(*it).value_or(KEINE_ZAHL);
  };
  zahl("groesse_prozent", p.groesse_prozent);
  zahl("mindestens_s", p.mindestens_s);
  zahl("hoechstens_s", p.hoechstens_s);
  pruefe_platzierung(p);
}

// Members it does not name are ignored, and empty lists of partners or cameras pass.
void pruefe_koppeldaten(const json& d) {
  if (!d.is_object()) ungueltig("Koppeldaten ungueltig");
  auto name = d.find("geraet_name");
  const bool name_ok = name != d.end() && name->is_string() &&
                       name_gueltig(name->get_ref<const std::string&>());
  // nachlauf_s is tested twice for the sake of the message: 3000000000 fails here with the general
  // one, while 700 fits 32 bits and gets the one naming the range.
  if (!name_ok || !ist_32bit(d, "rang") || !ist_32bit(d, "nachlauf_s"))
    ungueltig("Koppeldaten ungueltig (Name, Rang oder Nachlauf)");
  if (!ganzzahl_in(d, "nachlauf_s", 0, NACHLAUF_MAX)) ungueltig("Nachlauf ausserhalb von 0..600");
  pruefe_platzierung(d);
  auto pin = d.find("pin_hash");
  if (pin != d.end() && !(pin->is_string() && hash_gueltig(pin->get_ref<const std::string&>())))
    ungueltig("pin_hash ungueltig");
  auto gruppe = d.find("gruppe");
  if (gruppe == d.end() || !ist_hex64(*gruppe)) ungueltig("Koppeldaten ungueltig (Gruppenschluessel)");
  auto partner = d.find("partner_ips");
  if (partner == d.end() || !partner->is_array()) ungueltig("Koppeldaten ungueltig (Partner)");
  for (const auto& p : *partner)
    if (!p.is_string() || !ipv4::gueltig(p.get_ref<const std::string&>())) ungueltig("Partner-IP ungueltig");
  auto kameras = d.find("kameras");
  if (kameras == d.end() || !kameras->is_array()) ungueltig("Koppeldaten ungueltig (Kameras)");
  std::set<std::string> ids;
  for (const auto& k : *kameras) pruefe_kamera(k, ids);
}

ojson baue_koppeldaten(const KoppelArgs& args, const Konfig& konfig,
                       const std::optional<std::string>& eigene_ip,
                       const std::optional<std::string>& pin_hash) {
  auto gruppe = hole_geheimnis(std::string(GRUPPE_EINTRAG));
  // A damaged but non-empty key gets past this point and is caught by the check at the end.
  if (!gruppe || gruppe->empty())
    throw EinrichtungsFehler(
        "Kein Gruppenschluessel im Schluesselbund; zuerst 'einrichten pc' ausfuehren");
  if (konfig.kameras.empty())
    throw EinrichtungsFehler(
        "Die PC-Konfiguration enthaelt keine Kamera; zuerst 'einrichten pc' ausfuehren");

  ojson kameras = ojson::array();
  for (const auto& k : konfig.kameras) {
    // Only a missing entry is refused: an empty password is a valid setting
    // (cameras without login), which the receivers accept.
    auto passwort = hole_geheimnis(kamera_eintrag(k.id));
    if (!passwort)
      throw EinrichtungsFehler("Kamera-Passwort fuer " + k.id +
                               " fehlt im Schluesselbund; 'einrichten pc' erneut ausfuehren");
    ojson o = ojson::object();
    if (k.ohne_ereignisse) {
      o["id"] = k.id;
      o["name"] = k.name;
      o["benutzer"] = k.benutzer;
      o["passwort"] = *passwort;
      o["stream_uri"] = k.stream_uri;
      o["ohne_ereignisse"] = true;
      if (!k.ip.empty()) o["ip"] = k.ip;
      // An unset port or profile must be left out, not written: pruefe_kamera would refuse a port
      // of 0 or an empty profil_id if it were present.
      if (k.port != 0) o["port"] = k.port;
      if (!k.pfad.empty()) o["pfad"] = k.pfad;
      if (!k.profil_id.empty()) o["profil_id"] = k.profil_id;
    } else {
      o["id"] = k.id;
      o["name"] = k.name;
      o["ip"] = k.ip;
      o["port"] = k.port;
      o["pfad"] = k.pfad;
      o["benutzer"] = k.benutzer;
      o["passwort"] = *passwort;
      o["profil_id"] = k.profil_id;
      o["stream_uri"] = k.stream_uri;
    }
    kameras.push_back(std::move(o));
  }

  ojson partner = ojson::array();
  std::vector<std::string> genommen;
  // Keeps the order of first appearance and drops the stick's own address. For stick A with
  // partners B, A, B and this PC at C the list becomes B, C. Addresses are compared as text.
  auto nimm = [&](const std::string& ip) {
    if (ip == args.ip || std::find(genommen.begin(), genommen.end(), ip) != genommen.end()) return;
    genommen.push_back(ip);
    partner.push_back(ip);
  };
  for (const auto& p : args.partner) nimm(p);
  if (eigene_ip) nimm(*eigene_ip);

  const std::string schluessel = ascii::klein(*gruppe);

  // ordered_json keeps insertion order, so the sequence of assignments below is the sequence of
  // members in the sealed text.
  ojson d = ojson::object();
  d["geraet_name"] = args.name;
  d["rang"] = args.rang;
  d["gruppe"] = schluessel;
  d["partner_ips"] = std::move(partner);
  const Platzierungsangabe& p = args.platzierung;
  // Written in any case, because the check demands it; the other placement values may be absent,
  // and the receiver then keeps its own.
  d["nachlauf_s"] = p.nachlauf_s.value_or(konfig.platzierung.nachlauf_s);
  d["kameras"] = std::move(kameras);
  // In the order of PLATZIERUNGSFELDER.
  if (p.ecke) d["ecke"] = *p.ecke;
  if (p.groesse_prozent) d["groesse_prozent"] = *p.groesse_prozent;
  if (p.mindestens_s) d["mindestens_s"] = *p.mindestens_s;
  if (p.hoechstens_s) d["hoechstens_s"] = *p.hoechstens_s;
  if (pin_hash) d["pin_hash"] = *pin_hash;

  // Command line values such as name, rang and partner addresses are judged here for the first
  // time in this function; a bad one throws KoppeldatenFehler before the payload is handed out.
  pruefe_koppeldaten(json(d));
  return d;
}

KoppelEinstellungen einstellungen_nach_koppeln(const json& d,
                                               const std::optional<KoppelEinstellungen>& gespeichert) {
  pruefe_koppeldaten(d);
  // Nothing stored: the placement's standard values.
  const KoppelEinstellungen basis = gespeichert.value_or(KoppelEinstellungen{});
  // nachlauf_s is mandatory in a payload, so its presence does not show that a placement was
  // meant; one of these four fields does.
  const bool mit_platzierung = std::any_of(PLATZIERUNGSFELDER.begin(), PLATZIERUNGSFELDER.end(),
                                           [&](std::string_view f) { return d.contains(f); });
  KoppelEinstellungen e;
  e.name = d.at("geraet_name").get<std::string>();
  Platzierung& p = e.platzierung;
  const Platzierung& alt = basis.platzierung;
  // With 20 stored, a payload holding nachlauf_s 5 and no placement field leaves 20 in force; if
  // it also holds ecke, 5 is taken. A first pairing takes the payload's value either way.
  p.nachlauf_s = (!gespeichert || mit_platzierung) ? wert_oder(d, "nachlauf_s", 0) : alt.nachlauf_s;
  p.ecke = d.contains("ecke") ? d.at("ecke").get<std::string>() : alt.ecke;
  p.groesse_prozent = wert_oder(d, "groesse_prozent", alt.groesse_prozent);
  p.mindestens_s = wert_oder(d, "mindestens_s", alt.mindestens_s);
  p.hoechstens_s = wert_oder(d, "hoechstens_s", alt.hoechstens_s);
  // The payload check compares only values sent together, so mixing in stored ones can reverse the
  // pair: mindestens_s 15 from the payload with a stored hoechstens_s of 10 is lowered to 10.
  p.mindestens_s = std::min(p.mindestens_s, p.hoechstens_s);
  return e;
}

}  // namespace tarnello
