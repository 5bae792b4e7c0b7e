#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/basis/fehler.h"
#include "core/basis/log.h"
#include "core/konfig/pfade.h"
#include "core/system/konsole.h"
#include "core/system/schutz.h"
#include "core/system/signale.h"
#include "einrichtung/befehlszeile/befehlszeile.h"

namespace {

// Warnings of the libraries (key ring, configuration) reach the user on the
// error output; the texts carry no secrets.
class Fehlerausgabe final : public tarnello::log::Senke {
 public:
  void schreibe(const tarnello::log::Eintrag& e) override {
    if (e.stufe >= tarnello::log::Stufe::warnung && !e.nur_datei) std::cerr << e.text << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnello;
  sys::bereite_konsole_vor();
  // before any secret is read: a crash must not leave one in a core file
  sys::verbiete_speicherabbild();
  sys::ignoriere_sigpipe();
  bereite_kindumgebung_vor();
  log::haenge_an(std::make_shared<Fehlerausgabe>());
  try {
    return einrichten_main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Fehler: unerwarteter Fehler (" << art(e) << ")" << std::endl;
  } catch (...) {
    std::cerr << "Fehler: unerwarteter Fehler" << std::endl;
  }
  return 1;
}
