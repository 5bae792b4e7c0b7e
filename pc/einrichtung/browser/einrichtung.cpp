#include "einrichtung/browser/einrichtung.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/basis/datei.h"
#include "core/basis/http_klient.h"
#include "core/basis/json_text.h"
#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/pfade.h"
#include "einrichtung/browser/geraete.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";
// geraete.json holds a few entries per household; anything this large is not ours.
constexpr std::uintmax_t GERAETE_GROESSE_MAX = 1024 * 1024;

std::size_t zeichen(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text as it stands inside a JSON string, without the quotes.
std::string json_innen(const std::string& s, bool nur_ascii) {
  const std::string d = json(s).dump(-1, ' ', nur_ascii, json::error_handler_t::replace);
  return d.size() >= 2 ? d.substr(1, d.size() - 2) : d;
}

void ersetze_alle(std::string& text, const std::string& was) {
  if (was.empty()) return;
  std::string aus;
  std::size_t pos = 0;
  for (std::size_t f; (f = text.find(was, pos)) != std::string::npos; pos = f + was.size()) {
    aus.append(text, pos, f - pos);
    aus += GEHEIM_ERSATZ;
  }
  if (pos == 0) return;
  aus.append(text, pos, std::string::npos);
  text = std::move(aus);
}

bool ist_zahlfeld(std::string_view t) {
  if (t.empty() || t.size() > 3) return false;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (t.size() > 1 && t[0] == '0') return false;
  return std::stoi(std::string(t)) <= 255;
}

bool ipv4_text(std::string_view wert) {
  int teile = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t punkt = wert.find('.', pos);
    const std::string_view teil = wert.substr(pos, punkt == std::string_view::npos ? punkt : punkt - pos);
    if (!ist_zahlfeld(teil)) return false;
    ++teile;
    if (punkt == std::string_view::npos) break;
    pos = punkt + 1;
  }
  return teile == 4;
}

// Without its profiles the program still starts: camera checks then fail
// with the kind of failure, everything else works.
Profile lade_profile() {
  try {
    return lade();
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, L, "Kameraprofile nicht ladbar");
    return {};
  }
}

}  // namespace

BildAntwort hole_standbild(const std::string& uri, const std::string& benutzer, const std::string& passwort) {
  HttpAnfrage a;
  a.url = uri;
  a.benutzer = benutzer;
  a.passwort = passwort;
  a.verbindung_s = BILD_FRIST_S;
  a.gesamt_s = BILD_FRIST_S;
  // One byte beyond the cap is kept, so the caller can tell a picture that is too large.
  a.inhalt_max = BILD_MAX + 1;
  a.abschneiden = true;
  const HttpAntwort h = http_sende(a);
  BildAntwort b;
  b.status = h.status;
  if (h.status == 200) b.inhalt = h.inhalt;
  return b;
}

bool ist_ipv4(const json& wert) { return wert.is_string() && ipv4_text(wert.get_ref<const std::string&>()); }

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

Einrichtung::Einrichtung() : Einrichtung(Umfeld{}) {}

Einrichtung::Einrichtung(Umfeld u)
    : konfig_pfad_(u.konfig_pfad ? *u.konfig_pfad : standard_pfad()),
      uhr_(u.uhr ? std::move(u.uhr) : monoton_jetzt),
      bund_(u.schluesselbund ? std::move(*u.schluesselbund) : Schluesselbund::system()),
      profile_(u.profile ? std::move(*u.profile) : lade_profile()),
      klient_fabrik_(u.klient_fabrik ? std::move(u.klient_fabrik) : KlientFabrik(standard_fabrik)),
      kandidaten_(std::move(u.kandidaten)),
      bild_hole_(u.bild_hole ? std::move(u.bild_hole) : BildHole(hole_standbild)),
      adb_fabrik_(u.adb_fabrik ? std::move(u.adb_fabrik) : AdbFabrik(standard_adb_fabrik)),
      adb_scan_(u.adb_scan ? std::move(u.adb_scan)
                           : AdbScan([](const std::vector<std::string>& ips, const MeldeFund& melde,
                                        const Stoppsignal& halt) { tcp_scan(ips, melde, halt); })),
      lokale_ips_(u.lokale_ips ? std::move(u.lokale_ips) : LokaleIps([] { return eigene_netze(); })),
      apk_(std::move(u.apk)),
      eigene_ip_(std::move(u.eigene_ip)),
      http_(u.http ? std::move(u.http)
                   : StickHttp([](const std::string& m, const std::string& url, const std::optional<std::string>& r,
                                  double t) { return stick_http(m, url, r, t); })),
      schlafe_(std::move(u.schlafe)),
      lausch_s_(u.lausch_s),
      kamera_suche_(u.kamera_suche ? std::move(u.kamera_suche) : KameraSuche([] { return suche(); })),
      version_(u.version ? *u.version : version()),
      anleitung_(std::move(u.anleitung_fire_tv)) {}

// ---------------------------------------------------------------- redaction

std::string Einrichtung::sauber(std::string_view text) const {
  std::vector<std::string> varianten;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto nimm = [&](const std::string& geheim) {
      if (zeichen(geheim) < GEHEIM_MIN_ZEICHEN) return;
      varianten.push_back(geheim);
      varianten.push_back(json_innen(geheim, true));
      varianten.push_back(json_innen(geheim, false));
    };
    for (const auto& [id, s] : sitzungen_) nimm(s.passwort);
    for (const auto& p : pins_) nimm(p);
  }
  std::sort(varianten.begin(), varianten.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  varianten.erase(std::unique(varianten.begin(), varianten.end()), varianten.end());
  std::string aus(text);
  for (const auto& v : varianten) ersetze_alle(aus, v);
  return aus;
}

std::string Einrichtung::sauber_ereignis(const ojson& daten) const {
  const auto schreibe = [](const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  const auto pin = daten.is_object() ? daten.find("pin") : daten.end();
  const bool mit_pin = daten.is_object() && pin != daten.end() &&
                       !(pin->is_null() || (pin->is_string() && pin->get_ref<const std::string&>().empty()));
  if (!mit_pin) return sauber(schreibe(daten));
  // Value by value, so that the PIN itself survives its own redaction.
  std::function<ojson(const ojson&)> rein = [&](const ojson& j) -> ojson {
    if (j.is_string()) return sauber(j.get_ref<const std::string&>());
    if (j.is_array()) {
      ojson r = ojson::array();
      for (const auto& e : j) r.push_back(rein(e));
      return r;
    }
    if (j.is_object()) {
      ojson r = ojson::object();
      for (const auto& [k, v] : j.items()) r[sauber(k)] = rein(v);
      return r;
    }
    return j;
  };
  ojson aus = ojson::object();
  for (const auto& [k, v] : daten.items())
    if (k != "pin") aus[sauber(k)] = rein(v);
  aus["pin"] = *pin;
  return schreibe(aus);
}

void Einrichtung::pin_merken(const std::string& pin) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  pins_.insert(pin);
}

void Einrichtung::pin_vergessen(const std::string& pin) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (auto it = pins_.find(pin); it != pins_.end()) pins_.erase(it);
}

// ---------------------------------------------------------------- sessions

void Einrichtung::sitzung_ablegen(const Kamera& kamera, const std::string& passwort) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const double jetzt = uhr_();
  alte_sitzungen_verwerfen(jetzt);
  sitzungen_.erase(kamera.id);
  sitzung_folge_.erase(kamera.id);
  while (sitzungen_.size() >= SITZUNG_MAX) {
    auto aelteste = std::min_element(sitzungen_.begin(), sitzungen_.end(), [&](const auto& a, const auto& b) {
      if (a.second.zeit != b.second.zeit) return a.second.zeit < b.second.zeit;
      return sitzung_folge_[a.first] < sitzung_folge_[b.first];
    });
    sitzung_folge_.erase(aelteste->first);
    sitzungen_.erase(aelteste);
  }
  sitzungen_[kamera.id] = Sitzung{kamera, passwort, jetzt};
  sitzung_folge_[kamera.id] = ++folge_;
}

std::optional<Einrichtung::Sitzung> Einrichtung::sitzung(const json& kamera_id) {
  if (!kamera_id.is_string()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = sitzungen_.find(kamera_id.get_ref<const std::string&>());
  if (it == sitzungen_.end()) return std::nullopt;
  if (uhr_() - it->second.zeit > SITZUNG_MAX_S) {
    sitzung_folge_.erase(it->first);
    sitzungen_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<Einrichtung::Sitzung> Einrichtung::einzige_sitzung() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  alte_sitzungen_verwerfen(uhr_());
  if (sitzungen_.size() != 1) return std::nullopt;
  return sitzungen_.begin()->second;
}

void Einrichtung::sitzung_entfernen(const std::string& kamera_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  sitzungen_.erase(kamera_id);
  sitzung_folge_.erase(kamera_id);
}

void Einrichtung::alte_sitzungen_verwerfen(double jetzt) {
  for (auto it = sitzungen_.begin(); it != sitzungen_.end();) {
    if (jetzt - it->second.zeit > SITZUNG_MAX_S) {
      sitzung_folge_.erase(it->first);
      it = sitzungen_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::pair<Kamera, std::string>> Einrichtung::zugang(const std::string& kamera_id) {
  if (auto s = sitzung(json(kamera_id))) return std::make_pair(s->kamera, s->passwort);
  const auto k = konfig();
  if (!k) return std::nullopt;
  for (const auto& c : k->kameras) {
    if (c.id != kamera_id) continue;
    std::optional<std::string> passwort;
    try {
      passwort = bund_.hole(kamera_eintrag(c.id));
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Kamera-Passwort nicht lesbar");
    }
    if (!passwort || passwort->empty()) return std::nullopt;
    return std::make_pair(c, *passwort);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- reservation

std::pair<Einrichtung::Signal, bool> Einrichtung::belege(const std::string& ip, const std::string& benutzer) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto& s = belegt_[{ip, benutzer}];
  if (s) return {s, false};
  s = std::make_shared<Stoppsignal>();
  return {s, true};
}

void Einrichtung::gib_frei(const std::string& ip, const std::string& benutzer, const Signal& signal) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = belegt_.find({ip, benutzer});
    if (it == belegt_.end() || it->second != signal) return;
    belegt_.erase(it);
  }
  signal->setze();
}

// ---------------------------------------------------------------- installations

bool Einrichtung::installation_beginnt(const std::string& ip) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return installationen_.insert(ip).second;
}

void Einrichtung::installation_endet(const std::string& ip) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  installationen_.erase(ip);
}

// ---------------------------------------------------------------- known devices

ojson Einrichtung::bekannte() const {
  const auto datei = konfig_pfad_.parent_path() / GERAETE_DATEI;
  std::error_code f;
  const auto groesse = std::filesystem::file_size(datei, f);
  if (f || groesse > GERAETE_GROESSE_MAX) return ojson::object();
  std::ifstream ein(datei, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  if (!ein.good() && !ein.eof()) return ojson::object();
  auto j = json_lies(text);
  if (!j || !j->is_object()) return ojson::object();
  // Re-read keeping the file's order of entries.
  return ojson::parse(text, nullptr, false);
}

void Einrichtung::merke_geraet(const std::string& ip, const std::string& name, long long rang,
                               const ojson& platzierung) {
  // The whole read, change and write under the lock: two installations that
  // finish together must not lose one entry.
  std::lock_guard<std::recursive_mutex> g(lock_);
  ojson alle = bekannte();
  ojson p = platzierung.is_object() && !platzierung.empty() ? platzierung : ojson::object();
  if (p.empty()) {
    if (auto alt = alle.find(ip); alt != alle.end() && alt->is_object()) {
      if (auto ap = alt->find("platzierung"); ap != alt->end() && ap->is_object()) p = *ap;
    }
  }
  alle[ip] = ojson{{"name", name}, {"rang", rang}, {"platzierung", p}, {"pin_gesetzt", true}};
  schreibe_dauerhaft(konfig_pfad_.parent_path() / GERAETE_DATEI,
                     alle.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n",
                     Dauerhaft{.modus = 0644, .fehlertext = "Geraeteliste nicht gespeichert", .vor_umbenennen = {}});
}

// ---------------------------------------------------------------- configuration

std::optional<Konfig> Einrichtung::konfig() const {
  try {
    return Konfig::lade(konfig_pfad_);
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable or broken: not set up
  }
}

std::optional<Bytes> Einrichtung::gruppenschluessel() const {
  try {
    const auto hex = bund_.hole(std::string(GRUPPE_EINTRAG));
    if (!hex) return std::nullopt;
    auto b = von_hex(*hex);
    if (!b || b->size() != 32) return std::nullopt;
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> Einrichtung::webhook_token() const {
  const auto k = gruppenschluessel();
  if (!k) return std::nullopt;
  try {
    return tarnello::webhook_token(*k);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ojson Einrichtung::zustand() const {
  const auto k = konfig();
  const auto token = webhook_token();
  return ojson{{"eingerichtet", k && !k->kameras.empty()},
               {"version", version_},
               {"anleitung_fire_tv", anleitung_},
               {"konfig", k ? konfig_oeffentlich(*k) : ojson(nullptr)},
               {"gruppe_vorhanden", gruppenschluessel().has_value()},
               {"webhook_token", token ? ojson(*token) : ojson(nullptr)}};
}

void Einrichtung::stoppe() {
  halt_.setze();
  std::lock_guard<std::recursive_mutex> g(lock_);
  sitzungen_.clear();
  sitzung_folge_.clear();
}

}  // namespace tarnello
