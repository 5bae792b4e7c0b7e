#pragma once
// The rules both command lines (tarnello-einrichten and tarnello-einrichtung)
// share on top of CLI11: whole numbers are plain decimal and in range, and
// every usage error is our own German text, never CLI11's English one, which
// quotes the offending value (on these command lines possibly a PIN).
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

namespace tarnello {

// CLI11 shows one text per subcommand in both places; the overview wants the
// short help, the subcommand's own page the longer description.
class DeutschesFormat final : public CLI::Formatter {
 public:
  std::map<std::string, std::string> kurz;
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream aus;
    auto it = kurz.find(sub->get_name());
    CLI::detail::format_help(aus, sub->get_display_name(true),
                             it != kurz.end() ? it->second : sub->get_description(), get_column_width());
    return aus.str();
  }
};

// German help: labels, the option group "Optionen", and "-h,--help". The
// formatter is returned for the short subcommand texts (`kurz`).
std::shared_ptr<DeutschesFormat> deutsche_hilfe(CLI::App& app);

// For every whole-number option of the app and its subcommands; call after
// the last option is defined and before parsing.
void ganze_zahlen_dezimal(CLI::App& app);

// The German text of a usage error; `befehl` is the (sub)command it is about.
// Only names of options and subcommands that we defined are ever shown.
std::string deutscher_fehlertext(const CLI::ParseError& e, const CLI::App& app, const CLI::App& befehl);

}  // namespace tarnello
