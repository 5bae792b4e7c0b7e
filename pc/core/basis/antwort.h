#pragma once
// One HTTP answer as a plain record: the device endpoints make them, the
// HTTP server frame writes them out.
#include <string>
#include <utility>
#include <vector>

namespace tarnello {

// inhalt is sent as UTF-8; kopf holds the extra headers in their order.
struct Antwort {
  int status = 200;
  std::string typ;
  std::string inhalt;
  std::vector<std::pair<std::string, std::string>> kopf;
  bool operator==(const Antwort&) const = default;
};

}  // namespace tarnello
