#pragma once
// The request logic of the device settings page: Host and Origin checks, the
// URL-encoded form, its validation, the PIN attempt lock, and the answers for
// GET and POST as plain records that the device's HTTP server writes out.
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/basis/antwort.h"
#include "core/konfig/platzierung.h"
#include "core/web/einstellungen_seite.h"

namespace tarnello {

// Whether a Host header names this device in the local network (keeps out
// requests that reach it through a foreign domain, DNS rebinding).
bool host_erlaubt(std::optional<std::string_view> host);
// A missing Origin is allowed; otherwise it must be "http://" + Host,
// compared without regard to letter case.
bool herkunft_erlaubt(std::optional<std::string_view> origin, std::optional<std::string_view> host);

inline constexpr std::size_t HOST_MAX = 260;
inline constexpr std::size_t HOSTNAME_MAX = 253;
inline constexpr std::array<std::string_view, 4> LOKALE_ENDUNGEN = {".local", ".lan", ".home.arpa",
                                                                    ".fritz.box"};

namespace einstellungen {

inline constexpr std::string_view PFAD = "/einstellungen";
inline constexpr std::size_t MAX_RUMPF = 4096;
inline constexpr std::size_t MAX_FELDER = 20;
inline constexpr int MAX_VERSUCHE = 5;
inline constexpr double SPERRE_S = 300.0;

// The values that can be changed on the device.
struct Einstellungen {
  std::string name;
  Platzierung platzierung;
  bool operator==(const Einstellungen&) const = default;
};

// The field values as the page shows them (numbers in decimal).
Felder als_text(const Einstellungen& e);

// Parses a URL-encoded form body; absent on any defect (bytes above 127, bad
// percent sequences, invalid UTF-8, a repeated key, more than MAX_FELDER
// fields, a body above MAX_RUMPF).
std::optional<Felder> lies(std::string_view rumpf);

struct Pruefung {
  std::optional<Einstellungen> werte;  // set exactly when fehler is empty
  Felder fehler;                       // field name to message
};
Pruefung pruefe(const Felder& felder);

// Whether a Content-Type value names a URL-encoded form.
bool ist_formular(std::optional<std::string_view> content_type);

// The PIN attempt lock of a device: MAX_VERSUCHE failed PINs lock the form for
// SPERRE_S. Counted before the PIN is hashed; lives in memory only.
class Versuchssperre {
 public:
  using Uhr = std::function<double()>;
  explicit Versuchssperre(Uhr uhr = {});

  // Whole seconds left of the lock, rounded up; 0 when open.
  int rest_s() const;
  // Counts one attempt; false means locked: do not check the PIN. The attempt
  // that sets the lock still returns true and is checked.
  bool beginne();
  // A correct PIN: counter 0, open.
  void erfolg();
  // Attempts left before the lock; 0 while locked.
  int verbleibend() const;

 private:
  Uhr uhr_;
  mutable std::mutex m_;
  int zaehler_ = 0;
  bool gesperrt_ = false;
  double bis_ = 0.0;
};

// The stored PIN hash from the key ring entry pin_hash, read anew on every
// call; absent when there is none, reading fails or the text is malformed.
std::optional<std::string> pin_hash_aus_schluesselbund();

// The settings page handler of one device.
class WebEinstellungen {
 public:
  using Leser = std::function<Einstellungen()>;
  using PinQuelle = std::function<std::optional<std::string>()>;
  using Anwender = std::function<bool(const Einstellungen&)>;
  using Pruefer = std::function<bool(std::string_view pin, std::string_view hash)>;

  // An empty pin_hash reads the key ring; sperre and pruefer default to a new
  // lock and pruefe_pin.
  WebEinstellungen(Leser lies, PinQuelle pin_hash, Anwender anwenden,
                   std::shared_ptr<Versuchssperre> sperre = nullptr, Pruefer pruefer = {});

  Antwort get(std::optional<std::string_view> host) const;
  // The checks before the body is read; laenge is -1 when Content-Length is
  // missing or unreadable. Absent: go on and read the body.
  std::optional<Antwort> vorab(std::optional<std::string_view> host,
                               std::optional<std::string_view> origin,
                               std::optional<std::string_view> content_type, long long laenge) const;
  Antwort post(std::optional<std::string_view> host, std::optional<std::string_view> origin,
               std::optional<std::string_view> content_type,
               std::optional<std::string_view> rumpf);

  const std::shared_ptr<Versuchssperre>& sperre() const { return sperre_; }

 private:
  Antwort seite_antwort(int status, const Felder& werte, const std::optional<std::string>& meldung,
                        std::string_view art, const std::optional<Felder>& feldfehler,
                        bool pin_gesetzt,
                        std::vector<std::pair<std::string, std::string>> extra = {}) const;
  std::optional<std::string> hole_pin_hash() const;
  Antwort post_ohne_ausnahme(std::optional<std::string_view> host,
                             std::optional<std::string_view> origin,
                             std::optional<std::string_view> content_type,
                             std::optional<std::string_view> rumpf);

  Leser lies_;
  PinQuelle pin_hash_;
  Anwender anwenden_;
  std::shared_ptr<Versuchssperre> sperre_;
  Pruefer pruefer_;
  std::mutex pruef_m_;      // at most one PIN check; only ever tried
  std::mutex speicher_m_;   // one anwenden at a time
  std::string csp_;
};

namespace detail {
// A number field: trimmed of U+0020, 1 to 5 ASCII digits, within lo..hi.
std::optional<int> zahl(const std::optional<std::string>& roh, int lo, int hi);
// One form or query component: "+" is a blank, %XX a byte, strict UTF-8.
std::optional<std::string> dekodiere(std::string_view s);
}  // namespace detail

}  // namespace einstellungen
}  // namespace tarnello
