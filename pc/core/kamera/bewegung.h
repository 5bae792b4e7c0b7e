#pragma once
// The motion state of one camera, from the (topic, on/off) pairs its event
// service reports, with the reasons the camera's profile gives the topics.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kamera/profil.h"

namespace tarnello {

// A topic not reported active for longer than this counts as ended: cameras
// do not always send the "off".
inline constexpr double OHNE_MELDUNG_S = 30;

class Bewegungslage {
 public:
  explicit Bewegungslage(Profil profil, double ohne_meldung_s = OHNE_MELDUNG_S);

  // The events of one pull, in order, at the time of that pull.
  void verarbeite(const std::vector<std::pair<std::string, bool>>& ereignisse, double jetzt);
  bool bewegung(double jetzt);

  Profil profil;
  double ohne_meldung_s;
  std::map<std::string, double> aktiv;  // full topic text -> last "on" report
  std::optional<std::string> anlass;
  std::optional<double> seit;

 private:
  void raeume(double jetzt);
};

}  // namespace tarnello
