#include "core/system/prozess.h"

namespace tarnello::sys::detail {

namespace {

bool braucht_anfuehrung(const std::string& a) {
  return a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos;
}

}  // namespace

// Plain text, built on every system so that its table test runs in both builds.
std::optional<std::string> windows_befehlszeile(const std::vector<std::string>& argumente) {
  if (argumente.empty()) return std::nullopt;
  std::string zeile;
  for (std::size_t i = 0; i < argumente.size(); ++i) {
    const std::string& a = argumente[i];
    if (a.find('\0') != std::string::npos) return std::nullopt;
    if (i == 0) {
      // The first word ends at the next quote or, outside quotes, at white
      // space; backslashes are never escapes there, so a quote cannot be
      // carried at all.
      if (a.find('"') != std::string::npos) return std::nullopt;
      if (braucht_anfuehrung(a))
        zeile.append("\"").append(a).append("\"");
      else
        zeile.append(a);
      continue;
    }
    zeile.push_back(' ');
    if (!braucht_anfuehrung(a)) {
      zeile.append(a);
      continue;
    }
    zeile.push_back('"');
    std::size_t striche = 0;
    for (const char c : a) {
      if (c == '\\') {
        ++striche;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; before
      // any other character they stand as they are.
      zeile.append(c == '"' ? 2 * striche + 1 : striche, '\\');
      striche = 0;
      zeile.push_back(c);
    }
    // ...and doubled before the closing quote, so it stays a closing quote.
    zeile.append(2 * striche, '\\');
    zeile.push_back('"');
  }
  return zeile;
}

}  // namespace tarnello::sys::detail
