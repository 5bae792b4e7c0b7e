/*
 * Turns each camera the search returns into one JSON event; the search finishes before the first
 * event goes out, so nothing is sent meanwhile.
 */
#include "einrichtung/browser/kamerasuche.h"

namespace tarnello {

void kameras_suche(const KameraSuche& suche, const Emit& emit, Stoppsignal& /*halt*/) {
  for (const auto& f : suche()) {
    nlohmann::ordered_json daten;
    daten["ip"] = f.ip;
    daten["name"] = f.name ? nlohmann::ordered_json(*f.name) : nlohmann::ordered_json(nullptr);
    daten["hardware"] = f.hardware ? nlohmann::ordered_json(*f.hardware) : nlohmann::ordered_json(nullptr);
    emit("fund", daten);
  }
}

}  // namespace tarnello
