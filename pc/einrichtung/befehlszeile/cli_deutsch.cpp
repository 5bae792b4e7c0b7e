#include "einrichtung/befehlszeile/cli_deutsch.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

namespace tarnello {
namespace {

// The option a CLI11 message is about, found by its name (the longest that
// occurs, so that --name never stands for --kamera-name); empty when none.
std::string option_in(const CLI::App& befehl, const std::string& text) {
  std::string treffer;
  for (const CLI::Option* o : befehl.get_options()) {
    const std::string n = o->get_name();
    if (n.size() > treffer.size() && !n.empty() && text.find(n) != std::string::npos) treffer = n;
  }
  return treffer;
}

bool ist_ganzzahl_option(const CLI::Option& o) {
  const std::string typ = o.get_type_name().substr(0, o.get_type_name().find(':'));
  return typ == "INT" || typ == "UINT";
}

}  // namespace

std::shared_ptr<DeutschesFormat> deutsche_hilfe(CLI::App& app) {
  auto format = std::make_shared<DeutschesFormat>();
  format->label("Usage", "Aufruf");
  format->label("OPTIONS", "OPTIONEN");
  format->label("Options", "Optionen");
  format->label("SUBCOMMAND", "BEFEHL");
  format->label("SUBCOMMANDS", "BEFEHLE");
  format->label("Subcommands", "Befehle");
  format->label("REQUIRED", "PFLICHT");
  format->label("TEXT", "TEXT");
  format->label("INT", "ZAHL");
  app.formatter(format);
  app.option_defaults()->group("Optionen");
  app.set_help_flag("-h,--help", "diese Hilfe zeigen und beenden");
  app.get_help_ptr()->group("Optionen");
  return format;
}

// CLI11 reads whole numbers with strtoll in base 0: "0x10" became 16, "010"
// 8, and a run of digits beyond the range its largest value. Every whole-number
// option of every subcommand takes plain decimal digits within range instead;
// the canonical form handed on makes CLI11's own reading decimal, and its
// check against the target's narrower range still applies.
void ganze_zahlen_dezimal(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    if (!ist_ganzzahl_option(*o)) continue;
    const bool mit_vorzeichen = o->get_type_name().rfind("INT", 0) == 0;
    o->transform(CLI::Validator(
        [mit_vorzeichen](std::string& wert) -> std::string {
          const char* anfang = wert.data();
          const char* ende = wert.data() + wert.size();
          const char* ziffern = mit_vorzeichen && anfang != ende && *anfang == '-' ? anfang + 1 : anfang;
          if (ziffern == ende || !std::all_of(ziffern, ende, [](char c) { return c >= '0' && c <= '9'; }))
            return "keine ganze Dezimalzahl";
          if (mit_vorzeichen) {
            long long v = 0;
            auto [p, ec] = std::from_chars(anfang, ende, v);
            if (ec != std::errc() || p != ende) return "ausserhalb des Bereichs";
            wert = std::to_string(v);
          } else {
            unsigned long long v = 0;
            auto [p, ec] = std::from_chars(anfang, ende, v);
            if (ec != std::errc() || p != ende) return "ausserhalb des Bereichs";
            wert = std::to_string(v);
          }
          return {};
        },
        "", "dezimal"));
  }
  for (CLI::App* unter : app.get_subcommands([](CLI::App*) { return true; })) ganze_zahlen_dezimal(*unter);
}

// Our own German text for every usage error: CLI11's messages are English
// and quote the offending value, which on this command line may be a PIN.
// Only names of options and subcommands that we defined are ever shown.
std::string deutscher_fehlertext(const CLI::ParseError& e, const CLI::App& app, const CLI::App& befehl) {
  const std::string text = e.what();
  const std::string option = option_in(befehl, text);
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (&befehl == &app && app.get_subcommands().empty()) {
      std::string namen;
      for (const CLI::App* u : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!u->get_name().empty())  // option groups have none
          namen += (namen.empty() ? "" : ", ") + u->get_name();
      return (app.remaining().empty() ? "ein Befehl fehlt (" : "unbekannter Befehl (moeglich: ") + namen +
             ")";
    }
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
    const bool fehlt = text.find("missing") != std::string::npos ||
                       text.find("At least") != std::string::npos || text.find(", got 0") != std::string::npos;
    return option + (fehlt ? ": Wert fehlt" : ": nur ein Wert erlaubt (mehrfach angegeben)");
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
    if (option.empty()) return "ungueltiger Wert";
    const CLI::Option* o = befehl.get_option_no_throw(option);
    if (o && ist_ganzzahl_option(*o)) return option + ": ganze Dezimalzahl im gueltigen Bereich erwartet";
    return option + ": ungueltiger Wert";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) return "unbekannte Option oder ueberzaehliges Argument";
  if (dynamic_cast<const CLI::RequiresError*>(&e) || dynamic_cast<const CLI::ExcludesError*>(&e))
    return "diese Optionen passen nicht zusammen";
  return "ungueltiger Aufruf";
}


}  // namespace tarnello
