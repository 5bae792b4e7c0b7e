#pragma once
// The failure of an API operation as the routes throw it and the server
// answers it.
#include <string>

#include <nlohmann/json.hpp>

namespace tarnello {

// HTTP status, German message for the user and extra fields (code, wartezeit_s, ...).
struct FehlerAntwort {
  int status = 500;
  std::string meldung;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

}  // namespace tarnello
