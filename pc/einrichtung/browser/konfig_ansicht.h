#pragma once
// The stored configuration as the setup program reads it: the file, the
// group key and webhook token from the key ring, and the public view that the
// page may see (GET /api/zustand). It keeps no state of its own and needs no
// lock: every call reads anew.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/basis/krypto.h"
#include "core/konfig/konfig.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"

namespace tarnello {

// The configuration as the page may see it: no stream address, path,
// password, group key or PIN hash.
nlohmann::ordered_json konfig_oeffentlich(const Konfig& k);

class KonfigAnsicht {
 public:
  // This PC's own addresses (loopback left out), for the settings page's
  // address on the page; empty: ipv4::lokale.
  using Adressen = std::function<std::vector<std::string>()>;
  KonfigAnsicht(std::filesystem::path pfad, Schluesselbund bund, std::string version, std::string anleitung_fire_tv,
                Adressen adressen = {});

  // Absent when missing, unreadable or broken: not set up.
  std::optional<Konfig> lade() const;
  std::optional<Bytes> gruppenschluessel() const;
  std::optional<std::string> webhook_token() const;
  // The answer of GET /api/zustand.
  nlohmann::ordered_json zustand() const;

  const std::filesystem::path& pfad() const { return pfad_; }
  const Schluesselbund& schluesselbund() const { return bund_; }

 private:
  std::filesystem::path pfad_;
  Schluesselbund bund_;
  std::string version_;
  std::string anleitung_;
  Adressen adressen_;
};

}  // namespace tarnello
