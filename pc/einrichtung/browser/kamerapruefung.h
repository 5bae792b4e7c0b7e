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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// How long the check waits for any of the camera's ports to accept before
// it says that nothing answers at that address.
inline constexpr double ANKLOPF_S = 2;

// One TCP connection attempt to each port at once, each for at most frist_s;
// nothing is sent and the connections close at once, so no login is made.
// Absent when a port accepted, else the reason per port ("80: ECONNREFUSED").
std::optional<std::string> klopfe_an(const std::string& ip, const std::vector<int>& ports,
                                     double frist_s = ANKLOPF_S);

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
  // Cameras with picture state held (pictures, addresses, pauses).
  std::size_t bildstaende() const;

 private:
  struct Zeitwert {
    double zeit = 0;
    std::string wert;
  };
  // What is known of one camera's pictures. It lives no longer than the
  // session it came from (a picture can be megabytes, and every check makes
  // a camera id), and there are at most SITZUNG_MAX of them.
  struct Bildstand {
    std::optional<double> sitzung;  // the storing time of its session; absent: a stored camera
    double benutzt = 0;
    std::optional<Zeitwert> bild;     // JPEG
    std::optional<Zeitwert> adresse;  // snapshot address
    bool ohne_bild = false;           // refused as a login until checked again
    std::optional<double> fehler;     // time of the last picture error
  };
  // The camera of a picture request and where its access came from.
  struct Bildziel {
    Kamera kamera;
    std::string passwort;
    std::optional<double> sitzung;
  };
  // Drops the state of sessions that ended or were replaced; takes lock_.
  void binde_an_sitzungen();
  // Under lock_: the camera's state, made (the least recently used one
  // going when all places are taken) when missing.
  Bildstand& stand(const Bildziel& z);
  bool bilder_gesperrt(const Kamera& k);
  std::optional<std::string> frisches_bild(const std::string& kamera_id);
  // The fetch itself, outside the lock; the caller holds the reservation.
  std::string hole_bild(const Bildziel& z);
  std::string snapshot_adresse(const Bildziel& z);

  Einrichtung& e_;
  Warte warte_;
  AnmeldeSperre sperre_;
  mutable std::mutex lock_;  // guards the picture state below
  std::map<std::string, Bildstand> bildstand_;  // kamera id ->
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
