#include "einrichtung/befehlszeile/befehlszeile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>

#include "core/basis/fehler.h"
#include "einrichtung/befehlszeile/cli_deutsch.h"
#include "einrichtung/werkzeuge/neue_pin.h"

namespace tarnello {
namespace {

// The failure's own message for the kinds that word one for the user or name
// a path; any other kind only by its name, since its text is not ours.
std::string meldung(const std::exception& e) {
  if (dynamic_cast<const Fehler*>(&e) || dynamic_cast<const std::system_error*>(&e)) return e.what();
  return "unerwarteter Fehler (" + art(e) + ")";
}

}  // namespace

int einrichten_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                    const EinrichtenWerkzeuge& werkzeuge) {
  const std::string name = argumente.empty() ? "tarnello-einrichten"
                                             : std::filesystem::path(argumente[0]).filename().string();
  CLI::App app{"Tarnello einrichten", name};
  auto format = deutsche_hilfe(app);
  app.require_subcommand(1);

  // ---- pc
  PcArgs pc;
  std::string kamera_name, panel, zugangsdatei, gruppe_aus;
  auto* pc_app = app.add_subcommand(
      "pc", "Fragt die Kamera per ONVIF, speichert Konfiguration und Geheimnisse.");
  format->kurz["pc"] = "Dieses Windows-/Linux-Geraet einrichten";
  pc_app->group("Befehle");
  pc_app->get_help_ptr()->group("Optionen");
  pc_app->add_option("--name", pc.name, "Name dieses Geraets, z. B. Wohnzimmer-PC")->required();
  pc_app->add_option("--rang", pc.rang, "Rang in der Kette (1 = zuerst zustaendig)")->required();
  pc_app->add_option("--kamera-ip", pc.kamera_ip, "IP-Adresse der Kamera")->required();
  auto* kamera_name_option =
      pc_app->add_option("--kamera-name", kamera_name, "Anzeigename der Kamera (Standard: Kamera)");
  pc_app->add_option("--partner", pc.partner, "IP eines anderen Geraets (mehrfach moeglich)")
      ->type_name("IP")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* panel_option = pc_app->add_option("--panel", panel, "Kennung des Anzeigebereichs (Panel)");
  auto* zugang_option = pc_app->add_option(
      "--zugangsdatei", zugangsdatei,
      "Kamera-Zugangsdaten aus dieser KEY=VALUE-Datei lesen statt abfragen: KAMERA_BENUTZER oder "
      "TAPO_EMAIL und KAMERA_PASSWORT oder TAPO_PASSWORD")
      ->type_name("PFAD");
  auto* gruppe_option =
      pc_app->add_option("--gruppe-aus", gruppe_aus,
                         "Gruppenschluessel (hex) aus dieser Datei uebernehmen statt einen neuen zu "
                         "erzeugen")
          ->type_name("DATEI");

  // ---- pin
  std::string pin;
  auto* pin_app = app.add_subcommand(
      "pin",
      "Erzeugt eine neue 6-stellige PIN und speichert nur den Hash im Schluesselbund. Aendert keine "
      "Konfiguration, greift nicht auf Kamera oder Netz zu; wirkt ohne Neustart.");
  format->kurz["pin"] = "Neue PIN fuer die Weboberflaeche dieses PCs setzen";
  pin_app->group("Befehle");
  pin_app->get_help_ptr()->group("Optionen");
  auto* pin_option =
      pin_app->add_option("--pin", pin, "eigene PIN setzen statt einer Zufalls-PIN (genau 6 Ziffern)")
          ->type_name("123456");

  // ---- stick: always a new random PIN, never a placement
  StickArgs stick;
  long long stick_nachlauf = 0;
  std::string apk, adb;
  auto* stick_app = app.add_subcommand(
      "stick",
      "Installiert die App per adb, setzt das Overlay-Recht und uebertraegt die Konfiguration (Kameras, "
      "Gruppenschluessel) verschluesselt per Einmal-Code.");
  format->kurz["stick"] = "Fire-TV-Stick per adb einrichten und koppeln";
  stick_app->group("Befehle");
  stick_app->get_help_ptr()->group("Optionen");
  stick_app->add_option("--ip", stick.ip, "IP-Adresse des Sticks")->required();
  stick_app->add_option("--name", stick.name, "Name des Sticks, z. B. Wohnzimmer-Stick")->required();
  stick_app->add_option("--rang", stick.rang, "Rang in der Kette (1 = zuerst zustaendig)")->required();
  stick_app
      ->add_option("--partner", stick.partner,
                   "IP eines anderen Geraets (mehrfach moeglich); die eigene PC-IP kommt automatisch dazu")
      ->type_name("IP")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* nachlauf_option = stick_app->add_option("--nachlauf-s", stick_nachlauf,
                                                "Nachlauf in Sekunden (Standard: Wert der PC-Konfiguration)");
  auto* apk_option =
      stick_app->add_option("--apk", apk, "APK (Standard: " + standard_apk().string() + ")")->type_name("PFAD");
  auto* adb_option =
      stick_app->add_option("--adb", adb, "Pfad zu adb (Standard: Android-SDK platform-tools)")->type_name("PFAD");

  ganze_zahlen_dezimal(app);
  std::vector<std::string> rest(argumente.rbegin(), argumente.rend());
  if (!rest.empty()) rest.pop_back();  // CLI11 takes the arguments in reverse order
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    aus << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* gewaehlt = &app;
    std::string aufruf = name;
    if (!app.get_subcommands().empty()) {
      gewaehlt = app.get_subcommands().front();
      aufruf += " " + gewaehlt->get_name();
    }
    err << format->make_usage(gewaehlt, aufruf) << name << ": Fehler: " << deutscher_fehlertext(e, app, *gewaehlt)
        << "\n";
    return 2;
  }

  if (pin_app->parsed()) {
    try {
      std::optional<std::string> gegeben;
      if (pin_option->count() > 0) gegeben = pin;
      const std::string neu = werkzeuge.pin ? werkzeuge.pin(gegeben) : setze_neue_pin(gegeben);
      aus << "Neue PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): "
          << neu << std::endl;
      return 0;
    } catch (const std::exception& e) {
      err << "Fehler: " << meldung(e) << std::endl;
      return 1;
    }
  }

  std::map<std::string, std::string> ergebnis;
  const Ausgabe ausgabe = [&aus](const std::string& zeile) { aus << zeile << std::endl; };
  // Both tools end alike; a PIN the stick took is shown even when it then fails.
  auto fuehre_aus = [&](const std::function<void()>& werkzeug) {
    try {
      werkzeug();
    } catch (const std::exception& e) {
      err << "Fehler: " << meldung(e) << std::endl;
      if (auto it = ergebnis.find("pin"); it != ergebnis.end())
        err << "Neue PIN des Geräts (wird nicht noch einmal angezeigt): " << it->second << std::endl;
      return 1;
    }
    if (auto it = ergebnis.find("pin"); it != ergebnis.end())
      aus << "PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): " << it->second
          << std::endl;
    return 0;
  };

  if (stick_app->parsed()) {
    if (nachlauf_option->count() > 0) stick.platzierung.nachlauf_s = stick_nachlauf;
    if (apk_option->count() > 0) stick.apk = std::filesystem::path(apk);
    if (adb_option->count() > 0) stick.adb = adb;
    return fuehre_aus([&] {
      if (werkzeuge.stick) {
        werkzeuge.stick(stick, ausgabe, ergebnis);
      } else {
        StickUmgebung u;
        u.ausgabe = ausgabe;
        u.ergebnis = &ergebnis;
        richte_stick_ein(stick, std::move(u));
      }
    });
  }

  if (kamera_name_option->count() > 0) pc.kamera_name = kamera_name;
  if (panel_option->count() > 0) pc.panel = panel;
  if (zugang_option->count() > 0) pc.zugangsdatei = std::filesystem::path(zugangsdatei);
  if (gruppe_option->count() > 0) pc.gruppe_aus = std::filesystem::path(gruppe_aus);
  return fuehre_aus([&] {
    if (werkzeuge.pc) {
      werkzeuge.pc(pc, ausgabe, ergebnis);
    } else {
      PcUmgebung u;
      u.ausgabe = ausgabe;
      u.ergebnis = &ergebnis;
      richte_pc_ein(pc, std::move(u));
    }
  });
}

}  // namespace tarnello
