/*
 * Replaces a running desktop client with a fresh process, polls it over loopback HTTP until it
 * answers or the time is up, and passes on the request for a test show. Processes, HTTP, clock and
 * sleep are reached through the functions in KlientTeile, which the constructor fills with real
 * ones where they were left empty. Results come back as a Klientstand with a sentence for the
 * user, so exceptions from HTTP requests end here. Only starte takes the mutex; the two queries
 * can run beside it.
 */
#include "einrichtung/browser/klientstart.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/basis/uhr.h"
#include "core/konfig/pfade.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"

#ifndef TARNELLO_DESKTOP_BAU
#define TARNELLO_DESKTOP_BAU ""
#endif

namespace tarnello {
namespace fs = std::filesystem;

namespace {

std::string programmname() {
  return sys::PLATTFORM == "windows" ? "tarnello_desktop.exe" : "tarnello_desktop";
}

const char* const NICHT_BEENDET =
    "Tarnello läuft schon auf diesem PC und hat sich nicht beendet. Bitte den PC neu starten, "
    "dann liest Tarnello die neuen Einstellungen.";
const char* const FEHLT = "Tarnello ist nicht vollständig installiert. Bitte Tarnello neu installieren.";
const char* const LAEUFT_NICHT = "Tarnello läuft auf diesem PC gerade nicht.";
const char* const STUMM =
    "Tarnello wurde gestartet, meldet sich aber nicht. Bitte den PC neu anmelden; Tarnello startet dann von selbst.";

}  // namespace

namespace detail {
std::string url_teil(std::string_view s) {
  std::string r;
  for (const unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else {
      // One escape per byte, so "ä" in UTF-8 becomes %C3%A4. The buffer holds the percent sign,
      // two digits and the terminator. This relies on c being unsigned: a negative char would
      // widen to FFFFFFC3 and be cut to %FF.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      r += b;
    }
  }
  return r;
}
}  // namespace detail

KlientTeile standard_klient_teile() {
  KlientTeile t;
  const auto selbst = sys::eigenes_programm();
  // Without a bundle or a known own path, the path set at build time is used. It is empty unless
  // the build defines it, and starte then answers FEHLT.
  t.programm = gebuendelt() && selbst ? selbst->parent_path() / programmname() : fs::path(TARNELLO_DESKTOP_BAU);
  t.sperrdatei = sperrdatei_pfad();
  return t;
}

Klientstart::Klientstart(KlientTeile t) : t_(std::move(t)) {
  if (!t_.beende) t_.beende = sys::beende_sperrhalter;
  if (!t_.starte) t_.starte = sys::starte_losgeloest;
  if (!t_.http) t_.http = http_sende;
  if (!t_.schlafe) t_.schlafe = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!t_.uhr) t_.uhr = monoton_jetzt;
}

Klientstand Klientstart::starte(const fs::path& konfig, const Stoppsignal& halt) {
  std::lock_guard<std::mutex> einer(lock_);
  std::error_code ec;
  // Checked before the running client is ended, so a missing program file leaves that client
  // alone. With the error code passed in, a file system error counts as missing and does not
  // throw.
  if (t_.programm.empty() || !fs::is_regular_file(t_.programm, ec)) return {false, FEHLT};
  // The running client holds its lock and reads its configuration only at
  // its start: it must end before the new one can take over.
  switch (t_.beende(t_.sperrdatei, t_.programm.filename().string(), KLIENT_ENDE_FRIST_S)) {
    case sys::Sperrhalter::keiner:
    case sys::Sperrhalter::beendet:
      break;
    case sys::Sperrhalter::laeuft_noch:
    case sys::Sperrhalter::fremd:
    case sys::Sperrhalter::unbekannt:
      return {false, NICHT_BEENDET};
  }
  // The call returns an optional error: a value means the process could not be started.
  if (t_.starte({t_.programm.string(), "--konfig", konfig.string()})) return {false, FEHLT};
  // Started is not yet running: it may end at once (no display, a locked
  // key ring). Its device server answers once its start-up is done.
  HttpAnfrage a;
  a.url = "http://127.0.0.1:" + std::to_string(t_.port) + "/status";
  // Short tries: the program's end waits for this request to finish.
  a.verbindung_s = 1;
  a.gesamt_s = 2;
  a.abschneiden = true;
  const double ende = t_.uhr() + KLIENT_START_FRIST_S;
  for (;;) {
    try {
      if (t_.http(a).status == 200) return {true, ""};
    } catch (const std::exception&) {
      // not listening yet
    }
    // Stop and deadline are looked at only after a try, so there is at least one request and a 200
    // wins over both. A check just before the 20 s are over still sleeps 0.25 s and tries again
    // for up to 2 s, so the wait can reach about 22 s.
    if (halt.gesetzt()) return {false, STUMM};
    if (t_.uhr() >= ende) return {false, STUMM};
    t_.schlafe(0.25);
  }
}

Klientstand Klientstart::laeuft() {
  HttpAnfrage a;
  a.url = "http://127.0.0.1:" + std::to_string(t_.port) + "/status";
  a.verbindung_s = KLIENT_FRAGE_S / 2;
  a.gesamt_s = KLIENT_FRAGE_S;
  a.abschneiden = true;
  try {
    if (t_.http(a).status == 200) return {true, ""};
  } catch (const std::exception&) {
    // nobody listens
  }
  return {false, LAEUFT_NICHT};
}

Klientstand Klientstart::zeige(const std::string& token) {
  HttpAnfrage a;
  a.methode = "POST";
  a.url = "http://127.0.0.1:" + std::to_string(t_.port) + "/probe?dauer=" + std::to_string(TEST_DAUER_S);
  a.kopf = {{"X-Tarnello-Token", token}};
  a.verbindung_s = 2;
  a.gesamt_s = 5;
  a.abschneiden = true;
  int status = 0;
  try {
    status = static_cast<int>(t_.http(a).status);
  } catch (const std::exception&) {
    // Any exception from the request counts as a client that is not running, not just a refused
    // connection.
    return {false, LAEUFT_NICHT};
  }
  switch (status) {
    case 200:
      return {true, ""};
    case 503:
      return {false, "Tarnello startet gerade neu. Bitte gleich noch einmal versuchen."};
    case 404:
      return {false, "Tarnello auf diesem PC ist älter als diese Einrichtung. Bitte Tarnello neu installieren."};
    case 403:
    case 429:
      return {false, "Tarnello auf diesem PC gehört zu einer anderen Einrichtung. Bitte diesen PC neu einrichten."};
    default:
      return {false, "Der Test hat nicht geklappt."};
  }
}

}  // namespace tarnello
