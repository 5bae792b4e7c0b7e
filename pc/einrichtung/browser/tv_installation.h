#pragma once
// The installation, update and overlay right repair of the TV app on a
// device. An installation runs the stick setup as the work of an event
// stream, reports each step, and remembers the device in geraete.json.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "einrichtung/browser/api_fehler.h"
#include "einrichtung/browser/bekannte_geraete.h"
#include "einrichtung/browser/ereignisstrom.h"
#include "einrichtung/browser/konfig_ansicht.h"
#include "einrichtung/browser/schwaerzung.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

namespace tarnello {

inline constexpr double STATUS_NAME_TIMEOUT_S = 3;
inline constexpr double REPARATUR_FRIST_S = 15;

using AdbFabrik = std::function<std::shared_ptr<AdbZugang>(const std::string& ip)>;
using EigeneIp = std::function<std::optional<std::string>(const std::string& stick_ip)>;

// How a device is reached; every field given except where noted.
struct TvZugang {
  AdbFabrik adb_fabrik;                      // standard_adb_fabrik in the program
  std::optional<std::filesystem::path> apk;  // absent: the stick setup's package file
  EigeneIp eigene_ip;                        // empty: chosen per stick
  StickHttp http;                            // stick_http in the program
  std::function<void(double)> schlafe;       // empty: real sleeping
  std::function<double()> uhr;               // monotonic seconds
};

// The parts an installation works with; they outlive every stream.
struct TvInstallationsTeile {
  const TvZugang* zugang = nullptr;
  const KonfigAnsicht* konfig = nullptr;
  BekannteGeraete* geraete = nullptr;
  Schwaerzung* schwaerzung = nullptr;
};

// The default ADB object for a device: our protocol client, with the adb
// program as fallback when the default adb program exists.
std::shared_ptr<AdbZugang> standard_adb_fabrik(const std::string& ip);

// The package file an installation sends (the given one, else the stick
// setup's default), and whether it is a readable file: the TV screen says
// so before the search rather than the setup failing at its end.
std::filesystem::path tv_app_paket(const TvZugang& z);
bool tv_app_vorhanden(const TvZugang& z);
// Whether `pfad` is a regular file that this process can read.
bool paket_lesbar(const std::filesystem::path& pfad);

// POST /api/geraet/installieren: checks the body (FehlerAntwort before any
// stream starts) and returns the installation work.
StromArbeit geraet_installieren(const TvInstallationsTeile& t, const nlohmann::json& koerper);
// POST /api/geraet/{ip}/aktualisieren: the whole setup again with the
// device's own name, the known rank and, when it had one, its PIN kept.
StromArbeit geraet_aktualisieren(const TvInstallationsTeile& t, const std::string& ip, const nlohmann::json& koerper);
// POST /api/geraet/{ip}/overlayrecht: {"ok": true}; FehlerAntwort 400/502.
nlohmann::ordered_json overlayrecht(const AdbFabrik& adb_fabrik, const std::string& ip);

// What a failed installation means for the household: a short kind (`code`,
// the page offers a retry by it) and a German sentence with what to do. The
// tools' own message stays beside it, only behind "Details" on the page.
struct TvFehlerbild {
  std::string code;
  std::string erklaerung;
};
TvFehlerbild tv_fehlerbild(const std::string& meldung);

}  // namespace tarnello
