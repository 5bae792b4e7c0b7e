#pragma once
// A new PIN for this PC's settings page. Only its hash is stored; the running
// desktop client reads the hash anew for every form post, so it applies at once.
#include <functional>
#include <optional>
#include <string>

#include "einrichtung/werkzeuge/einrichtungsfehler.h"

namespace tarnello {

using GeheimnisSetzer = std::function<void(const std::string& name, const std::string& wert)>;

// Absent pin: a new random one (an empty given one is refused, not replaced).
// Returns the PIN; throws EinrichtungsFehler. setze empty: the system key ring.
std::string setze_neue_pin(const std::optional<std::string>& pin = std::nullopt,
                           const GeheimnisSetzer& setze = {});

}  // namespace tarnello
