/*
 * Builds the shell command lines for the TV app and reads the text that comes back. The functions
 * keep no state between calls and report unrecognised text through their return value. Replies are
 * searched as plain text: the broadcast answer by its markers, the status page line by line. A
 * device name is taken from a PC line first and from a "Name:" line otherwise, and is returned
 * only after passing name_gueltig.
 */
#include "einrichtung/werkzeuge/tv_app.h"

#include <algorithm>
#include <cctype>

#include "core/konfig/geraeteregeln.h"

namespace tarnello {
namespace {

std::string klein(std::string_view s) {
  std::string r(s);
  // std::tolower is undefined for negative values, which bytes of UTF-8 text can be where char is
  // signed, hence the cast to unsigned char.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool ziffer(char c) { return c >= '0' && c <= '9'; }

std::string_view trimme(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool leerzeichen(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view ohne_leerraum(std::string_view s) {
  while (!s.empty() && leerzeichen(s.front())) s.remove_prefix(1);
  while (!s.empty() && leerzeichen(s.back())) s.remove_suffix(1);
  return s;
}

// "Geraet: {id} ({name}), Rang {n}": the name, or absent when the line is not of that form.
std::optional<std::string_view> pc_name(std::string_view zeile) {
  constexpr std::string_view ANFANG = "Geraet: ", RANG = "), Rang ";
  if (zeile.substr(0, ANFANG.size()) != ANFANG) return std::nullopt;
  std::string_view rest = zeile.substr(ANFANG.size());
  std::size_t id = 0;
  while (id < rest.size() && !leerzeichen(rest[id])) ++id;
  // An empty id is refused. For "a1 (TV), Rang 3" id stops at 2, and the two characters there must
  // be " (".
  if (id == 0 || rest.substr(id, 2) != " (") return std::nullopt;
  rest.remove_prefix(id + 2);
  // The name runs up to the last "), Rang " that a number and blanks alone follow.
  for (std::size_t p = rest.rfind(RANG); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : rest.rfind(RANG, p - 1)) {
    // Searching from the right lets a name contain the marker itself: "TV), Rang 2 (x), Rang 3"
    // gives "TV), Rang 2 (x".
    std::string_view hinten = rest.substr(p + RANG.size());
    std::size_t ziffern = 0;
    while (ziffern < hinten.size() && hinten[ziffern] >= '0' && hinten[ziffern] <= '9') ++ziffern;
    if (ziffern == 0) continue;
    if (std::all_of(hinten.begin() + static_cast<std::ptrdiff_t>(ziffern), hinten.end(), leerzeichen))
      return rest.substr(0, p);
  }
  return std::nullopt;
}

}  // namespace

std::string erlaubnis_befehl() { return "appops set " + std::string(PAKET) + " SYSTEM_ALERT_WINDOW allow"; }

std::string koppel_befehl(std::string_view code) {
  return "am broadcast -n " + std::string(KOPPEL_EMPFAENGER) + " -a " + std::string(KOPPEL_AKTION) + " -f " +
         std::string(KOPPEL_FLAGGE) + " --es code " + std::string(code);
}

Broadcast broadcast_ergebnis(std::string_view ausgabe) {
  const std::string text = klein(ausgabe);
  if (text.find("broadcast completed") == std::string::npos) return Broadcast::nicht_abgeschlossen;
  // The first "result=" that a whole number follows; "result=" without one
  // (or a later one) does not count as the app's answer.
  constexpr std::string_view MARKE = "result=";
  for (std::size_t pos = text.find(MARKE); pos != std::string::npos; pos = text.find(MARKE, pos + 1)) {
    std::size_t i = pos + MARKE.size();
    const bool minus = i < text.size() && text[i] == '-';
    // The sign is skipped so that "result=-1" counts as the answer and ends in abgelehnt, instead
    // of the search moving on to a later "result=".
    if (minus) ++i;
    if (i >= text.size() || !ziffer(text[i])) continue;
    // Its value must be 1 (digit runs of any length, leading zeros allowed).
    std::size_t ende = i;
    while (ende < text.size() && ziffer(text[ende])) ++ende;
    // Compared as text, so a long digit run cannot overflow: "001" shrinks to "1" and is accepted,
    // "10" is not.
    std::string_view zahl(text.data() + i, ende - i);
    while (zahl.size() > 1 && zahl.front() == '0') zahl.remove_prefix(1);
    return !minus && zahl == "1" ? Broadcast::angenommen : Broadcast::abgelehnt;
  }
  return Broadcast::abgelehnt;
}

bool meldet_gekoppelt(std::string_view status_text) {
  return klein(status_text).find("gekoppelt: ja") != std::string::npos;
}

std::optional<std::string> status_name(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view zeile = trimme(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (zeile.substr(0, 5) == "Name:") {
      std::string_view name = trimme(zeile.substr(5));
      // An empty "Name:" line does not end the search; a later one may still supply the name.
      if (!name.empty()) return std::string(name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> name_aus_status(std::string_view text) {
  std::optional<std::string_view> pc;
  // Stops at the first line of PC form. If its name fails the rule, later PC lines are not tried
  // and the "Name:" line decides.
  for (std::string_view rest = text; !rest.empty() && !pc;) {
    const std::size_t nl = rest.find('\n');
    pc = pc_name(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (pc) {
    const std::string_view name = ohne_leerraum(*pc);
    if (name_gueltig(name)) return std::string(name);
  }
  if (auto name = status_name(text)) {
    // n points into name, which lives until the end of this if, so the result is copied out.
    const std::string_view n = ohne_leerraum(*name);
    if (name_gueltig(n)) return std::string(n);
  }
  return std::nullopt;
}


}  // namespace tarnello
