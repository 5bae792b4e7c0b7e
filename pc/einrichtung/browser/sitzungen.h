#pragma once
// The camera sessions of the setup program (a checked camera and its
// password, in memory only until the PC setup writes them to the key ring)
// and the camera access reservation: one request at a time per camera and
// user, because many cameras lock a client out after a few refused logins.
//
// One lock guards both; nothing is called while it is held.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/basis/stopp.h"
#include "core/konfig/konfig.h"

namespace tarnello {

inline constexpr double SITZUNG_MAX_S = 1800;
inline constexpr std::size_t SITZUNG_MAX = 16;

class Sitzungen {
 public:
  struct Sitzung {
    Kamera kamera;
    std::string passwort;
    double zeit = 0;
  };

  // A camera access under way; waiters wait on it.
  using Signal = std::shared_ptr<Stoppsignal>;

  // uhr: monotonic seconds.
  explicit Sitzungen(std::function<double()> uhr);

  // ---- sessions ----
  void ablegen(const Kamera& kamera, const std::string& passwort);
  std::optional<Sitzung> sitzung(const nlohmann::json& kamera_id);
  // The session when exactly one that is not too old is held, else absent.
  std::optional<Sitzung> einzige();
  void entfernen(const std::string& kamera_id);
  // id -> storing time of every session that is not too old: what the
  // camera state bound to sessions checks itself against.
  std::map<std::string, double> stempel();
  // The passwords of every session held, for the redaction.
  std::vector<std::string> passwoerter() const;
  // The program stops: every session goes.
  void vergiss_alle();

  // ---- camera access reservation ----
  // {signal, true}: the caller may access the camera and must gib_frei;
  // {signal, false}: someone else is at it, wait on the signal.
  std::pair<Signal, bool> belege(const std::string& ip, const std::string& benutzer);
  void gib_frei(const std::string& ip, const std::string& benutzer, const Signal& signal);

 private:
  // Drops the sessions older than SITZUNG_MAX_S; under lock_.
  void alte_verwerfen(double jetzt);

  std::function<double()> uhr_;
  mutable std::mutex lock_;
  std::map<std::string, Sitzung> sitzungen_;
  std::map<std::string, std::size_t> folge_;  // order of storing, for equal times
  std::size_t zaehler_ = 0;
  std::map<std::pair<std::string, std::string>, Signal> belegt_;
};

}  // namespace tarnello
