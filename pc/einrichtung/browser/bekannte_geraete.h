#pragma once
// The TV devices this program set up: the file geraete.json beside the
// configuration (name, rank, placement per IP), and the set of devices whose
// installation runs right now, and the results of finished installations
// that set a new PIN, until a page has shown them.
//
// One lock guards all three; a whole read, change and write of the file runs
// under it, so two installations finishing together keep both entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnello {

inline constexpr std::string_view GERAETE_DATEI = "geraete.json";
// Unshown results kept at most (one per device); the oldest goes first.
inline constexpr std::size_t ERGEBNISSE_MAX = 16;

class BekannteGeraete {
 public:
  // datei: geraete.json beside the configuration file.
  explicit BekannteGeraete(std::filesystem::path datei);

  // The file's entries in its order; an empty object when it is missing or not ours.
  nlohmann::ordered_json bekannte() const;
  // `modell`: what the device called itself at this setup; absent keeps the
  // one stored before.
  void merke_geraet(const std::string& ip, const std::string& name, long long rang,
                    const nlohmann::ordered_json& platzierung,
                    const std::optional<std::string>& modell = std::nullopt);

  // The set of devices being installed: false when the IP is in it already.
  bool installation_beginnt(const std::string& ip);
  void installation_endet(const std::string& ip);

  // The result of a finished installation that gave the device a new PIN,
  // PIN included: in memory only, until the program ends or a page has shown
  // it. A newer one for the same device replaces it. Returns its number.
  std::uint64_t merke_ergebnis(const std::string& ip, nlohmann::ordered_json ergebnis);
  // Its event reached a page: forgotten, unless a newer one replaced it.
  void ergebnis_gezeigt(const std::string& ip, std::uint64_t nummer);
  // Every kept result, oldest first, handed out once: then forgotten.
  std::vector<nlohmann::ordered_json> ergebnisse_abholen();

 private:
  nlohmann::ordered_json lies() const;

  const std::filesystem::path datei_;
  mutable std::mutex lock_;
  std::set<std::string> installationen_;
  struct Ergebnis {
    std::string ip;
    std::uint64_t nummer;
    nlohmann::ordered_json daten;
  };
  std::vector<Ergebnis> ergebnisse_;  // oldest first
  std::uint64_t naechste_nummer_ = 0;
};

}  // namespace tarnello
