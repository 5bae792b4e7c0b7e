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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/basis/fehler.h"

namespace tarnello {

TARNELLO_FEHLERART(AdressFehler, Fehler);
TARNELLO_FEHLERART(SocketFehler, Fehler);

inline constexpr double VERBINDE_S = 5.0;
inline constexpr std::size_t KOPF_MAX = 65536;
inline constexpr std::size_t RUMPF_MAX = 1048576;
inline constexpr std::size_t OFFENE_MAX = 64;
// Writes to a camera that stopped reading give up after this long, so a
// frozen camera cannot hold a session forever.
inline constexpr double SENDE_S = 10.0;
inline constexpr int RTSP_PORT = 554;
inline constexpr int RTSPS_PORT = 322;

// The parts of an RTSP address (scheme://user-info@host:port/path?query#fragment).
struct RtspAdresse {
  std::string schema;                  // lower case
  std::optional<std::string> zugang;   // user-info as written, absent without '@'
  std::string benutzer_roh;            // as written (percent-encoded)
  std::optional<std::string> passwort_roh;
  std::string host;                    // lower case, IPv6 without brackets
  std::string host_port;               // after the last '@', as written
  std::optional<int> port;             // absent when the address names none
  std::string pfad;                    // as written, may be empty
  std::string query;
};

// Absent when the address cannot be read (bad brackets, bad port).
std::optional<RtspAdresse> zerlege_adresse(std::string_view adresse);
// Percent-decoding to UTF-8 (undecodable bytes replaced).
std::string prozent_dekodiert(std::string_view s);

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

namespace detail {

// One unit read from a socket: an interleaved frame, or a head and its body.
struct Nachricht {
  std::optional<std::string> rahmen;
  std::string kopf;
  std::string rumpf;
};

// Cuts a byte stream into RTSP units. The source works like recv(): bytes
// read, 0 when the peer closed, negative on an error. Never throws; memory is
// bounded by KOPF_MAX plus one receive for heads and RUMPF_MAX for bodies.
class Leser {
 public:
  using Quelle = std::function<long(char*, std::size_t)>;
  explicit Leser(Quelle quelle) : quelle_(std::move(quelle)) {}
  // The next unit; absent at the end of the stream or on a defect (then
  // grund() names it: "RTSP-Kopf zu lang", "RTSP-Rumpf zu lang", "Empfangsfehler").
  std::optional<Nachricht> naechste();
  const std::string& grund() const { return grund_; }

 private:
  bool fuelle(std::size_t bis);  // until that many unread bytes are buffered
  std::size_t offen() const { return puffer_.size() - pos_; }
  std::string nimm(std::size_t n);
  Quelle quelle_;
  std::string puffer_;
  std::size_t pos_ = 0;
  std::string grund_;
};

// Header reading helpers, all linear scans over the head text.
std::string erste_zeile(std::string_view kopf);
std::optional<std::string> lies_cseq(std::string_view kopf);
int lies_status(std::string_view kopf);
std::optional<std::size_t> lies_inhaltslaenge(std::string_view kopf);

// The user id that owns the TCP connection from `client` to `server`, read
// from the text of /proc/net/tcp; both as the kernel writes them there
// ("0100007F:1F90" on x86); absent when there is no such line.
std::optional<unsigned> tcp_eigentuemer(std::string_view proc_net_tcp, std::string_view client,
                                        std::string_view server);

}  // namespace detail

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
