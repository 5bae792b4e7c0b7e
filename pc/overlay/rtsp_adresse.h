#pragma once
// RTSP addresses: reading their parts, telling whether one carries a login,
// and rewriting between the relay's local base and the camera's own addresses
// in heads and SDP bodies.
#include <optional>
#include <string>
#include <string_view>

#include "core/kamera/adresse.h"

namespace tarnello {

inline constexpr int RTSP_PORT = 554;
inline constexpr int RTSPS_PORT = 322;

// A host with a ':' is an IPv6 literal: an address writes it in brackets.
inline bool ist_ipv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

// True when the address carries a user-info part or credential-like query
// parameters, or cannot be read at all.
bool hat_zugang(std::string_view adresse);

// Address rewriting between the local base and the camera's addresses.
class Umschreiber {
 public:
  // schema: "rtsp" or "rtsps", the scheme of the camera's own addresses.
  // lokal_pfad and kamera_pfad: the stream's path and query as ffmpeg knows
  // it and as the camera wants it (with the credential-like parameters that
  // ffmpeg never sees); when they differ, an address with the one is
  // rewritten to an address with the other.
  Umschreiber(std::string kamera_basis, std::string host, int port, int lokaler_port,
              std::string_view schema = "rtsp", std::string lokal_pfad = {},
              std::string kamera_pfad = {});
  // Head towards the camera: local base -> camera base, Authorization lines removed.
  std::string zur_kamera(std::string_view kopf) const;
  // Head and body towards ffmpeg: camera addresses -> local base, Content-Length
  // corrected when the body changed.
  void nach_lokal(std::string& kopf, std::string& rumpf) const;
  const std::string& lokal() const { return lokal_; }
  // A text towards the camera as it may be logged: the stream's credential
  // parameters replaced by ffmpeg's view of the path.
  std::string fuer_log(std::string_view text) const;

  // Every match of each pattern replaced (exposed for tests).
  std::string ersetze_lokal(std::string_view text) const;
  std::string ersetze_kamera(std::string_view text) const;

 private:
  std::string kamera_basis_;
  std::string lokal_;
  std::string kamera_praefix_;  // <schema>://host (IPv6 in brackets), lower case
  int port_;
  int standard_port_;           // the port an address without one means
  std::string lokal_praefix_;   // rtsp://127.0.0.1:<port>
  std::string lokal_pfad_;      // both empty when no parameter is kept back
  std::string kamera_pfad_;
};

}  // namespace tarnello
