#pragma once
// The show-stream webhook: POST /zeige?kamera={id}&dauer={s} with the group's
// webhook token in X-Tarnello-Token asks the device to show a stream-only
// camera. Decided from the request head alone; knows nothing of sockets.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/web/einstellungen.h"

namespace tarnello::webhook {

inline constexpr std::string_view PFAD = "/zeige";
inline constexpr std::string_view KOPF = "X-Tarnello-Token";
inline constexpr long long MAX_RUMPF = 4096;
inline constexpr int DAUER_STANDARD = 30;
inline constexpr int DAUER_MIN = 1;
inline constexpr int DAUER_MAX = 600;
inline constexpr std::size_t MAX_FEHLVERSUCHE = 20;
inline constexpr double FENSTER_S = 60.0;
inline constexpr double SPERRE_S = 60.0;

struct Ziel {
  std::string kamera;
  int dauer = DAUER_STANDARD;
  bool operator==(const Ziel&) const = default;
};

// Either a target or the status it fails with (404 wrong path, 400 bad parameters).
struct ZielErgebnis {
  std::optional<Ziel> ziel;
  int status = 0;
};
ZielErgebnis lies_ziel(std::string_view ziel);

// Counts wrong tokens; MAX_FEHLVERSUCHE within FENSTER_S start a lock-out of
// SPERRE_S. Noise protection only: the token itself has 128 bits.
class Fehlzaehler {
 public:
  using Uhr = std::function<double()>;
  explicit Fehlzaehler(Uhr uhr = {});
  // Whole seconds left of the lock-out, rounded up; 0 when none.
  int rest_s() const;
  void falsch();

 private:
  Uhr uhr_;
  mutable std::mutex m_;
  std::deque<double> zeiten_;
  double bis_ = 0.0;  // end of the current lock-out; 0 when none
};

// The local test show: POST /probe?dauer={s} from this PC itself, with the
// same token, shows the configured camera on this PC only.
inline constexpr std::string_view PROBE_PFAD = "/probe";
inline constexpr int PROBE_DAUER_STANDARD = 15;
inline constexpr int PROBE_DAUER_MAX = 60;
// Its duration (1 to PROBE_DAUER_MAX, PROBE_DAUER_STANDARD when not given);
// absent for a wrong path, a repeated or malformed `dauer`.
std::optional<int> lies_probe_dauer(std::string_view ziel);

class Webhook {
 public:
  // true: shown; false: no such stream-only camera; absent: the node is not
  // running right now. Called from any HTTP thread.
  using Zeige = std::function<std::optional<bool>(const std::string& kamera, int dauer_s)>;

  Webhook(std::string token, Zeige zeige, std::shared_ptr<Fehlzaehler> zaehler = nullptr);

  // laenge: 0 none given, -1 invalid or given more than once.
  Antwort verarbeite(std::string_view methode, std::string_view ziel,
                     std::optional<std::string_view> host, std::optional<std::string_view> token,
                     long long laenge, bool chunked = false) const;

  const std::shared_ptr<Fehlzaehler>& zaehler() const { return zaehler_; }

 private:
  std::string token_;
  Zeige zeige_;
  std::shared_ptr<Fehlzaehler> zaehler_;
};

class Probe {
 public:
  // true: shown; absent: the node is not running right now. Any HTTP thread.
  using Zeige = std::function<std::optional<bool>(int dauer_s)>;

  // `zaehler`: the webhook's, so wrong tokens here count there too.
  Probe(std::string token, Zeige zeige, std::shared_ptr<Fehlzaehler> zaehler = nullptr);

  // lokal: the peer is this PC (a loopback address); anyone else gets 403
  // before the token is looked at.
  Antwort verarbeite(std::string_view methode, std::string_view ziel, std::optional<std::string_view> host,
                     std::optional<std::string_view> token, long long laenge, bool chunked, bool lokal) const;

 private:
  std::string token_;
  Zeige zeige_;
  std::shared_ptr<Fehlzaehler> zaehler_;
};

}  // namespace tarnello::webhook
