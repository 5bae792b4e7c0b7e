#pragma once
// The setup tools' command line: `pc` sets up this PC, `pin` sets a new PIN
// for its settings page, `stick` sets up a TV stick over adb. Exit codes: 0 done, 1 the tool failed, 2 the command
// line is wrong (usage on the error output).
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "einrichtung/werkzeuge/pc_einrichtung.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

namespace tarnello {

// What the command line calls; tests put in their own.
struct EinrichtenWerkzeuge {
  // empty: richte_pc_ein with its defaults and the progress on `aus`
  std::function<void(const PcArgs&, const Ausgabe&, std::map<std::string, std::string>& ergebnis)> pc;
  // empty: setze_neue_pin
  std::function<std::string(const std::optional<std::string>& pin)> pin;
  // empty: richte_stick_ein with its defaults and the progress on `aus`
  std::function<void(const StickArgs&, const Ausgabe&, std::map<std::string, std::string>& ergebnis)> stick;
};

// argumente[0] is the program name.
int einrichten_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                    const EinrichtenWerkzeuge& werkzeuge = {});

}  // namespace tarnello
