#include "einrichtung/browser/standbild.h"

#include "core/basis/http_klient.h"

namespace tarnello {

BildAntwort hole_standbild(const std::string& uri, const std::string& benutzer, const std::string& passwort) {
  HttpAnfrage a;
  a.url = uri;
  a.benutzer = benutzer;
  a.passwort = passwort;
  a.verbindung_s = BILD_FRIST_S;
  a.gesamt_s = BILD_FRIST_S;
  // One byte beyond the cap is kept, so the caller can tell a picture that is too large.
  a.inhalt_max = BILD_MAX + 1;
  a.abschneiden = true;
  const HttpAntwort h = http_sende(a);
  BildAntwort b;
  b.status = h.status;
  if (h.status == 200) b.inhalt = h.inhalt;
  return b;
}

}  // namespace tarnello
