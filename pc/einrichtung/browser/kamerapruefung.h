#pragma once
// The setup server's camera operations: checking a camera's login and
// determining its record, its still picture, and registering a camera that
// is reached only by its stream address.
//
// Their leading concern is the camera: many cameras lock a client address
// out for a long time after a few refused logins. So a refused login is
// never retried (the check stops at the first refusal, and the pair
// (IP, user) is locked for SPERRE_S), one camera and user is accessed by one
// request at a time, and failed pictures pause further picture attempts.
//
// The picture state has a lock of its own; no camera is contacted and no
// other part is called while it is held. A check of the picture state and a
// reservation (sitzungen.h) cannot be taken as one step, so whoever wins the
// reservation looks at the state once more before going to the camera: an
// access that ended in between (a refusal, a fresh picture) is seen then.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/basis/stopp.h"
#include "einrichtung/browser/einrichtung.h"

namespace tarnello {

inline constexpr double SPERRE_S = 60;
inline constexpr double BILD_CACHE_S = 10;
inline constexpr double URI_CACHE_S = 600;
inline constexpr double BILD_FEHLER_S = 300;
inline constexpr double WARTE_S = 12;
inline constexpr std::size_t BENUTZER_MAX_ZEICHEN = 128;
inline constexpr std::size_t PASSWORT_MAX_ZEICHEN = 256;
inline constexpr std::size_t KAMERANAME_MAX_ZEICHEN = 60;
inline constexpr std::size_t STREAM_URI_MAX_ZEICHEN = 1024;

// (camera IP, user) -> time of the last refused login, for SPERRE_S.
class AnmeldeSperre {
 public:
  explicit AnmeldeSperre(std::function<double()> uhr);
  void merke(const std::string& ip, const std::string& benutzer);
  // Seconds left (0 when free); an expired entry is forgotten.
  double rest_s(const std::string& ip, const std::string& benutzer);

 private:
  std::function<double()> uhr_;
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, double> zeiten_;
};

class KameraPruefung {
 public:
  // Waits on the signal of another running access, at most that long.
  using Warte = std::function<void(Stoppsignal& signal, double sekunden)>;

  explicit KameraPruefung(Einrichtung& e, Warte warte = {});

  // POST /api/kamera/pruefe. Throws FehlerAntwort.
  nlohmann::ordered_json pruefe(const nlohmann::json& koerper);
  // POST /api/kamera/stream, without any contact with the camera. Throws FehlerAntwort.
  nlohmann::ordered_json stream(const nlohmann::json& koerper);
  // GET /api/kamera/{id}/standbild: the JPEG bytes. Throws FehlerAntwort.
  std::string standbild(const std::string& kamera_id);

  AnmeldeSperre& sperre() { return sperre_; }
  // The application stops: cached pictures and addresses go.
  void vergiss_bilder();

 private:
  struct Zeitwert {
    double zeit = 0;
    std::string wert;
  };
  // Under lock_.
  bool bilder_gesperrt(const Kamera& k);
  std::optional<std::string> frisches_bild(const std::string& kamera_id);
  // The fetch itself, outside the lock; the caller holds the reservation.
  std::string hole_bild(const Kamera& k, const std::string& passwort);
  std::string snapshot_adresse(const Kamera& k, const std::string& passwort);

  Einrichtung& e_;
  Warte warte_;
  AnmeldeSperre sperre_;
  std::mutex lock_;  // guards the picture state below
  std::map<std::string, Zeitwert> bilder_;     // kamera id -> (time, JPEG)
  std::map<std::string, Zeitwert> adressen_;   // kamera id -> (time, snapshot address)
  std::set<std::string> ohne_bild_;            // refused as a login until checked again
  std::map<std::string, double> bildfehler_;   // kamera id -> time of the last picture error
};

namespace detail {

// The status of a failure: the first three-digit number after "HTTP " in its
// text; absent for failures without an answer (timeout, refused connection).
std::optional<int> http_status(std::string_view fehlertext);

// The stream address without user and password (host in lower case); an
// address that cannot be read gives ""; one without credentials stays as it is.
std::string ohne_zugangsdaten(std::string_view uri);

// At most 253 characters; labels of 1 to 63 letters, digits and '-',
// beginning and ending with a letter or digit, joined by '.'.
bool ist_rechnername(std::string_view host);

}  // namespace detail

}  // namespace tarnello
