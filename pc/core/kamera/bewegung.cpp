/*
 * Turns on/off topic reports into one running motion with a start and a reason, dropping silent
 * topics by the caller's clock at each update and query.
 */
#include "core/kamera/bewegung.h"

namespace tarnello {

Bewegungslage::Bewegungslage(Profil p, double ohne)
    : profil(std::move(p)), ohne_meldung_s(ohne) {}

void Bewegungslage::raeume(double jetzt) {
  for (auto it = aktiv.begin(); it != aktiv.end();) {
    if (jetzt - it->second > ohne_meldung_s) it = aktiv.erase(it);
    else ++it;
  }
  if (aktiv.empty()) {
    anlass.reset();
    seit.reset();
  }
}

void Bewegungslage::verarbeite(const std::vector<std::pair<std::string, bool>>& ereignisse,
                               double jetzt) {
  // Expired topics go first, or a new report would join an old motion: last report at 0, next at
  // 40, limit 30 starts afresh at 40.
  raeume(jetzt);
  for (const auto& [thema, an] : ereignisse) {
    auto grund = profil.anlass(thema);
    if (!grund) continue;
    if (an) {
      if (aktiv.empty()) {
        anlass = *grund;
        seit = jetzt;
      } else if (*grund == "person") {
        // Only a person replaces the reason of a motion already running.
        anlass = *grund;
      }
      aktiv[thema] = jetzt;
    } else {
      aktiv.erase(thema);
    }
  }
  raeume(jetzt);
}

bool Bewegungslage::bewegung(double jetzt) {
  raeume(jetzt);
  return !aktiv.empty();
}

}  // namespace tarnello
