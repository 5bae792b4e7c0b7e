/*
 * Keeps checked cameras with their passwords for a limited time and hands out one access at a time
 * per camera address and user. Old sessions are dropped during later calls, not by a timer.
 * sitzungen_ and folge_ hold the same ids and have to be changed together. uhr_ is called under
 * lock_, so the clock must not call back into this object.
 */
#include "einrichtung/browser/sitzungen.h"

#include <algorithm>

namespace tarnello {

Sitzungen::Sitzungen(std::function<double()> uhr) : uhr_(std::move(uhr)) {}

void Sitzungen::ablegen(const Kamera& kamera, const std::string& passwort) {
  std::lock_guard<std::mutex> g(lock_);
  const double jetzt = uhr_();
  alte_verwerfen(jetzt);
  sitzungen_.erase(kamera.id);
  folge_.erase(kamera.id);
  // The camera's own entry is gone by now, so storing it again pushes no other out. With 16 others
  // held the oldest goes, at equal times the one stored first.
  while (sitzungen_.size() >= SITZUNG_MAX) {
    auto aelteste = std::min_element(sitzungen_.begin(), sitzungen_.end(), [&](const auto& a, const auto& b) {
      if (a.second.zeit != b.second.zeit) return a.second.zeit < b.second.zeit;
      return folge_[a.first] < folge_[b.first];
    });
    folge_.erase(aelteste->first);
    sitzungen_.erase(aelteste);
  }
  sitzungen_[kamera.id] = Sitzung{kamera, passwort, jetzt};
  folge_[kamera.id] = ++zaehler_;
}

std::optional<Sitzungen::Sitzung> Sitzungen::sitzung(const nlohmann::json& kamera_id) {
  if (!kamera_id.is_string()) return std::nullopt;
  std::lock_guard<std::mutex> g(lock_);
  auto it = sitzungen_.find(kamera_id.get_ref<const std::string&>());
  if (it == sitzungen_.end()) return std::nullopt;
  if (uhr_() - it->second.zeit > SITZUNG_MAX_S) {
    folge_.erase(it->first);
    sitzungen_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<Sitzungen::Sitzung> Sitzungen::einzige() {
  std::lock_guard<std::mutex> g(lock_);
  alte_verwerfen(uhr_());
  if (sitzungen_.size() != 1) return std::nullopt;
  return sitzungen_.begin()->second;
}

void Sitzungen::entfernen(const std::string& kamera_id) {
  std::lock_guard<std::mutex> g(lock_);
  sitzungen_.erase(kamera_id);
  folge_.erase(kamera_id);
}

std::map<std::string, double> Sitzungen::stempel() {
  std::lock_guard<std::mutex> g(lock_);
  alte_verwerfen(uhr_());
  std::map<std::string, double> s;
  for (const auto& [id, sitzung] : sitzungen_) s.emplace(id, sitzung.zeit);
  return s;
}

// An overdue session that no call has dropped yet still counts, so its password stays redacted.
std::vector<std::string> Sitzungen::passwoerter() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> p;
  p.reserve(sitzungen_.size());
  for (const auto& [id, s] : sitzungen_) p.push_back(s.passwort);
  return p;
}

void Sitzungen::vergiss_alle() {
  std::lock_guard<std::mutex> g(lock_);
  sitzungen_.clear();
  folge_.clear();
}

void Sitzungen::alte_verwerfen(double jetzt) {
  for (auto it = sitzungen_.begin(); it != sitzungen_.end();) {
    if (jetzt - it->second.zeit > SITZUNG_MAX_S) {
      folge_.erase(it->first);
      it = sitzungen_.erase(it);
    } else {
      ++it;
    }
  }
}

std::pair<Sitzungen::Signal, bool> Sitzungen::belege(const std::string& ip, const std::string& benutzer) {
  std::lock_guard<std::mutex> g(lock_);
  // A new key starts with an empty pointer, which means free.
  auto& s = belegt_[{ip, benutzer}];
  if (s) return {s, false};
  s = std::make_shared<Stoppsignal>();
  return {s, true};
}

void Sitzungen::gib_frei(const std::string& ip, const std::string& benutzer, const Signal& signal) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = belegt_.find({ip, benutzer});
    // A holder whose reservation has since been replaced must not free the successor's.
    if (it == belegt_.end() || it->second != signal) return;
    belegt_.erase(it);
  }
  signal->setze();
}

}  // namespace tarnello
