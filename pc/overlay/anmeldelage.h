#pragma once
// What this run has learned about a camera's login, per camera host, user
// and password: whether the relay's RTSP login was accepted or refused, and
// whether the still picture's HTTP login was refused. The still picture asks
// here before it sends credentials, so one wrong password is refused by the
// camera once (by the relay) and never a second time by the still picture:
// cameras lock a client out after a few refusals. A changed password is
// another entry, so a new configuration starts without the old refusals.
#include <functional>
#include <string_view>

namespace tarnello {

enum class Anmeldestand { offen, angenommen, abgelehnt };

struct Anmeldelage {
  Anmeldestand rtsp = Anmeldestand::offen;
  bool standbild_abgelehnt = false;
};

// The relay: the camera answered a request that carried the login.
void melde_rtsp_anmeldung(std::string_view host, std::string_view benutzer, std::string_view passwort,
                          bool angenommen);
// The still picture: the camera refused its HTTP login.
void melde_standbild_abgelehnt(std::string_view host, std::string_view benutzer,
                               std::string_view passwort);
Anmeldelage anmeldelage(std::string_view host, std::string_view benutzer, std::string_view passwort);
// Waits until the RTSP login is decided, at most `sekunden` and not beyond
// `abbrechen()` turning true (asked every few milliseconds); the state then.
Anmeldelage warte_auf_rtsp_anmeldung(std::string_view host, std::string_view benutzer,
                                     std::string_view passwort, double sekunden,
                                     const std::function<bool()>& abbrechen);
// Forgets everything (tests).
void anmeldelage_leeren();

}  // namespace tarnello
