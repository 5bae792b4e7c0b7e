#pragma once
// The camera's still picture while the live video connects: at the client's
// start a thread of its own learns the snapshot address of the stream's
// media profile over ONVIF (once per run); then once per showing a thread
// asks the camera for the JPEG behind it, decodes it to the video area and
// hands it to the overlay. The video never waits for it.
//
// Camera care: credentials go only to the camera's own host; a password that
// any login of this run (relay or ONVIF) saw refused is never sent again; the
// fetch sends it only once the camera took it (the ONVIF login at the start,
// else the relay's, waited for); a refused still picture login ends still
// pictures for this password; one request at the camera at a time, bounded
// in time and size.
#include <functional>
#include <memory>
#include <string>

#include "core/basis/http_klient.h"
#include "core/konfig/konfig.h"
#include "desktop/einblendung.h"
#include "overlay/anmeldelage.h"

namespace tarnello {

// Bounds of one fetch: connecting, the whole exchange, the picture's size.
inline constexpr double STANDBILD_VERBINDE_S = 2.0;
inline constexpr double STANDBILD_GESAMT_S = 5.0;
inline constexpr std::size_t STANDBILD_MAX = 8 * 1024 * 1024;
// Longest wait for the relay's login decision before a showing goes without.
inline constexpr double STANDBILD_ANMELDUNG_S = 10.0;

struct StandbildTeile {
  // The snapshot address of the stream's profile from the camera; empty when
  // it has none. Throws on failure, AnmeldungAbgelehnt when refused.
  std::function<std::string()> adresse;
  HttpSender http;
  // Waits for a login decision of the relay or over ONVIF (warte_auf_anmeldung).
  std::function<Anmeldelage(double sekunden, const std::function<bool()>& abbrechen)> warte;
  // Runs the job on a thread of its own; tests may run it in place.
  std::function<void(std::function<void()>)> faden;
};

// The snapshot address over ONVIF: the profile whose stream address is the
// camera's stream_uri (else the first one), with short time-outs.
std::string onvif_snapshot_adresse(const Kamera& kamera, const std::string& passwort,
                                   HttpSender http = http_sende);

class Standbildholer : public StandbildQuelle {
 public:
  Standbildholer(Kamera kamera, std::string passwort, StandbildTeile teile = {});
  ~Standbildholer() override;
  // At the client's start: learns the snapshot address on a thread of its
  // own; the camera's verdict on its ONVIF login goes to the register, so the
  // first showing's fetch need not wait for the relay's. Once per run: later
  // calls, and calls while it runs, do nothing.
  void lerne_adresse();
  void hole(int breite, int hoehe, std::function<bool()> noch_gewollt, BildEmpfaenger abgeben) override;
  void abwarten(double sekunden) override;

  struct Kern;

 private:
  std::shared_ptr<Kern> kern_;
};

}  // namespace tarnello
