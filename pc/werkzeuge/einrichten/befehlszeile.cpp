/*
 * Turns a command line into one run of the subcommand pc, pin or stick and reports the outcome as
 * an exit code: 0 for success or help, 1 for a failed tool, 2 for a usage error. einrichten_main
 * declares all options, has the whole-number ones switched to strict decimal reading, parses, and
 * then copies optional values into the argument structures only if they were given. The work
 * itself is done by the function supplied in werkzeuge or, if that is empty, by the built-in one.
 * Usage errors are reworded before they are printed, and both larger tools hand back their PIN
 * through one shared result map.
 */
#include "werkzeuge/einrichten/befehlszeile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>

#include "core/basis/fehler.h"
#include "werkzeuge/neue_pin.h"

namespace tarnello {
namespace {

// CLI11 shows one text per subcommand in both places; the overview wants the
// short help, the subcommand's own page the longer description.
class Format final : public CLI::Formatter {
 public:
  // Short help by subcommand name, filled while the subcommands are declared. A subcommand without
  // an entry shows its long description in the list.
  std::map<std::string, std::string> kurz;
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream aus;
    auto it = kurz.find(sub->get_name());
    CLI::detail::format_help(aus, sub->get_display_name(true),
                             it != kurz.end() ? it->second : sub->get_description(), get_column_width());
    return aus.str();
  }
};

// The failure's own message for the kinds that word one for the user or name
// a path; any other kind only by its name, since its text is not ours.
std::string meldung(const std::exception& e) {
  // The second cast also covers std::filesystem::filesystem_error, which derives from
  // std::system_error. A std::bad_alloc, by contrast, ends in the general line below.
  if (dynamic_cast<const Fehler*>(&e) || dynamic_cast<const std::system_error*>(&e)) return e.what();
  return "unerwarteter Fehler (" + art(e) + ")";
}

// The option a CLI11 message is about, found by its name (the longest that
// occurs, so that --name never stands for --kamera-name); empty when none.
std::string option_in(const CLI::App& befehl, const std::string& text) {
  std::string treffer;
  for (const CLI::Option* o : befehl.get_options()) {
    // Plain substring search over the command's own options; with names of equal length the first
    // one declared wins.
    const std::string n = o->get_name();
    if (n.size() > treffer.size() && !n.empty() && text.find(n) != std::string::npos) treffer = n;
  }
  return treffer;
}

bool ist_ganzzahl_option(const CLI::Option& o) {
  // CLI11 appends validator descriptions to the type name after a colon, so only the part before
  // it tells the type. Options given their own type_name, such as IP or PFAD, do not count as
  // whole numbers.
  const std::string typ = o.get_type_name().substr(0, o.get_type_name().find(':'));
  return typ == "INT" || typ == "UINT";
}

// CLI11 reads whole numbers with strtoll in base 0: "0x10" became 16, "010"
// 8, and a run of digits beyond the range its largest value. Every whole-number
// option of every subcommand takes plain decimal digits within range instead;
// the canonical form handed on makes CLI11's own reading decimal, and its
// check against the target's narrower range still applies.
void ganze_zahlen_dezimal(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    if (!ist_ganzzahl_option(*o)) continue;
    // Searching from position 0 matches only at the start, so "UINT" does not pass as signed.
    const bool mit_vorzeichen = o->get_type_name().rfind("INT", 0) == 0;
    // A transform may rewrite the text before CLI11 converts it. The description passed at the end
    // stays empty on purpose: CLI11 would append it to the type name, and the help would no longer
    // find the label for plain "INT".
    o->transform(CLI::Validator(
        [mit_vorzeichen](std::string& wert) -> std::string {
          const char* anfang = wert.data();
          const char* ende = wert.data() + wert.size();
          // A minus is skipped only for signed options; a plus is refused for both kinds.
          const char* ziffern = mit_vorzeichen && anfang != ende && *anfang == '-' ? anfang + 1 : anfang;
          // The first test catches an empty value and a lone "-", because all_of is true for an
          // empty range.
          if (ziffern == ende || !std::all_of(ziffern, ende, [](char c) { return c >= '0' && c <= '9'; }))
            return "keine ganze Dezimalzahl";
          if (mit_vorzeichen) {
            // from_chars reports an overflow instead of clamping: 9223372036854775807 passes,
            // 9223372036854775808 is refused.
            long long v = 0;
            auto [p, ec] = std::from_chars(anfang, ende, v);
            if (ec != std::errc() || p != ende) return "ausserhalb des Bereichs";
            // Writing the number back drops leading zeros: "010" is read as 10 and handed on as
            // "10", so base 0 no longer sees an octal prefix. "-007" becomes "-7".
            wert = std::to_string(v);
          } else {
            unsigned long long v = 0;
            auto [p, ec] = std::from_chars(anfang, ende, v);
            if (ec != std::errc() || p != ende) return "ausserhalb des Bereichs";
            wert = std::to_string(v);
          }
          // An empty string means success to CLI11. A non-empty one becomes a ValidationError,
          // whose wording fehlertext replaces.
          return {};
        },
        "", "dezimal"));
  }
  // The filter is needed: without an argument, get_subcommands returns only the subcommands
  // already parsed, which before parsing is none.
  for (CLI::App* unter : app.get_subcommands([](CLI::App*) { return true; })) ganze_zahlen_dezimal(*unter);
}

// Our own German text for every usage error: CLI11's messages are English
// and quote the offending value, which on this command line may be a PIN.
// Only names of options and subcommands that we defined are ever shown.
std::string fehlertext(const CLI::ParseError& e, const CLI::App& app, const CLI::App& befehl) {
  // Used only for searching; no part of it goes into the returned text.
  const std::string text = e.what();
  const std::string option = option_in(befehl, text);
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // No subcommand was recognised. Without arguments the answer is "ein Befehl fehlt (pc, pin,
    // stick)"; with an unknown word left over it is "unbekannter Befehl (moeglich: pc, pin,
    // stick)".
    if (&befehl == &app && app.get_subcommands().empty()) {
      std::string namen;
      for (const CLI::App* u : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!u->get_name().empty())  // option groups have none
          namen += (namen.empty() ? "" : ", ") + u->get_name();
      return (app.remaining().empty() ? "ein Befehl fehlt (" : "unbekannter Befehl (moeglich: ") + namen +
             ")";
    }
    // CLI11 stops at the first missing option, so the full list is gathered here. For pc with only
    // --name given, the answer is "Pflichtangaben fehlen: --rang, --kamera-ip".
    std::vector<std::string> fehlend;
    for (const CLI::Option* o : befehl.get_options())
      if (o->get_required() && o->count() == 0) fehlend.push_back(o->get_name());
    if (fehlend.size() == 1) return "Pflichtangabe fehlt: " + fehlend.front();
    if (!fehlend.empty()) {
      std::string liste;
      for (const auto& f : fehlend) liste += (liste.empty() ? "" : ", ") + f;
      return "Pflichtangaben fehlen: " + liste;
    }
    return "Pflichtangabe fehlt";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    if (option.empty()) return "falsche Anzahl von Werten";
    // CLI11 has one exception type for too few and too many values, so the difference is read from
    // its English wording. If a library update rewords these fragments, a missing value would be
    // reported as a repeated option.
    const bool fehlt = text.find("missing") != std::string::npos ||
                       text.find("At least") != std::string::npos || text.find(", got 0") != std::string::npos;
    return option + (fehlt ? ": Wert fehlt" : ": nur ein Wert erlaubt (mehrfach angegeben)");
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
    if (option.empty()) return "ungueltiger Wert";
    const CLI::Option* o = befehl.get_option_no_throw(option);
    // Covers both a malformed number and one out of range: "--rang 0x1" gets the same text as a
    // rank with too many digits.
    if (o && ist_ganzzahl_option(*o)) return option + ": ganze Dezimalzahl im gueltigen Bereich erwartet";
    return option + ": ungueltiger Wert";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) return "unbekannte Option oder ueberzaehliges Argument";
  if (dynamic_cast<const CLI::RequiresError*>(&e) || dynamic_cast<const CLI::ExcludesError*>(&e))
    return "diese Optionen passen nicht zusammen";
  return "ungueltiger Aufruf";
}

}  // namespace

int einrichten_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                    const EinrichtenWerkzeuge& werkzeuge) {
  // Only the file name is kept, so usage and error lines do not show the directory; an empty
  // argument list gets a fixed name.
  const std::string name = argumente.empty() ? "tarnello-einrichten"
                                             : std::filesystem::path(argumente[0]).filename().string();
  CLI::App app{"Tarnello einrichten", name};
  // Kept as a pointer to Format, because kurz is still filled after the app has taken the
  // formatter.
  auto format = std::make_shared<Format>();
  format->label("Usage", "Aufruf");
  format->label("OPTIONS", "OPTIONEN");
  format->label("Options", "Optionen");
  format->label("SUBCOMMAND", "BEFEHL");
  format->label("SUBCOMMANDS", "BEFEHLE");
  format->label("Subcommands", "Befehle");
  format->label("REQUIRED", "PFLICHT");
  format->label("TEXT", "TEXT");
  format->label("INT", "ZAHL");
  // Subcommands inherit the formatter, the option defaults and the help flag at the moment they
  // are added, so these settings must come before the first add_subcommand.
  app.formatter(format);
  app.option_defaults()->group("Optionen");
  app.set_help_flag("-h,--help", "diese Hilfe zeigen und beenden");
  app.get_help_ptr()->group("Optionen");
  // Exactly one subcommand must be given. The code after parsing relies on this: what is neither
  // pin nor stick is pc.
  app.require_subcommand(1);

  // ---- pc
  PcArgs pc;
  // CLI11 writes into these variables by reference during parsing, so they must outlive it. They
  // are copied to pc only if their option was given; otherwise pc keeps its own initial values
  // instead of empty strings.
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
  // expected(1) lets each --partner take one value, so it does not swallow following words;
  // TakeAll keeps the values of every occurrence, so "--partner a --partner b" yields both.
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
  // Its 0 is no default: it is used only if --nachlauf-s was given.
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
  // standard_apk() runs while the option is declared, so on every start, even for pc, pin or a
  // help request.
  auto* apk_option =
      stick_app->add_option("--apk", apk, "APK (Standard: " + standard_apk().string() + ")")->type_name("PFAD");
  auto* adb_option =
      stick_app->add_option("--adb", adb, "Pfad zu adb (Standard: Android-SDK platform-tools)")->type_name("PFAD");

  // Has to follow the last add_option and precede parse: an option added later would keep CLI11's
  // base 0 reading.
  ganze_zahlen_dezimal(app);
  std::vector<std::string> rest(argumente.rbegin(), argumente.rend());
  // For {"prog", "pin", "--pin", "123456"} the reversed list ends in "prog", and dropping it
  // leaves the arguments alone. The check matters because pop_back on an empty vector is
  // undefined.
  if (!rest.empty()) rest.pop_back();  // CLI11 takes the arguments in reverse order
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first, or a help request would
    // end as a usage error. After a subcommand, app.help() prints that subcommand's page.
    aus << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    // Usage line and error text refer to the subcommand once one was recognised, since fehlertext
    // searches only the options of the command it is given.
    const CLI::App* gewaehlt = &app;
    std::string aufruf = name;
    if (!app.get_subcommands().empty()) {
      gewaehlt = app.get_subcommands().front();
      aufruf += " " + gewaehlt->get_name();
    }
    err << format->make_usage(gewaehlt, aufruf) << name << ": Fehler: " << fehlertext(e, app, *gewaehlt)
        << "\n";
    return 2;
  }

  if (pin_app->parsed()) {
    try {
      std::optional<std::string> gegeben;
      // An absent value asks for a random PIN; counting the option keeps that apart from a given
      // text. The six digits are not checked here.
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

  // Lives outside the tool call, so what a tool entered before throwing can still be read
  // afterwards.
  std::map<std::string, std::string> ergebnis;
  // std::endl flushes after each line, so progress shows up while a long step is still running.
  const Ausgabe ausgabe = [&aus](const std::string& zeile) { aus << zeile << std::endl; };
  // Both tools end alike; a PIN the stick took is shown even when it then fails.
  auto fuehre_aus = [&](const std::function<void()>& werkzeug) {
    try {
      werkzeug();
    } catch (const std::exception& e) {
      err << "Fehler: " << meldung(e) << std::endl;
      if (auto it = ergebnis.find("pin"); it != ergebnis.end())
        err << "Neue PIN des Geräts (wird nicht noch einmal angezeigt): " << it->second << std::endl;
      // The run counts as failed even if a PIN was shown.
      return 1;
    }
    if (auto it = ergebnis.find("pin"); it != ergebnis.end())
      aus << "PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): " << it->second
          << std::endl;
    return 0;
  };

  if (stick_app->parsed()) {
    // "--nachlauf-s 0" is passed on as 0, whereas without the option the field keeps its initial
    // state.
    if (nachlauf_option->count() > 0) stick.platzierung.nachlauf_s = stick_nachlauf;
    if (apk_option->count() > 0) stick.apk = std::filesystem::path(apk);
    if (adb_option->count() > 0) stick.adb = adb;
    return fuehre_aus([&] {
      if (werkzeuge.stick) {
        werkzeuge.stick(stick, ausgabe, ergebnis);
      } else {
        StickUmgebung u;
        u.ausgabe = ausgabe;
        // The pointer stays valid because the tool runs inside this call and the map belongs to
        // the enclosing function.
        u.ergebnis = &ergebnis;
        richte_stick_ein(stick, std::move(u));
      }
    });
  }

  // Only pc is left at this point, as both other branches have returned.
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
