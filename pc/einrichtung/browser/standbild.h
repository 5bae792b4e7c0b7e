#pragma once
// The still picture fetch of the camera operations, replaceable in tests.
#include <cstddef>
#include <functional>
#include <string>

namespace tarnello {

// What a still picture fetch gives: the HTTP status and, for 200, the body
// (at most one byte beyond the picture cap, so that the caller sees it is too large).
struct BildAntwort {
  long status = 0;
  std::string inhalt;
};
using BildHole = std::function<BildAntwort(const std::string& uri, const std::string& benutzer,
                                           const std::string& passwort)>;
inline constexpr std::size_t BILD_MAX = 8 * 1024 * 1024;
inline constexpr double BILD_FRIST_S = 8;
// HTTP GET with HTTP Digest login (no other scheme offered), 8 s, no redirects.
BildAntwort hole_standbild(const std::string& uri, const std::string& benutzer, const std::string& passwort);

}  // namespace tarnello
