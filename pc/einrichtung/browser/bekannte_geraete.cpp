/*
 * Keeps the TV device list in a JSON file, and the running installations and unshown results in
 * memory only. The file is read anew on each call, so there is no cached copy to keep in step.
 * lies() takes no lock itself: bekannte() and merke_geraet() call it with the non-recursive mutex
 * already held.
 */
#include "einrichtung/browser/bekannte_geraete.h"

#include <algorithm>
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
  // A missing file sets f and counts as an empty list, so the first merke_geraet starts from {}.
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
                                   const ojson& platzierung, const std::optional<std::string>& modell) {
  std::lock_guard<std::mutex> g(lock_);
  ojson alle = lies();
  // An empty or non-object placement means "not given": p stays empty here, and the stored
  // placement, if there is one, is taken over below.
  ojson p = platzierung.is_object() && !platzierung.empty() ? platzierung : ojson::object();
  ojson m = modell ? ojson(*modell) : ojson(nullptr);
  if (auto alt = alle.find(ip); alt != alle.end() && alt->is_object()) {
    if (auto ap = alt->find("platzierung"); p.empty() && ap != alt->end() && ap->is_object()) p = *ap;
    if (auto am = alt->find("modell"); m.is_null() && am != alt->end() && am->is_string()) m = *am;
  }
  // The entry is built anew, so a stored field not carried over above is dropped. A known IP keeps
  // its place in the file; a new one goes to the end.
  alle[ip] = ojson{{"name", name}, {"rang", rang}, {"platzierung", p}, {"pin_gesetzt", true}};
  if (m.is_string()) alle[ip]["modell"] = m;
  sys::schreibe_dauerhaft(datei_, alle.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n",
                          sys::Dauerhaft{.modus = 0644, .fehlertext = "Geraeteliste nicht gespeichert", .vor_umbenennen = {}});
}

bool BekannteGeraete::installation_beginnt(const std::string& ip) {
  std::lock_guard<std::mutex> g(lock_);
  // A caller that gets false must not call installation_endet, which would clear the mark of the
  // installation still running.
  return installationen_.insert(ip).second;
}

void BekannteGeraete::installation_endet(const std::string& ip) {
  std::lock_guard<std::mutex> g(lock_);
  installationen_.erase(ip);
}

std::uint64_t BekannteGeraete::merke_ergebnis(const std::string& ip, ojson ergebnis) {
  std::lock_guard<std::mutex> g(lock_);
  // Removing the same device's result before the size check means a replacement at 16 entries
  // pushes out no other device.
  std::erase_if(ergebnisse_, [&](const Ergebnis& e) { return e.ip == ip; });
  if (ergebnisse_.size() >= ERGEBNISSE_MAX) ergebnisse_.erase(ergebnisse_.begin());
  ergebnisse_.push_back({ip, ++naechste_nummer_, std::move(ergebnis)});
  return naechste_nummer_;
}

void BekannteGeraete::ergebnis_gezeigt(const std::string& ip, std::uint64_t nummer) {
  std::lock_guard<std::mutex> g(lock_);
  // The number protects a newer result: if 3 was replaced by 4 while 3 was being shown, the notice
  // for 3 removes nothing.
  std::erase_if(ergebnisse_, [&](const Ergebnis& e) { return e.ip == ip && e.nummer == nummer; });
}

std::vector<ojson> BekannteGeraete::ergebnisse_abholen() {
  std::vector<Ergebnis> alle;
  {
    std::lock_guard<std::mutex> g(lock_);
    alle.swap(ergebnisse_);
  }
  std::vector<ojson> r;
  for (auto& e : alle) r.push_back(std::move(e.daten));
  return r;
}

}  // namespace tarnello
