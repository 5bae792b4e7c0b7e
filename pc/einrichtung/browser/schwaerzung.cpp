#include "einrichtung/browser/schwaerzung.h"

#include <algorithm>
#include <utility>

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::size_t zeichen(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text as it stands inside a JSON string, without the quotes.
std::string json_innen(const std::string& s, bool nur_ascii) {
  const std::string d = json(s).dump(-1, ' ', nur_ascii, json::error_handler_t::replace);
  return d.size() >= 2 ? d.substr(1, d.size() - 2) : d;
}

// One of the program's own field names: lower-case ASCII words joined by '_'.
bool feldname(std::string_view k) {
  if (k.empty() || k.size() > 32 || k.front() < 'a' || k.front() > 'z') return false;
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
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

}  // namespace

Schwaerzung::Schwaerzung(Quelle weitere) : weitere_(std::move(weitere)) {}

std::string Schwaerzung::sauber(std::string_view text) const {
  std::vector<std::string> geheim = weitere_ ? weitere_() : std::vector<std::string>{};
  {
    std::lock_guard<std::mutex> g(lock_);
    geheim.insert(geheim.end(), pins_.begin(), pins_.end());
  }
  std::vector<std::string> varianten;
  for (const auto& s : geheim) {
    if (zeichen(s) < GEHEIM_MIN_ZEICHEN) continue;
    varianten.push_back(s);
    varianten.push_back(json_innen(s, true));
    varianten.push_back(json_innen(s, false));
  }
  std::sort(varianten.begin(), varianten.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  varianten.erase(std::unique(varianten.begin(), varianten.end()), varianten.end());
  std::string aus(text);
  for (const auto& v : varianten) ersetze_alle(aus, v);
  return aus;
}

std::string Schwaerzung::sauber_ereignis(const ojson& daten) const {
  const auto pin = daten.is_object() ? daten.find("pin") : daten.end();
  const bool mit_pin = daten.is_object() && pin != daten.end() &&
                       !(pin->is_null() || (pin->is_string() && pin->get_ref<const std::string&>().empty()));
  // Value by value, never in the serialized text: there a password such as
  // "12345" or "true" would be replaced inside numbers and literals. The
  // program's own field names stay (a password equal to one must not change
  // the event's shape, and it discloses nothing); other keys can be outside
  // text (the group view's device ids) and are redacted.
  std::function<ojson(const ojson&)> rein = [&](const ojson& j) -> ojson {
    if (j.is_string()) return sauber(j.get_ref<const std::string&>());
    if (j.is_array()) {
      ojson r = ojson::array();
      for (const auto& e : j) r.push_back(rein(e));
      return r;
    }
    if (j.is_object()) {
      ojson r = ojson::object();
      for (const auto& [k, v] : j.items()) r[feldname(k) ? k : sauber(k)] = rein(v);
      return r;
    }
    return j;
  };
  ojson aus;
  if (!mit_pin) {
    aus = rein(daten);
  } else {
    // The PIN itself survives its own redaction, as the last field.
    ojson ohne = daten;
    ohne.erase("pin");
    aus = rein(ohne);
    aus["pin"] = *pin;
  }
  return aus.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void Schwaerzung::pin_merken(const std::string& pin) {
  std::lock_guard<std::mutex> g(lock_);
  pins_.insert(pin);
}

void Schwaerzung::pin_vergessen(const std::string& pin) {
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = pins_.find(pin); it != pins_.end()) pins_.erase(it);
}

}  // namespace tarnello
