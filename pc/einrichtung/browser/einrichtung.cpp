/*
 * Builds the shared state from the given parts, finds a camera's access data and ends the running
 * work. A session wins over the stored configuration, so a camera can be used before it is saved.
 */
#include "einrichtung/browser/einrichtung.h"

#include "core/basis/log.h"
#include "core/konfig/geheimnis.h"

namespace tarnello {
namespace {

constexpr std::string_view L = "tarnello.setup";

}  // namespace

// Members initialise in the header's order: uhr_ must exist before sitzungen_ copies or refers to
// it. konfig_pfad is not moved, because geraete_ still derives its folder from it.
Einrichtung::Einrichtung(Teile t)
    : uhr_(std::move(t.uhr)),
      konfig_(t.konfig_pfad, std::move(t.schluesselbund), std::move(t.version), std::move(t.anleitung_fire_tv),
              std::move(t.eigene_adressen)),
      sitzungen_(uhr_),
      schwaerzung_([this] { return sitzungen_.passwoerter(); }),
      geraete_(t.konfig_pfad.parent_path() / GERAETE_DATEI),
      kamera_(std::move(t.kamera)),
      kamera_suche_(std::move(t.kamera_suche)),
      tv_suche_(std::move(t.tv_suche)),
      tv_(std::move(t.tv)),
      ffmpeg_vorhanden_(std::move(t.ffmpeg_vorhanden)),
      // Without one given, nothing is started: there is no client program.
      klient_(t.klient ? std::move(t.klient) : std::make_shared<Klientstart>(KlientTeile{})) {}

std::optional<std::pair<Kamera, std::string>> Einrichtung::zugang(const std::string& kamera_id) {
  if (auto s = sitzungen_.sitzung(nlohmann::json(kamera_id))) return std::make_pair(s->kamera, s->passwort);
  const auto k = konfig_.lade();
  if (!k) return std::nullopt;
  for (const auto& c : k->kameras) {
    if (c.id != kamera_id) continue;
    std::optional<std::string> passwort;
    try {
      passwort = konfig_.schluesselbund().hole(kamera_eintrag(c.id));
    } catch (...) {
      // A key ring failure is only logged; passwort stays absent, so the caller gets the same
      // nullopt as for an unknown camera.
      log::verschluckt(log::Stufe::warnung, L, "Kamera-Passwort nicht lesbar");
    }
    if (!passwort || passwort->empty()) return std::nullopt;
    return std::make_pair(c, *passwort);
  }
  return std::nullopt;
}

void Einrichtung::stoppe() {
  // Halt reaches whoever watches the signal; zugang can still answer from the stored configuration
  // afterwards.
  halt_.setze();
  sitzungen_.vergiss_alle();
}

}  // namespace tarnello
