#pragma once
// The setup tools fail in two kinds, told apart by type: a setup failure
// carries a message meant for the user, which the setup server may show
// (redacted); every other kind is shown there only by its short name.
#include "core/basis/fehler.h"

namespace tarnello {

// A failure whose message is meant for the user.
TARNELLO_FEHLERART(EinrichtungsFehler, Fehler);
// A placement entered by the user is invalid, also when checked together
// with the stored values.
TARNELLO_FEHLERART(PlatzierungFehler, EinrichtungsFehler);

}  // namespace tarnello
