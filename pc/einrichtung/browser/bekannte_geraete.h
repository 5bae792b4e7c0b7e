#pragma once
// The TV devices this program set up: the file geraete.json beside the
// configuration (name, rank, placement per IP), and the set of devices whose
// installation runs right now.
//
// One lock guards both; a whole read, change and write of the file runs
// under it, so two installations finishing together keep both entries.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnello {

inline constexpr std::string_view GERAETE_DATEI = "geraete.json";

class BekannteGeraete {
 public:
  // datei: geraete.json beside the configuration file.
  explicit BekannteGeraete(std::filesystem::path datei);

  // The file's entries in its order; an empty object when it is missing or not ours.
  nlohmann::ordered_json bekannte() const;
  void merke_geraet(const std::string& ip, const std::string& name, long long rang,
                    const nlohmann::ordered_json& platzierung);

  // The set of devices being installed: false when the IP is in it already.
  bool installation_beginnt(const std::string& ip);
  void installation_endet(const std::string& ip);

 private:
  nlohmann::ordered_json lies() const;

  const std::filesystem::path datei_;
  mutable std::mutex lock_;
  std::set<std::string> installationen_;
};

}  // namespace tarnello
