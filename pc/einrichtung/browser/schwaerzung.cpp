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

void Schwaerzung::pin_merken(const std::string& pin) {
  std::lock_guard<std::mutex> g(lock_);
  pins_.insert(pin);
}

void Schwaerzung::pin_vergessen(const std::string& pin) {
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = pins_.find(pin); it != pins_.end()) pins_.erase(it);
}

}  // namespace tarnello
