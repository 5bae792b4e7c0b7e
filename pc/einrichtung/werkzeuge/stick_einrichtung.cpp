#include "einrichtung/werkzeuge/stick_einrichtung.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/konfig/geraeteregeln.h"
#include "core/basis/http_klient.h"
#include "core/basis/ipv4.h"
#include "core/konfig/konfig.h"
#include "core/konfig/pfade.h"
#include "core/basis/uhr.h"
#include "core/basis/utf8.h"
#include "core/system/datei.h"
#include "core/system/pfade.h"
#include "core/system/netz.h"

namespace tarnello {
namespace fs = std::filesystem;

// ------------------------------------------------------------ the pieces

HttpErgebnis stick_http(const std::string& methode, const std::string& url,
                        const std::optional<std::string>& rumpf, double timeout_s) {
  HttpAnfrage a;
  a.methode = methode;
  a.url = url;
  if (rumpf) {
    a.inhalt = *rumpf;
    a.kopf = {{"Content-Type", "application/octet-stream"}};
  }
  a.verbindung_s = timeout_s;
  a.gesamt_s = timeout_s;
  a.inhalt_max = HTTP_MAX;
  a.abschneiden = true;  // a stick's status text beyond the cap is cut, not refused
  try {
    const HttpAntwort r = http_sende(a);
    if (r.status <= 0) return {};
    if (r.status < 200 || r.status > 299) return {r.status, ""};
    return {r.status, utf8::repariere(r.inhalt)};
  } catch (const std::exception&) {
    return {};  // refused, broken, timed out: no answer
  }
}

AdbLauf adb_runner(const std::vector<std::string>& argumente, const std::optional<std::string>& eingabe,
                   double frist_s) {
  return fuehre_programm_aus(argumente, std::min(frist_s, ADB_PROGRAMM_FRIST_S), eingabe);
}

namespace detail {

bool eigene_ip_brauchbar(const std::string& lokal, const std::string& stick_ip) {
  const std::optional<std::uint32_t> w = ipv4::lies(lokal);
  if (!w || ipv4::ist_unbestimmt(*w) || ipv4::ist_loopback(*w) || ipv4::ist_link_local(*w)) return false;
  return lokal != stick_ip;
}

fs::path standard_apk(const fs::path& wurzel, bool gebuendelt) {
  if (gebuendelt) return wurzel / "apk" / "tarnello.apk";
  return wurzel / "android" / "app" / "build" / "outputs" / "apk" / "debug" / "app-debug.apk";
}

bool programm_vorhanden(const std::string& programm, const std::optional<std::string>& suchpfad) {
  if (programm.empty()) return false;
  // a path in the system's own form (Windows: C:\...\adb.exe), not a name to look up
  if (fs::path(programm).has_parent_path()) return sys::ist_ausfuehrbar(programm);
  if (!suchpfad) return false;
  std::string_view rest = *suchpfad;
  while (true) {
    const std::size_t dp = rest.find(sys::listentrenner());
    const std::string_view teil = rest.substr(0, dp);
    if (!teil.empty() && sys::ist_ausfuehrbar(fs::path(std::string(teil)) / programm)) return true;
    if (dp == std::string_view::npos) return false;
    rest.remove_prefix(dp + 1);
  }
}

std::string zeile_fuer_anzeige(std::string_view zeile) {
  // The text comes from a device on the LAN: escape sequences must not reach
  // the terminal. Control characters are replaced, valid UTF-8 otherwise kept.
  auto cps = utf8::dekodiere(utf8::repariere(zeile));
  std::u32string r;
  for (char32_t c : cps.value_or(std::u32string{}))
    r.push_back((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) ? U'?' : c);
  return utf8::kodiere(r);
}

}  // namespace detail

std::optional<std::string> waehle_eigene_ip(const std::string& stick_ip) {
  const std::optional<std::uint32_t> ziel = ipv4::lies(stick_ip);
  if (!ziel) return std::nullopt;
  const sys::Ergebnis<sys::Socket> s = sys::Socket::udp();
  if (!s) return std::nullopt;
  // Connecting a UDP socket sends nothing; it only picks the route.
  if (!s.wert.verbinde(sys::Adresse::v4(*ziel, 9))) return std::nullopt;
  const sys::Ergebnis<sys::Adresse> lokal = s.wert.lokale_adresse();
  if (!lokal || lokal.wert.familie != sys::Adresse::Familie::v4) return std::nullopt;
  std::string ergebnis = ipv4::text(lokal.wert.ipv4);
  if (!detail::eigene_ip_brauchbar(ergebnis, stick_ip)) return std::nullopt;
  return ergebnis;
}

std::shared_ptr<AdbZugang> standard_adb_objekt(const std::string& ip, const std::string& programm,
                                              std::function<void(double)> schlafe, std::function<double()> uhr) {
  auto exe = std::make_shared<AdbExe>(ip, ADB_PORT, programm);
  if (schlafe) exe->schlafe = std::move(schlafe);
  if (uhr) exe->uhr = std::move(uhr);
  exe->laeufer = adb_runner;
  const bool vorhanden = detail::programm_vorhanden(programm, sys::umgebung("PATH"));
  return std::make_shared<Adb>(ip, ADB_PORT, std::nullopt, vorhanden ? exe : nullptr);
}

fs::path standard_apk() {
  static const fs::path pfad = detail::standard_apk(wurzel(), gebuendelt());
  return pfad;
}

std::string standard_adb() { return standard_adb_programm(); }

// ------------------------------------------------------------ the setup

std::vector<std::string> richte_stick_ein(const StickArgs& args, StickUmgebung u) {
  if (!u.ausgabe) u.ausgabe = [](const std::string& z) { std::cout << z << std::endl; };
  if (!u.http) u.http = [](const std::string& m, const std::string& url, const std::optional<std::string>& r,
                           double t) { return stick_http(m, url, r, t); };
  if (!u.schlafe) u.schlafe = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!u.uhr) u.uhr = monoton_jetzt;
  if (!u.eigene_ip) u.eigene_ip = waehle_eigene_ip;
  auto schritt = [&u](const std::string& s) {
    if (u.fortschritt) u.fortschritt(s);
  };

  // 1. target, program and package
  const std::string ziel = args.ip + ":" + std::to_string(ADB_PORT);
  const std::string programm = args.adb ? *args.adb : standard_adb();
  const fs::path apk = args.apk ? *args.apk : standard_apk();

  // 2.-4. address, configuration, own address
  if (!ipv4::gueltig(args.ip)) throw EinrichtungsFehler("--ip ist keine gueltige IPv4-Adresse");
  const Konfig konfig = Konfig::lade(u.konfig_pfad);
  const std::optional<std::string> eigene_ip = u.eigene_ip(args.ip);

  // 5. PIN
  std::optional<std::string> pin;
  std::optional<std::string> pin_hash;
  if (!args.pin_behalten) {
    pin = args.pin && !args.pin->empty() ? *args.pin : neue_pin();
    if (!pin_gueltig(*pin)) throw EinrichtungsFehler("Die PIN muss aus 6 Ziffern bestehen");
    pin_hash = hash_pin(*pin);
  }

  // 6. payload (group key and camera passwords from the key ring)
  KoppelArgs k;
  k.ip = args.ip;
  k.name = args.name;
  k.rang = args.rang;
  k.partner = args.partner;
  k.platzierung = args.platzierung;
  const nlohmann::ordered_json daten = baue_koppeldaten(k, konfig, eigene_ip, pin_hash);

  // 7. package
  {
    std::error_code f;
    if (!fs::is_regular_file(apk, f)) throw EinrichtungsFehler("APK nicht gefunden: " + apk.string());
  }

  // 8. ADB object
  std::shared_ptr<AdbZugang> adb = u.adb_objekt;
  if (!adb) {
    if (u.adb_lauf) {
      auto exe = std::make_shared<AdbExe>(args.ip, ADB_PORT, programm);
      exe->schlafe = u.schlafe;
      exe->uhr = u.uhr;
      exe->laeufer = u.adb_lauf;
      adb = exe;
    } else {
      adb = standard_adb_objekt(args.ip, programm, u.schlafe, u.uhr);
    }
  }

  // 9. over ADB; the connection is closed afterwards in every case
  std::string code;
  {
    struct Schliesser {
      AdbZugang& a;
      ~Schliesser() {
        try {
          a.schliesse();
        } catch (...) {
        }
      }
    } schliesser{*adb};

    schritt("verbinden");
    bool gefragt = false;
    adb->verbinde(
        [&] {
          if (gefragt) return;
          gefragt = true;
          schritt("bestaetigen");
          u.ausgabe("Bitte am Fernseher bestaetigen (Debugging zulassen, ggf. 'Immer zulassen').");
        },
        BESTAETIGUNG_FRIST_S);
    u.ausgabe("Verbunden mit " + ziel);

    schritt("installieren");
    adb->installiere(apk.string());
    u.ausgabe("App installiert");

    schritt("erlaubnis");
    try {
      adb->shell(erlaubnis_befehl());
    } catch (const AdbFehler&) {
      throw EinrichtungsFehler("Overlay-Recht konnte nicht gesetzt werden");
    }

    schritt("einrichten");
    code = neuer_code();
    std::string antwort;
    try {
      antwort = adb->shell(koppel_befehl(code));
    } catch (const AdbFehler&) {
      throw EinrichtungsFehler("Broadcast an die App fehlgeschlagen");
    }
    switch (broadcast_ergebnis(antwort)) {
      case Broadcast::angenommen:
        break;
      case Broadcast::nicht_abgeschlossen:
        throw EinrichtungsFehler("Broadcast an die App fehlgeschlagen");
      case Broadcast::abgelehnt:
        throw EinrichtungsFehler("Stick hat den Code abgelehnt (Recht DUMP fehlt oder Code ungueltig)");
    }
  }

  // 10. seal
  const Bytes umschlag = verschluessele(code, daten);
  const std::string rumpf(umschlag.begin(), umschlag.end());
  const std::string basis = "http://" + args.ip + ":" + std::to_string(u.http_port);

  // 11. deliver within 10 s from the first attempt
  const double post_start = u.uhr();
  while (true) {
    const HttpErgebnis a = u.http("POST", basis + "/koppeln", rumpf, HTTP_TIMEOUT_S);
    if (a.status == 200) {
      if (pin && u.ergebnis) (*u.ergebnis)["pin"] = *pin;
      break;
    }
    if (a.status == 403)
      throw EinrichtungsFehler(
          "Der Stick hat die Kopplung abgelehnt (Code abgelaufen, gesperrt oder Daten ungueltig); nach 5 "
          "Minuten erneut versuchen");
    if (a.status != 0 && a.status != 404 && a.status < 500)
      throw EinrichtungsFehler("Unerwartete Antwort des Sticks (HTTP " + std::to_string(a.status) + ")");
    if (u.uhr() - post_start >= KOPPELN_FENSTER_S)
      throw EinrichtungsFehler("Der Dienst auf dem Stick antwortet nicht (Port " + std::to_string(HTTP_PORT) +
                               ")");
    u.schlafe(WIEDERHOLUNG_S);
  }

  // 12.
  u.ausgabe("Konfiguration uebertragen");

  // 13. confirm within 30 s
  const double status_start = u.uhr();
  while (true) {
    const HttpErgebnis a = u.http("GET", basis + "/status", std::nullopt, HTTP_TIMEOUT_S);
    if (a.status == 200 && meldet_gekoppelt(a.text)) {
      std::vector<std::string> zeilen;
      std::string_view rest = a.text;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view z = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
        if (z.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        zeilen.push_back(detail::zeile_fuer_anzeige(z));
        u.ausgabe(zeilen.back());
      }
      return zeilen;
    }
    if (u.uhr() - status_start >= STATUS_FENSTER_S) {
      if (pin)
        throw EinrichtungsFehler(
            "Der Stick meldet nach 30 s nicht 'Gekoppelt: ja' (die Konfiguration wurde gesendet, eine neue "
            "PIN gilt bereits)");
      throw EinrichtungsFehler("Der Stick meldet nach 30 s nicht 'Gekoppelt: ja'");
    }
    u.schlafe(WIEDERHOLUNG_S);
  }
}

}  // namespace tarnello
