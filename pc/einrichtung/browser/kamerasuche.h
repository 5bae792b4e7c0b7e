#pragma once
// The camera search of the setup server (POST /api/kameras/suche).
#include <functional>
#include <vector>

#include "core/basis/stopp.h"
#include "core/kamera/suche.h"
#include "einrichtung/browser/ereignisstrom.h"

namespace tarnello {

// The search itself, replaceable in tests.
using KameraSuche = std::function<std::vector<Fund>()>;

// Runs the search and emits one "fund" event per camera, in the search's
// order: ip, name and hardware (null when absent). The search is short and
// has no stop of its own, so `halt` is not consulted; emits after the
// stream ended are dropped by the stream.
void kameras_suche(const KameraSuche& suche, const Emit& emit, Stoppsignal& halt);

}  // namespace tarnello
