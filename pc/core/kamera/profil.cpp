/*
 * Turns a folder of JSON files into the list of camera profiles and answers lookups on that list.
 * Each text first passes the UTF-8, JSON and id checks and is held raw, because the topic table of
 * the "generic" profile has to be known before a record can be built on top of it. A rejected file
 * ends the whole load with a ProfilFehler that carries its display name, so a caller gets the
 * complete list or none. The lookups leave the list unchanged and hand out a pointer or reference
 * into the caller's vector.
 */
#include "core/kamera/profil.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/basis/json_text.h"
#include "core/basis/utf8.h"

namespace tarnello {

namespace {

// Profile files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t DATEI_MAX = 1024 * 1024;

std::string klein(std::string_view v) {
  // Keywords and topic names are ASCII; other bytes stay as they are.
  std::string out(v);
  // The plain range test does not depend on the locale, and bytes of multi-byte UTF-8 characters
  // fall outside it whether char is signed or not.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimme(std::string_view v) {
  auto leer = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && leer(v.front())) v.remove_prefix(1);
  while (!v.empty() && leer(v.back())) v.remove_suffix(1);
  return v;
}

// A file or folder name as it may stand in a message and a log line: cut,
// valid UTF-8, without control characters that could start a line of its own.
std::string anzeige_von(const std::filesystem::path& p, std::size_t laenge) {
  std::string s = utf8::kuerze(p.string(), laenge);
  // Without the cast a signed char would make every byte from 0x80 up negative, and each non-ASCII
  // letter would turn into question marks.
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

[[noreturn]] void fehler(const std::string& datei, const std::string& was) {
  throw ProfilFehler("Profil " + datei + ": " + was);
}

std::string lies_datei(const std::filesystem::path& p, const std::string& anzeige) {
  std::error_code ec;
  auto groesse = std::filesystem::file_size(p, ec);
  if (ec) fehler(anzeige, "nicht lesbar");
  // The limit is tested before the buffer is allocated, so an oversized file costs no memory.
  if (groesse > DATEI_MAX) fehler(anzeige, "zu gross");
  std::ifstream f(p, std::ios::binary);
  if (!f) fehler(anzeige, "nicht lesbar");
  std::string text;
  text.resize(static_cast<std::size_t>(groesse));
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank after its size was taken gives a short read and is refused instead of being
  // parsed with zero bytes at its end.
  if (static_cast<std::size_t>(f.gcount()) != text.size()) fehler(anzeige, "nicht lesbar");
  return text;
}

// The file format asks for an integer and nothing more: a port or run time
// that a camera does not accept shows when the camera is asked. Values beyond
// the record's range stand at its end instead of wrapping.
int ganz(const nlohmann::json& o, const char* schluessel, const std::string& datei) {
  if (!o.contains(schluessel)) fehler(datei, std::string("Schluessel ") + schluessel + " fehlt");
  auto v = ganzzahl(o.at(schluessel));
  if (!v) fehler(datei, std::string("Schluessel ") + schluessel + " ungueltig");
  // The clamp has to come before the cast: 3000000000 becomes 2147483647, where a bare cast would
  // give a negative number.
  return static_cast<int>(std::clamp<long long>(*v, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
}

std::string text_von(const nlohmann::json& o, const char* schluessel, const std::string& datei) {
  if (!o.contains(schluessel)) fehler(datei, std::string("Schluessel ") + schluessel + " fehlt");
  const auto& v = o.at(schluessel);
  if (!v.is_string()) fehler(datei, std::string("Schluessel ") + schluessel + " ungueltig");
  return v.get<std::string>();
}

std::vector<std::string> texte_von(const nlohmann::json& v, const char* schluessel,
                                   const std::string& datei) {
  if (!v.is_array()) fehler(datei, std::string("Schluessel ") + schluessel + " ungueltig");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) fehler(datei, std::string("Schluessel ") + schluessel + " ungueltig");
    out.push_back(e.get<std::string>());
  }
  return out;
}

using Themen = std::map<std::string, std::optional<std::string>>;

// A null value is kept as an entry without a reason rather than dropped, since that entry is what
// lets a profile switch off a topic inherited from the base table. Keys are lowered here because
// Profil::anlass looks them up in lower case.
Themen themen_von(const nlohmann::json& o, const std::string& datei) {
  Themen t;
  if (!o.contains("themen")) return t;
  const auto& v = o.at("themen");
  if (!v.is_object()) fehler(datei, "Schluessel themen ungueltig");
  for (const auto& [k, w] : v.items()) {
    if (w.is_null()) t[klein(k)] = std::nullopt;
    else if (w.is_string()) t[klein(k)] = w.get<std::string>();
    else fehler(datei, "Schluessel themen ungueltig");
  }
  return t;
}

struct Roh {
  nlohmann::json j;
  std::string datei;
};

// Only the id is checked at this stage. Code that receives a Roh relies on it and reads j.at("id")
// as a non-empty string without testing again.
Roh lies_roh(const std::string& text, const std::string& anzeige) {
  if (!utf8::gueltig(text)) fehler(anzeige, "kein gueltiges UTF-8");
  auto j = json_lies(text);
  if (!j) fehler(anzeige, "kein gueltiges JSON");
  if (!j->is_object()) fehler(anzeige, "kein JSON-Objekt");
  std::string id = text_von(*j, "id", anzeige);
  if (id.empty()) fehler(anzeige, "Schluessel id ungueltig");
  return Roh{std::move(*j), anzeige};
}

Profil baue(const Roh& r, const Themen& basis) {
  const auto& o = r.j;
  Profil p;
  p.id = o.at("id").get<std::string>();
  p.name = text_von(o, "name", r.datei);
  if (o.contains("hersteller"))
    for (auto& h : texte_von(o.at("hersteller"), "hersteller", r.datei)) {
      // An empty keyword would be found inside every name.
      std::string k = klein(trimme(h));
      if (!k.empty()) p.hersteller.push_back(std::move(k));
    }
  p.onvif_port = ganz(o, "onvif_port", r.datei);
  if (!o.contains("onvif_pfade")) fehler(r.datei, "Schluessel onvif_pfade fehlt");
  p.onvif_pfade = texte_von(o.at("onvif_pfade"), "onvif_pfade", r.datei);
  // The base table goes in first and the profile's own entries overwrite it key by key. With
  // motion -> "bewegung" in the base and "motion": null in the file, motion ends up switched off,
  // while topics the file does not mention keep the base reason.
  p.themen = basis;
  for (auto& [k, w] : themen_von(o, r.datei)) p.themen[k] = w;
  p.abo_laufzeit_s = ganz(o, "abo_laufzeit_s", r.datei);
  if (o.contains("getestet")) {
    if (!o.at("getestet").is_boolean()) fehler(r.datei, "Schluessel getestet ungueltig");
    p.getestet = o.at("getestet").get<bool>();
  }
  return p;
}

}  // namespace

namespace detail {

Profil profil_aus_text(const std::string& text) {
  Roh r = lies_roh(text, "Text");
  // The text's own topics serve as the base and are then laid over themselves, so nothing is
  // inherited from another profile.
  return baue(r, themen_von(r.j, r.datei));
}

}  // namespace detail

std::optional<std::string> Profil::anlass(std::string_view thema) const {
  std::string_view t = trimme(thema);
  // "tns1:RuleEngine/CellMotionDetector/Motion" is cut to "Motion" at the last slash and looked up
  // as "motion". The cut at the colon matters for a topic without a slash, such as "tns1:Motion".
  if (auto p = t.rfind('/'); p != std::string_view::npos) t = t.substr(p + 1);
  if (auto p = t.rfind(':'); p != std::string_view::npos) t = t.substr(p + 1);
  auto it = themen.find(klein(t));
  // An unknown topic and one switched off by null give the caller the same absent result.
  if (it == themen.end()) return std::nullopt;
  return it->second;
}

Profile lade(const std::filesystem::path& ordner) {
  std::vector<std::filesystem::path> dateien;
  std::error_code ec;
  std::filesystem::directory_iterator it(ordner, ec), ende;
  const std::string ordner_anzeige = anzeige_von(ordner, 200);
  if (ec) throw ProfilFehler("Profilordner nicht lesbar: " + ordner_anzeige);
  for (; it != ende; it.increment(ec)) {
    if (ec) throw ProfilFehler("Profilordner nicht lesbar: " + ordner_anzeige);
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    // A separate error code keeps a failed status query on one entry from looking like a failure
    // of the folder; that entry is merely skipped.
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    dateien.push_back(p);
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs and the error has to be picked up here.
  if (ec) throw ProfilFehler("Profilordner nicht lesbar: " + ordner_anzeige);
  // Directory iteration has no defined order. Sorting makes it predictable which of two files with
  // the same id wins and which profile waehle meets first.
  std::sort(dateien.begin(), dateien.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

  // Files by id in order of first appearance; a later file replaces the
  // content of an earlier one with the same id but keeps its place.
  std::vector<Roh> roh;
  for (const auto& p : dateien) {
    std::string anzeige = anzeige_von(p.filename(), 80);
    Roh r = lies_roh(lies_datei(p, anzeige), anzeige);
    const std::string id = r.j.at("id").get<std::string>();
    auto gleich = std::find_if(roh.begin(), roh.end(), [&](const Roh& x) { return x.j.at("id") == id; });
    if (gleich != roh.end()) *gleich = std::move(r);
    else roh.push_back(std::move(r));
  }

  // The search runs after all files are read, so the base table comes from the last file with this
  // id.
  auto generisch = std::find_if(roh.begin(), roh.end(), [](const Roh& r) { return r.j.at("id") == "generic"; });
  if (generisch == roh.end()) throw ProfilFehler("Profil generic fehlt in " + ordner_anzeige);
  const Themen basis = themen_von(generisch->j, generisch->datei);

  Profile profile;
  for (const auto& r : roh) profile.push_back(baue(r, basis));
  return profile;
}

// The pointer leads into the given vector and stays usable only as long as that vector is neither
// changed nor destroyed; an unknown id gives nullptr.
const Profil* finde_profil(const Profile& profile, std::string_view id) {
  for (const auto& p : profile)
    if (p.id == id) return &p;
  return nullptr;
}

const Profil& waehle(const Profile& profile, const std::optional<std::string>& hersteller) {
  // An absent manufacturer becomes an empty name. It contains none of the loaded keywords, because
  // baue drops empty ones, and so falls through to "generic".
  const std::string name = klein(hersteller.value_or(""));
  for (const auto& p : profile)
    for (const auto& k : p.hersteller)
      if (name.find(k) != std::string::npos) return p;
  const Profil* g = finde_profil(profile, "generic");
  if (!g) throw ProfilFehler("Profil generic fehlt");
  return *g;
}

}  // namespace tarnello
