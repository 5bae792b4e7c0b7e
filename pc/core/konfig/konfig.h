#pragma once
// The device configuration konfig.json (no secrets) and its records.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/basis/fehler.h"
#include "core/konfig/platzierung.h"

namespace tarnello {

inline constexpr std::string_view DIENST = "tarnello";

// A configuration that cannot be read or fails a record check.
TARNELLO_FEHLERART(KonfigFehler, Fehler);
// The configuration file does not exist.
TARNELLO_FEHLERART(KonfigFehlt, KonfigFehler);

struct Kamera {
  std::string id;
  std::string name;
  std::string ip;
  int port = 0;
  std::string pfad;
  std::string benutzer;
  std::string profil_id = "generic";
  std::string stream_uri;
  bool ohne_ereignisse = false;

  // Throws KonfigFehler with the rule's message; every builder calls it.
  void pruefe() const;
  // From one camera object of the file (unknown keys already dropped).
  static Kamera aus_json(const nlohmann::json& j);
  bool operator==(const Kamera&) const = default;
};

struct Konfig {
  std::string geraet_id;
  std::string name;
  long long rang = 0;
  std::vector<Kamera> kameras;
  std::vector<std::string> partner_ips;
  std::optional<std::string> panel;
  Platzierung platzierung;

  void pruefe() const;
  static Konfig aus_json(const nlohmann::json& j);

  // Absent path: standard_pfad(). Throws KonfigFehlt or KonfigFehler.
  static Konfig lade(const std::optional<std::filesystem::path>& pfad = std::nullopt);
  // Atomic: the target is either the old or the new file, never a mixture.
  void speichere(const std::optional<std::filesystem::path>& pfad = std::nullopt) const;
  // The exact text of konfig.json.
  std::string als_text() const;

  std::optional<Kamera> anzeige_kamera() const;
  bool operator==(const Konfig&) const = default;
};

std::filesystem::path standard_pfad();
std::string kamera_id(std::string_view seriennummer, std::string_view ip);

namespace detail {

// Largest konfig.json that is read at all; real files are a few kilobytes.
inline constexpr std::size_t KONFIG_GROESSE_MAX = 1024 * 1024;

// The standard path for a given platform: APPDATA (or, when unset or empty,
// the home folder) then Tarnello\konfig.json on Windows; the home folder then
// .config/tarnello/konfig.json elsewhere. Joined with the platform's separator.
std::string standard_pfad(bool windows, const std::optional<std::string>& appdata,
                          const std::string& heim);

// The whole loading path on a file's text: UTF-8 and JSON check, the old
// breite_anteil, cleaning, dropping unknown keys (with warnings), building.
// Throws KonfigFehler; never anything else for any input.
Konfig lade_text(std::string_view text);

}  // namespace detail

}  // namespace tarnello
