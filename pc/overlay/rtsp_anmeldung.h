#pragma once
// The camera login of the local RTSP relay: reading a camera's challenge,
// building the Authorization value (Digest with MD5 or SHA-256, with or
// without qop, or Basic) and the strict rule that decides after a 401 or 403
// whether one more attempt is allowed. Some cameras lock a client out after
// a few failed logins, so per request there is at most one attempt with
// credentials, plus one more only when the camera calls its nonce stale.
//
// Heads are handled as raw ISO-8859-1 bytes: realm, nonce and opaque are
// echoed byte for byte, exactly as the camera hashes them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/krypto.h"

namespace tarnello {

// One usable challenge of a 401 answer.
struct Herausforderung {
  std::string verfahren;  // "digest" or "basic"
  std::string realm;
  std::string nonce;
  bool qop_auth = false;
  std::optional<std::string> opaque;
  std::optional<std::string> algorithmus;  // exactly as the camera wrote it
  bool stale = false;
};

// The first usable digest challenge among the values, else the first basic
// one, else absent. Never throws.
std::optional<Herausforderung> lies_herausforderung(const std::vector<std::string>& werte);

// Every WWW-Authenticate value of one RTSP head, in order.
std::vector<std::string> www_authenticate_werte(std::string_view kopf);

// The digest "response" as lower-case hex. algorithmus is "MD5" or "SHA-256"
// in any letter case; any other algorithm gives an empty text.
std::string digest_antwort(std::string_view benutzer, std::string_view passwort,
                           std::string_view realm, std::string_view nonce,
                           std::string_view methode, std::string_view uri,
                           std::optional<std::string_view> qop = std::nullopt,
                           std::optional<std::string_view> nc = std::nullopt,
                           std::optional<std::string_view> cnonce = std::nullopt,
                           std::string_view algorithmus = "MD5");

namespace detail {

// name=value pairs after the scheme word; names lower-cased, quoted values
// unescaped, a later pair replaces an earlier one.
std::map<std::string, std::string> parameter(std::string_view text);

// A request of ffmpeg awaiting the camera's answer (kept by the relay).
struct Anfrage {
  std::string kopf;  // rewritten for the camera, without Authorization lines
  std::string rumpf;
  int versuche = 0;
  bool mit_anmeldung = false;
  bool stale_wiederholt = false;
};

// The current login of one relay session: one accepted challenge with the
// relay's credentials and the nonce count of that challenge.
class Anmeldung {
 public:
  using Zufall = std::function<Bytes(std::size_t)>;
  Anmeldung(Herausforderung h, std::string benutzer, std::string passwort,
            Zufall zufall = zufall_bytes);
  // The Authorization value for one request as sent to the camera.
  std::string kopfzeile(std::string_view methode, std::string_view uri);
  const Herausforderung& herausforderung() const { return h_; }
  std::uint32_t zaehler() const { return nc_; }
  // Shows the scheme only, never the credentials.
  std::string text() const;

 private:
  Herausforderung h_;
  std::string benutzer_;
  std::string passwort_;
  Zufall zufall_;
  std::uint32_t nc_ = 0;
};

// What the relay does with one answer of the camera.
struct Urteil {
  enum Art { weitergeben, wiederholen, ablehnen };
  Art art = weitergeben;
  std::string code;  // "401" or "403" when art is ablehnen
};

// The answer rule for one answer (status and head) to the remembered request
// a (null when none matched). Runs under the session lock. On wiederholen
// anmeldung holds the new login and a's counters are updated.
Urteil beurteile_antwort(int status, std::string_view kopf, Anfrage* a, bool schon_abgelehnt,
                         const std::string& benutzer, const std::string& passwort,
                         std::optional<Anmeldung>& anmeldung,
                         const Anmeldung::Zufall& zufall = zufall_bytes);

}  // namespace detail
}  // namespace tarnello
