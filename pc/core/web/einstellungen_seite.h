#pragma once
// The HTML of the device settings page and the Content-Security-Policy that
// admits its one style element. The page carries no script, no external
// address and no style attribute; everything taken from outside is escaped.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnello::einstellungen {

// Field name to text: the values shown in the form, or the error per field.
using Felder = std::map<std::string, std::string>;

// The corner choices in the order the list shows them (value, shown text).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ECKEN_TEXT = {{
    {"oben-links", "Oben links"},
    {"oben-rechts", "Oben rechts"},
    {"unten-links", "Unten links"},
    {"unten-rechts", "Unten rechts"},
}};

// The stylesheet, one line, fixed at build time; colours only as tokens in :root.
extern const std::string_view CSS;

// "default-src 'none'; style-src 'sha256-…'; …" with the hash of CSS.
std::string csp();

// Fit for element text and quoted attribute values; absent gives "".
std::string esc(std::string_view s);
inline std::string esc(const std::string& s) { return esc(std::string_view(s)); }
inline std::string esc(const char* s) { return esc(std::string_view(s)); }
std::string esc(const std::optional<std::string>& s);

// The complete page. art: "keine", "fehler" or "erfolg"; sperre_s: seconds
// left of the PIN lock.
std::string seite(const Felder& werte, const std::optional<std::string>& meldung = std::nullopt,
                  std::string_view art = "keine",
                  const std::optional<Felder>& feldfehler = std::nullopt, bool pin_gesetzt = true,
                  int sperre_s = 0);

}  // namespace tarnello::einstellungen
