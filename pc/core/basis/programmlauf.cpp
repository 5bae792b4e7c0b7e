#include "core/basis/programmlauf.h"

#include <chrono>

#include "core/basis/utf8.h"
#include "core/system/prozess.h"

namespace tarnello {

ProgrammLauf fuehre_programm_aus(const std::vector<std::string>& argumente, double frist_s,
                                 const std::optional<std::string>& eingabe) {
  if (argumente.empty()) return {1, "Wertfehler"};
  sys::Kanaele kanaele;
  if (eingabe) kanaele.eingabe = sys::Kanal::rohr;
  sys::Kindfehler warum = sys::Kindfehler::system;
  auto kind = sys::Kindprozess::starte(argumente, kanaele, &warum);
  if (!kind) {
    switch (warum) {
      case sys::Kindfehler::argumente: return {1, "Wertfehler"};
      case sys::Kindfehler::nicht_startbar: return {1, "ProgrammNichtGefunden"};
      case sys::Kindfehler::system: break;
    }
    return {1, "Systemfehler"};
  }
  std::size_t geschrieben = 0;
  if (eingabe && eingabe->empty()) kind->schliesse_eingabe();
  const auto ende = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(frist_s));
  std::string texte[2];
  const sys::Strom stroeme[2] = {sys::Strom::ausgabe, sys::Strom::fehler};
  bool beendet = false, zeit_um = false;
  sys::Ausgang ausgang;
  char puffer[8192];
  // The adb program may leave a server behind that holds our pipes open, so
  // reading ends when the program itself has ended and its pipes are drained.
  for (;;) {
    if (beendet) kind->schliesse_eingabe();
    const sys::Bereit bereit = kind->warte_bereit(beendet ? 0 : 0.05);
    bool gelesen = false;
    if (bereit.eingabe) {
      const auto m = kind->schreibe(std::string_view(*eingabe).substr(geschrieben));
      if (m) geschrieben += *m;
      // a program that stops reading early is no failure of ours
      if (!m || geschrieben >= eingabe->size()) kind->schliesse_eingabe();
    }
    const bool lesbar[2] = {bereit.ausgabe, bereit.fehler};
    for (int i = 0; i < 2; ++i) {
      if (!lesbar[i]) continue;
      const auto m = kind->lies(stroeme[i], puffer, sizeof puffer, 0.0);
      if (!m) continue;
      if (*m > 0) {
        texte[i].append(puffer, *m);
        gelesen = true;
      } else {
        kind->schliesse(stroeme[i]);
      }
    }
    // a helper left behind that keeps writing does not hold us past the deadline
    if (beendet && (!gelesen || std::chrono::steady_clock::now() >= ende)) break;
    if (!beendet) {
      if (auto a = kind->warte(0.0)) {
        ausgang = *a;
        beendet = true;
      }
    }
    if (!kind->offen(sys::Strom::ausgabe) && !kind->offen(sys::Strom::fehler) && !kind->eingabe_offen() &&
        !beendet) {
      // Nothing left to poll: a child that closed its streams may still run
      // for ever, so it is waited for only up to the deadline.
      if (auto a = kind->warte(std::chrono::duration<double>(ende - std::chrono::steady_clock::now()).count())) {
        ausgang = *a;
        beendet = true;
      }
    }
    if (!beendet && std::chrono::steady_clock::now() >= ende) {
      kind->toete();
      kind->warte();
      zeit_um = true;
      break;
    }
  }
  if (zeit_um) return {1, "Zeitueberschreitung"};
  return {ausgang.code.value_or(1), utf8::repariere(texte[0] + texte[1])};
}

}  // namespace tarnello
