#include "einrichtung/browser/bekannte_geraete.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "core/system/datei.h"
#include "core/basis/json_text.h"

namespace tarnello {
namespace {

using ojson = nlohmann::ordered_json;
// geraete.json holds a few entries per household; anything this large is not ours.
constexpr std::uintmax_t GERAETE_GROESSE_MAX = 1024 * 1024;

}  // namespace

BekannteGeraete::BekannteGeraete(std::filesystem::path datei) : datei_(std::move(datei)) {}

ojson BekannteGeraete::lies() const {
  std::error_code f;
  const auto groesse = std::filesystem::file_size(datei_, f);
  if (f || groesse > GERAETE_GROESSE_MAX) return ojson::object();
  std::ifstream ein(datei_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  if (!ein.good() && !ein.eof()) return ojson::object();
  auto j = json_lies(text);
  if (!j || !j->is_object()) return ojson::object();
  // Re-read keeping the file's order of entries.
  return ojson::parse(text, nullptr, false);
}

ojson BekannteGeraete::bekannte() const {
  std::lock_guard<std::mutex> g(lock_);
  return lies();
}

void BekannteGeraete::merke_geraet(const std::string& ip, const std::string& name, long long rang,
                                   const ojson& platzierung) {
  std::lock_guard<std::mutex> g(lock_);
  ojson alle = lies();
  ojson p = platzierung.is_object() && !platzierung.empty() ? platzierung : ojson::object();
  if (p.empty()) {
    if (auto alt = alle.find(ip); alt != alle.end() && alt->is_object()) {
      if (auto ap = alt->find("platzierung"); ap != alt->end() && ap->is_object()) p = *ap;
    }
  }
  alle[ip] = ojson{{"name", name}, {"rang", rang}, {"platzierung", p}, {"pin_gesetzt", true}};
  sys::schreibe_dauerhaft(datei_, alle.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n",
                          sys::Dauerhaft{.modus = 0644, .fehlertext = "Geraeteliste nicht gespeichert", .vor_umbenennen = {}});
}

bool BekannteGeraete::installation_beginnt(const std::string& ip) {
  std::lock_guard<std::mutex> g(lock_);
  return installationen_.insert(ip).second;
}

void BekannteGeraete::installation_endet(const std::string& ip) {
  std::lock_guard<std::mutex> g(lock_);
  installationen_.erase(ip);
}

}  // namespace tarnello
