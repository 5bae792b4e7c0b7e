#include "desktop/standbild.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/basis/ascii.h"
#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/kamera/adresse.h"
#include "core/kamera/onvif.h"
#include "overlay/jpeg_bild.h"

namespace tarnello {

namespace {

constexpr std::string_view LOGGER = "tarnello.overlay";

// ONVIF answers for the address come in short time or not at all this showing.
constexpr double ONVIF_VERBINDE_S = 2.0;
constexpr double ONVIF_GESAMT_S = 4.0;

std::optional<RtspAdresse> lesbare_adresse(const std::string& uri) {
  const bool sauber = std::none_of(uri.begin(), uri.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 32 || b == 127 || c == '\\';
  });
  if (!sauber) return std::nullopt;
  auto teile = zerlege_adresse(uri);
  if (!teile || (teile->schema != "http" && teile->schema != "https") || teile->zugang) return std::nullopt;
  return teile;
}

}  // namespace

std::string onvif_snapshot_adresse(const Kamera& kamera, const std::string& passwort, HttpSender http) {
  OnvifKlient klient(kamera.ip, kamera.benutzer, passwort, kamera.port > 0 ? kamera.port : 80,
                     kamera.pfad.empty() ? std::string("/onvif/device_service") : kamera.pfad);
  klient.http = [http = std::move(http)](const HttpAnfrage& a) {
    HttpAnfrage k = a;
    k.verbindung_s = std::min(k.verbindung_s, ONVIF_VERBINDE_S);
    k.gesamt_s = std::min(k.gesamt_s, ONVIF_GESAMT_S);
    return http(k);
  };
  klient.entdecke_dienste();
  const auto profile = klient.profile();
  if (profile.empty()) return {};
  const MedienProfil* gewaehlt = &profile.front();
  if (profile.size() > 1 && !kamera.stream_uri.empty()) {
    for (const auto& p : profile) {
      if (klient.stream_uri(p.token) == kamera.stream_uri) {
        gewaehlt = &p;
        break;
      }
    }
  }
  return klient.snapshot_uri(gewaehlt->token);
}

struct Standbildholer::Kern {
  Kamera kamera;
  std::string passwort;
  StandbildTeile teile;
  std::string rtsp_host;  // where the relay logs in: the register's key
  bool mit_zugang = false;

  std::mutex sperre;  // guards everything below
  std::condition_variable fertig;
  bool laeuft = false;
  bool lernt = false;        // the start-up's ONVIF calls are under way
  bool gelernt = false;      // they ran (whatever came of them)
  std::optional<std::string> adresse;  // learned once per run; empty: the camera has none

  void arbeite(int breite, int hoehe, const std::function<bool()>& noch_gewollt,
               const BildEmpfaenger& abgeben);
  void lerne();
  bool warte_auf_lernen(const std::function<bool()>& noch_gewollt);
  std::optional<std::string> snapshot_adresse();
  // What the relay's login (at the stream's host) and the ONVIF one (at the
  // camera's) told of this password; one entry when both are the same host.
  Anmeldelage lage() const {
    Anmeldelage l = anmeldelage(rtsp_host, kamera.benutzer, passwort);
    const Anmeldelage o = anmeldelage(kamera.ip, kamera.benutzer, passwort);
    l.onvif = o.onvif;
    l.standbild_abgelehnt = l.standbild_abgelehnt || o.standbild_abgelehnt;
    return l;
  }
};

std::optional<std::string> Standbildholer::Kern::snapshot_adresse() {
  {
    std::lock_guard<std::mutex> g(sperre);
    if (adresse) return adresse;
  }
  try {
    std::string a = teile.adresse();
    // The profile and snapshot calls carried the login and were answered.
    if (mit_zugang) melde_onvif_anmeldung(kamera.ip, kamera.benutzer, passwort, true);
    std::lock_guard<std::mutex> g(sperre);
    adresse = std::move(a);
    return adresse;
  } catch (const AnmeldungAbgelehnt&) {
    // Also keeps the relay from sending this password a second time.
    melde_onvif_anmeldung(kamera.ip, kamera.benutzer, passwort, false);
    log::info(LOGGER, "Standbild: Kamera hat die ONVIF-Anmeldung abgelehnt, keine weiteren Standbilder");
  } catch (...) {
    // asked again at the next showing
    log::verschluckt(log::Stufe::info, LOGGER, "Standbild-Adresse nicht erfahren");
  }
  return std::nullopt;
}

void Standbildholer::Kern::lerne() {
  // A password some login of this run saw refused is not sent once more.
  if (mit_zugang && lage().abgelehnt()) return;
  snapshot_adresse();
}

bool Standbildholer::Kern::warte_auf_lernen(const std::function<bool()>& noch_gewollt) {
  std::unique_lock<std::mutex> g(sperre);
  while (lernt) {
    // The caller's condition is asked outside the lock: it takes locks of its own.
    g.unlock();
    if (!noch_gewollt()) return false;
    g.lock();
    fertig.wait_for(g, std::chrono::milliseconds(20), [&] { return !lernt; });
  }
  return true;
}

void Standbildholer::Kern::arbeite(int breite, int hoehe, const std::function<bool()>& noch_gewollt,
                                   const BildEmpfaenger& abgeben) {
  if (!noch_gewollt()) return;
  // The start-up's ONVIF calls first: one request at the camera at a time,
  // and their verdict spares the wait for the relay's.
  if (!warte_auf_lernen(noch_gewollt)) return;
  if (mit_zugang) {
    Anmeldelage l = lage();
    if (!l.abgelehnt() && !l.angenommen()) {
      const Anmeldelage w = teile.warte(STANDBILD_ANMELDUNG_S, [&] { return !noch_gewollt(); });
      if (l.rtsp == Anmeldestand::offen) l.rtsp = w.rtsp;
      if (l.onvif == Anmeldestand::offen) l.onvif = w.onvif;
      l.standbild_abgelehnt = l.standbild_abgelehnt || w.standbild_abgelehnt;
    }
    // Only a password the camera has taken this run is sent a second way.
    if (l.standbild_abgelehnt || !l.angenommen()) return;
  }
  if (!noch_gewollt()) return;
  const auto uri = snapshot_adresse();
  if (!uri || uri->empty()) return;
  const auto teile_uri = lesbare_adresse(*uri);
  if (!teile_uri) return;

  HttpAnfrage a;
  a.url = *uri;
  a.verbindung_s = STANDBILD_VERBINDE_S;
  a.gesamt_s = STANDBILD_GESAMT_S;
  a.inhalt_max = STANDBILD_MAX;
  // The login goes to the camera alone, never to a host that its answer names.
  const bool eigener_host = teile_uri->host == ascii::klein(kamera.ip);
  if (mit_zugang && eigener_host) {
    a.benutzer = kamera.benutzer;
    a.passwort = passwort;
  }
  HttpAntwort antwort;
  try {
    antwort = teile.http(a);
  } catch (...) {
    log::verschluckt(log::Stufe::info, LOGGER, "Standbild nicht geholt");
    return;
  }
  if (a.benutzer && (antwort.status == 401 || antwort.status == 403)) {
    melde_standbild_abgelehnt(rtsp_host, kamera.benutzer, passwort);
    log::info(LOGGER, "Standbild: Kamera hat die Anmeldung abgelehnt (" + std::to_string(antwort.status) +
                          "), keine weiteren Standbilder");
    return;
  }
  if (antwort.status != 200 || !noch_gewollt()) return;
  auto bild = jpeg_als_rgb(antwort.inhalt, breite, hoehe);
  if (!bild) {
    log::info(LOGGER, "Standbild nicht lesbar");
    return;
  }
  abgeben(std::move(*bild));
}

Standbildholer::Standbildholer(Kamera kamera, std::string passwort, StandbildTeile teile)
    : kern_(std::make_shared<Kern>()) {
  Kern& k = *kern_;
  k.mit_zugang = !kamera.benutzer.empty() || !passwort.empty();
  if (auto r = zerlege_adresse(kamera.stream_uri)) k.rtsp_host = r->host;
  if (!teile.http) teile.http = http_sende;
  if (!teile.adresse)
    teile.adresse = [kamera, passwort, http = teile.http] { return onvif_snapshot_adresse(kamera, passwort, http); };
  if (!teile.warte) {
    teile.warte = [host = k.rtsp_host, benutzer = kamera.benutzer, passwort](
                      double s, const std::function<bool()>& abbrechen) {
      return warte_auf_anmeldung(host, benutzer, passwort, s, abbrechen);
    };
  }
  if (!teile.faden) {
    teile.faden = [](std::function<void()> arbeit) {
      std::thread([arbeit = std::move(arbeit)] {
        setze_fadenname("standbild");
        arbeit();
      }).detach();
    };
  }
  k.kamera = std::move(kamera);
  k.passwort = std::move(passwort);
  k.teile = std::move(teile);
}

Standbildholer::~Standbildholer() = default;

void Standbildholer::lerne_adresse() {
  {
    std::lock_guard<std::mutex> g(kern_->sperre);
    if (kern_->gelernt || kern_->lernt || kern_->adresse) return;
    kern_->lernt = true;
  }
  auto kern = kern_;
  auto fertig = [kern] {
    {
      std::lock_guard<std::mutex> g(kern->sperre);
      kern->lernt = false;
      kern->gelernt = true;
    }
    kern->fertig.notify_all();
  };
  try {
    kern->teile.faden([kern, fertig] {
      try {
        kern->lerne();
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, LOGGER, "Standbild-Adresse nicht gelernt");
      }
      fertig();
    });
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "Standbild-Adresse nicht gelernt");
    fertig();
  }
}

void Standbildholer::hole(int breite, int hoehe, std::function<bool()> noch_gewollt, BildEmpfaenger abgeben) {
  {
    std::lock_guard<std::mutex> g(kern_->sperre);
    // One fetch at the camera at a time: a showing that starts while the
    // last one's fetch still runs goes without.
    if (kern_->laeuft) return;
    kern_->laeuft = true;
  }
  // The thread holds the state: it may outlive the holder at program end.
  auto kern = kern_;
  try {
    kern->teile.faden([kern, breite, hoehe, noch_gewollt = std::move(noch_gewollt),
                     abgeben = std::move(abgeben)] {
    try {
      kern->arbeite(breite, hoehe, noch_gewollt, abgeben);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, LOGGER, "Standbild fehlgeschlagen");
    }
    {
      std::lock_guard<std::mutex> g(kern->sperre);
      kern->laeuft = false;
    }
    kern->fertig.notify_all();
  });
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "Standbild nicht gestartet");
    std::lock_guard<std::mutex> g(kern_->sperre);
    kern_->laeuft = false;
  }
}

void Standbildholer::abwarten(double sekunden) {
  std::unique_lock<std::mutex> g(kern_->sperre);
  kern_->fertig.wait_for(g, std::chrono::duration<double>(sekunden),
                         [&] { return !kern_->laeuft && !kern_->lernt; });
}

}  // namespace tarnello
