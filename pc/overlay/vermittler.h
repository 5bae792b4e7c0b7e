#pragma once
// The local RTSP relay: ffmpeg gets only rtsp://127.0.0.1:<port><path>, the
// relay logs in to the camera and passes RTSP both ways, rewriting addresses
// in heads and SDP bodies. Credentials never reach ffmpeg's command line nor
// a log line. After a refused login the relay accepts no further connection,
// so a camera that locks clients out is not asked again by this relay.
// For rtsps:// cameras the relay speaks TLS to the camera (encrypted, not
// verified: cameras carry self-signed certificates), ffmpeg talks plain RTSP
// to the relay on loopback.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/basis/fehler.h"

namespace tarnello {

TARNELLO_FEHLERART(AdressFehler, Fehler);
TARNELLO_FEHLERART(SocketFehler, Fehler);

inline constexpr double VERBINDE_S = 5.0;
inline constexpr std::size_t OFFENE_MAX = 64;
// Writes to a camera that stopped reading give up after this long, so a
// frozen camera cannot hold a session forever.
inline constexpr double SENDE_S = 10.0;

// What a Vermittler relays to and how: the camera's address and login, the
// stream's path, the base that the camera's own URLs are rewritten from
// (absent: scheme://host:port), the time-outs, and whether it starts at once.
struct VermittlerOptionen {
  std::string host;
  int port = 0;
  std::string benutzer;
  std::string passwort;
  std::string pfad = "/";
  std::optional<std::string> kamera_basis;
  double verbinde_s = VERBINDE_S;
  bool starten = true;
  double sende_s = SENDE_S;
  bool tls = false;
  // The path and query as the camera wants them, when they differ from
  // `pfad` (credential-like query parameters that ffmpeg never sees).
  std::optional<std::string> kamera_pfad;
};

class Vermittler {
 public:
  explicit Vermittler(VermittlerOptionen o);
  ~Vermittler();
  Vermittler(const Vermittler&) = delete;
  Vermittler& operator=(const Vermittler&) = delete;

  // Builds and starts a relay from rtsp://user:password@host[:port]/path[?query]
  // (or rtsps://, then with TLS towards the camera). Credential-like query
  // parameters stay out of the local address: the relay adds them to the
  // requests towards the camera.
  static std::unique_ptr<Vermittler> aus_url(std::string_view adresse,
                                             double verbinde_s = VERBINDE_S,
                                             double sende_s = SENDE_S);

  void starte();
  // Ends accepting and the running session; waits for the relay's threads
  // (a session thread may sit in a name lookup: never call it on the UI
  // thread). Safe to call more than once.
  void schliesse();

  std::string lokale_url() const;
  int lokaler_port() const;
  // Absent, or "401" / "403" once the camera refused the credentials.
  std::optional<std::string> abgelehnt() const;
  const std::string& host() const;
  int port() const;
  const std::string& pfad() const;
  const std::string& kamera_basis() const;
  // Printable form: camera base and local port only.
  std::string text() const;

  struct Kern;

 private:
  std::shared_ptr<Kern> kern_;
};

}  // namespace tarnello
