#pragma once
// The setup program's application state: the parts that the API's
// operations share, so that a route takes one reference. Each part has its
// own lock: the redaction (schwaerzung.h), the camera sessions and access
// reservation (sitzungen.h), the known TV devices (bekannte_geraete.h); the
// view of the stored configuration (konfig_ansicht.h) reads anew each time.
// Besides them it carries the collaborators of the camera and TV device
// operations. It builds none of them: the program's composition
// (zusammenbau.h) gives every one.
//
// Lock order: no part calls into another while it holds its lock, so no two
// of these locks are ever held together. Nothing here waits for a camera, a
// stick or the network while holding a lock.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/basis/stopp.h"
#include "core/kamera/profil.h"
#include "core/konfig/konfig.h"
#include "einrichtung/browser/api_fehler.h"
#include "einrichtung/browser/bekannte_geraete.h"
#include "einrichtung/browser/ipv4_feld.h"
#include "einrichtung/browser/kamerasuche.h"
#include "einrichtung/browser/klientstart.h"
#include "einrichtung/browser/konfig_ansicht.h"
#include "einrichtung/browser/schwaerzung.h"
#include "einrichtung/browser/sitzungen.h"
#include "einrichtung/browser/standbild.h"
#include "einrichtung/browser/tv_installation.h"
#include "einrichtung/browser/tv_suche.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"

namespace tarnello {

// Whether anything at a camera's address accepts a TCP connection on one of
// the ports: absent when something did, else the technical reason for none.
using Anklopfen =
    std::function<std::optional<std::string>(const std::string& ip, const std::vector<int>& ports)>;

// What the camera operations (check, still picture, PC setup) reach cameras with.
struct KameraWerkzeuge {
  Profile profile;
  KlientFabrik klient_fabrik;
  std::optional<std::vector<Kandidat>> kandidaten;  // absent: standard_kandidaten
  BildHole bild_hole;
  Anklopfen anklopfen;  // empty: the check goes to the candidates at once
};

class Einrichtung {
 public:
  // Every collaborator, given.
  struct Teile {
    std::filesystem::path konfig_pfad;
    std::function<double()> uhr;  // monotonic seconds
    Schluesselbund schluesselbund;
    std::string version;
    std::string anleitung_fire_tv;
    KonfigAnsicht::Adressen eigene_adressen;  // empty: ipv4::lokale
    KameraWerkzeuge kamera;
    KameraSuche kamera_suche;
    TvSuche tv_suche;
    TvZugang tv;
    std::function<bool()> ffmpeg_vorhanden;  // can this PC's client show video; empty: not asked
    std::shared_ptr<Klientstart> klient;  // the desktop client of this PC
  };

  explicit Einrichtung(Teile t);
  Einrichtung(const Einrichtung&) = delete;
  Einrichtung& operator=(const Einrichtung&) = delete;

  Schwaerzung& schwaerzung() { return schwaerzung_; }
  const Schwaerzung& schwaerzung() const { return schwaerzung_; }
  Sitzungen& sitzungen() { return sitzungen_; }
  BekannteGeraete& geraete() { return geraete_; }
  const BekannteGeraete& geraete() const { return geraete_; }
  const KonfigAnsicht& konfiguration() const { return konfig_; }
  const KameraWerkzeuge& kamera() const { return kamera_; }
  const KameraSuche& kamera_suche() const { return kamera_suche_; }
  const TvSuche& tv_suche() const { return tv_suche_; }
  const TvZugang& tv() const { return tv_; }
  // Absent when nobody can tell (no lookup given).
  std::optional<bool> ffmpeg_vorhanden() const {
    if (!ffmpeg_vorhanden_) return std::nullopt;
    return ffmpeg_vorhanden_();
  }
  Klientstart& klient() { return *klient_; }
  TvInstallationsTeile tv_installation() { return {&tv_, &konfig_, &geraete_, &schwaerzung_}; }

  // The session, else the stored camera with its key ring password.
  std::optional<std::pair<Kamera, std::string>> zugang(const std::string& kamera_id);

  double jetzt() const { return uhr_(); }
  const std::function<double()>& uhr() const { return uhr_; }
  Stoppsignal& halt() { return halt_; }
  const Stoppsignal& halt() const { return halt_; }
  // Sets halt and forgets the sessions.
  void stoppe();

 private:
  std::function<double()> uhr_;
  KonfigAnsicht konfig_;
  Sitzungen sitzungen_;
  Schwaerzung schwaerzung_;  // after sitzungen_: it asks them for their passwords
  BekannteGeraete geraete_;
  KameraWerkzeuge kamera_;
  KameraSuche kamera_suche_;
  TvSuche tv_suche_;
  TvZugang tv_;
  std::function<bool()> ffmpeg_vorhanden_;
  std::shared_ptr<Klientstart> klient_;
  Stoppsignal halt_;
};

}  // namespace tarnello
