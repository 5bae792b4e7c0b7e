#pragma once
// What this run has learned about a camera's login, per camera host, user
// and password: whether the relay's RTSP login and the still picture's ONVIF
// login (learning the snapshot address) were accepted or refused, and whether
// the still picture's HTTP login was refused. Both ask here before they send
// credentials, so one wrong password is refused by the camera once (by
// whichever login came first) and never a second time: cameras lock a client
// out after a few refusals. A changed password is another entry, so a new
// configuration starts without the old refusals.
#include <functional>
#include <string_view>

namespace tarnello {

enum class Anmeldestand { offen, angenommen, abgelehnt };

struct Anmeldelage {
  Anmeldestand rtsp = Anmeldestand::offen;
  Anmeldestand onvif = Anmeldestand::offen;
  bool standbild_abgelehnt = false;

  // The camera took this password from one of the logins and refused it in none.
  bool angenommen() const {
    return (rtsp == Anmeldestand::angenommen || onvif == Anmeldestand::angenommen) && !abgelehnt();
  }
  // Refused by the relay or over ONVIF: sending it again is one more refusal.
  bool abgelehnt() const { return rtsp == Anmeldestand::abgelehnt || onvif == Anmeldestand::abgelehnt; }
};

// The relay: the camera answered a request that carried the login.
void melde_rtsp_anmeldung(std::string_view host, std::string_view benutzer, std::string_view passwort,
                          bool angenommen);
// The still picture's ONVIF calls: the camera answered them with the login
// taken, or refused it.
void melde_onvif_anmeldung(std::string_view host, std::string_view benutzer, std::string_view passwort,
                           bool angenommen);
// The still picture: the camera refused its HTTP login.
void melde_standbild_abgelehnt(std::string_view host, std::string_view benutzer,
                               std::string_view passwort);
Anmeldelage anmeldelage(std::string_view host, std::string_view benutzer, std::string_view passwort);
// Waits until a login with this password is decided (the relay's or the
// ONVIF one), at most `sekunden` and not beyond `abbrechen()` turning true
// (asked every few milliseconds); the state then.
Anmeldelage warte_auf_anmeldung(std::string_view host, std::string_view benutzer,
                                std::string_view passwort, double sekunden,
                                const std::function<bool()>& abbrechen);
// Forgets everything (tests).
void anmeldelage_leeren();

}  // namespace tarnello
