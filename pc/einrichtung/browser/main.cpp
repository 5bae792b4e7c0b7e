/*
 * Prepares the process, then hands the arguments to einrichtung_main and returns its exit code; an
 * exception that escapes becomes a line on stderr and exit code 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "core/basis/fehler.h"
#include "core/basis/http_klient.h"
#include "core/konfig/pfade.h"
#include "core/system/konsole.h"
#include "core/system/schutz.h"
#include "core/system/signale.h"
#include "einrichtung/browser/anwendung.h"

int main(int argc, char** argv) {
  using namespace tarnello;
  sys::bereite_konsole_vor();
  // before any secret is read: a crash must not leave one in a core file
  sys::verbiete_speicherabbild();
  sys::ignoriere_sigpipe();
  bereite_kindumgebung_vor();
  try {
    // Inside the try block, so an exception from preparing HTTP also ends with a message.
    http_vorbereiten();
    return einrichtung_main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Fehler: unerwarteter Fehler (" << art(e) << ")" << std::endl;
  } catch (...) {
    std::cerr << "Fehler: unerwarteter Fehler" << std::endl;
  }
  return 1;
}
