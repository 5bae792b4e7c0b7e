#include <exception>
#include <string>
#include <vector>

#include "core/basis/fehler.h"
#include "core/basis/log.h"
#include "core/system/schutz.h"
#include "desktop/start.h"

int main(int argc, char** argv) {
  using namespace tarnello;
  // before any secret is read: a crash must not leave one in a core file
  sys::verbiete_speicherabbild();
  try {
    return desktop_main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    // Not one of the reported start-up failures: say which kind, keep the
    // details in the log file only.
    std::string text = "Tarnello beendet sich nach einem unerwarteten Fehler (" + art(e) + ")";
    log::fehler(LOGGER, text, e);
    schreibe_fehlerausgabe(text);
  } catch (...) {
    log::fehler(LOGGER, "Tarnello beendet sich nach einem unerwarteten Fehler");
    schreibe_fehlerausgabe("Tarnello beendet sich nach einem unerwarteten Fehler");
  }
  return 1;
}
