#include "overlay/anmeldelage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "core/basis/ascii.h"
#include "core/basis/krypto.h"

namespace tarnello {

namespace {

struct Eintrag {
  std::string fingerabdruck;  // of the password: a changed one starts afresh
  Anmeldelage lage;
};

struct Register {
  std::mutex sperre;
  std::condition_variable geaendert;
  std::map<std::string, Eintrag> eintraege;
};

Register& reg() {
  static Register r;
  return r;
}

std::string schluessel(std::string_view host, std::string_view benutzer) {
  std::string s = ascii::klein(host);
  s += '\n';
  s += benutzer;
  return s;
}

// Only a digest of the password is kept, never the password itself.
std::string abdruck(std::string_view passwort) { return hex(sha256(passwort)); }

// Under the lock: the entry of this login, reset when the password changed.
Eintrag& eintrag(Register& r, std::string_view host, std::string_view benutzer, std::string_view passwort) {
  Eintrag& e = r.eintraege[schluessel(host, benutzer)];
  std::string a = abdruck(passwort);
  if (e.fingerabdruck != a) {
    e.fingerabdruck = std::move(a);
    e.lage = {};
  }
  return e;
}

}  // namespace

void melde_rtsp_anmeldung(std::string_view host, std::string_view benutzer, std::string_view passwort,
                          bool angenommen) {
  Register& r = reg();
  {
    std::lock_guard<std::mutex> g(r.sperre);
    Eintrag& e = eintrag(r, host, benutzer, passwort);
    // A refusal stays: a later run that gets through (a stale nonce retried)
    // does not lift what the camera already counted.
    if (e.lage.rtsp != Anmeldestand::abgelehnt)
      e.lage.rtsp = angenommen ? Anmeldestand::angenommen : Anmeldestand::abgelehnt;
  }
  r.geaendert.notify_all();
}

void melde_onvif_anmeldung(std::string_view host, std::string_view benutzer, std::string_view passwort,
                           bool angenommen) {
  Register& r = reg();
  {
    std::lock_guard<std::mutex> g(r.sperre);
    Eintrag& e = eintrag(r, host, benutzer, passwort);
    if (e.lage.onvif != Anmeldestand::abgelehnt)
      e.lage.onvif = angenommen ? Anmeldestand::angenommen : Anmeldestand::abgelehnt;
  }
  r.geaendert.notify_all();
}

void melde_standbild_abgelehnt(std::string_view host, std::string_view benutzer,
                               std::string_view passwort) {
  Register& r = reg();
  std::lock_guard<std::mutex> g(r.sperre);
  eintrag(r, host, benutzer, passwort).lage.standbild_abgelehnt = true;
}

Anmeldelage anmeldelage(std::string_view host, std::string_view benutzer, std::string_view passwort) {
  Register& r = reg();
  std::lock_guard<std::mutex> g(r.sperre);
  return eintrag(r, host, benutzer, passwort).lage;
}

Anmeldelage warte_auf_anmeldung(std::string_view host, std::string_view benutzer,
                                std::string_view passwort, double sekunden,
                                const std::function<bool()>& abbrechen) {
  using Uhr = std::chrono::steady_clock;
  const auto ende = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(sekunden));
  Register& r = reg();
  std::unique_lock<std::mutex> g(r.sperre);
  for (;;) {
    const Anmeldelage l = eintrag(r, host, benutzer, passwort).lage;
    if (l.rtsp != Anmeldestand::offen || l.onvif != Anmeldestand::offen || Uhr::now() >= ende) return l;
    // The caller's condition is asked outside the lock: it may take locks of its own.
    g.unlock();
    const bool ab = abbrechen && abbrechen();
    g.lock();
    if (ab) return eintrag(r, host, benutzer, passwort).lage;
    r.geaendert.wait_until(g, std::min(ende, Uhr::now() + std::chrono::milliseconds(20)));
  }
}

void anmeldelage_leeren() {
  Register& r = reg();
  std::lock_guard<std::mutex> g(r.sperre);
  r.eintraege.clear();
}

}  // namespace tarnello
