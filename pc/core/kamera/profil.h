#pragma once
// Camera profiles: what differs between makers (ports, service paths,
// subscription run time, the names of their event topics), loaded from the
// JSON files of the profile folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/fehler.h"
#include "core/konfig/pfade.h"

namespace tarnello {

TARNELLO_FEHLERART(ProfilFehler, Fehler);

struct Profil {
  std::string id;
  std::string name;
  std::vector<std::string> hersteller;  // keywords, lower case
  int onvif_port = 80;
  std::vector<std::string> onvif_pfade;
  // Last topic segment in lower case -> reason; absent switches a topic off.
  std::map<std::string, std::optional<std::string>> themen;
  int abo_laufzeit_s = 60;
  bool getestet = false;

  // The reason a topic stands for, or absent when the topic is to be ignored.
  std::optional<std::string> anlass(std::string_view thema) const;
};

// The loaded profiles in loading order (file names sorted), ids unique.
using Profile = std::vector<Profil>;

// Reads every *.json directly in the folder. Throws ProfilFehler when a file
// cannot be read or is not a valid profile, or when "generic" is missing.
Profile lade(const std::filesystem::path& ordner);
inline Profile lade() { return lade(wurzel() / "profiles"); }

const Profil* finde_profil(const Profile& profile, std::string_view id);

// The first profile with a keyword inside the manufacturer name (any letter
// case), else "generic" (ProfilFehler when even that is missing).
const Profil& waehle(const Profile& profile, const std::optional<std::string>& hersteller);

namespace detail {
// One profile file's text checked and built with its own topics as the base
// table; throws ProfilFehler like lade.
Profil profil_aus_text(const std::string& text);
}  // namespace detail

}  // namespace tarnello
