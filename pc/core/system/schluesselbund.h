#pragma once
// The system's key ring, one entry at a time: the Secret Service here, the
// Credential Manager on Windows. An entry is found by the service it belongs
// to and its name, the same way other tools of the system (secret-tool) find
// it. Every call gives up after `frist_s` seconds, since a frozen key ring
// daemon would otherwise block the caller for far longer.
#include <optional>
#include <string>
#include <string_view>

namespace tarnello::sys {

// Why a key ring call failed, for the caller to word.
enum class SchluesselbundArt {
  abgebrochen,      // no answer within frist_s: the call was given up
  antwortet_nicht,  // the key ring itself reported a time-out
  gesperrt,         // locked, and not unlocked for us
  verweigert,       // access refused
  unerreichbar,     // no key ring service, or the way to it failed
  verschwunden,     // right after storing, the stored entry was not found again
  sonstig,
};

struct SchluesselbundFehler {
  SchluesselbundArt art = SchluesselbundArt::sonstig;
  // The system's own words, with the secret of the call cut out; may be empty.
  std::string meldung;
};

// Stores `wert` under `name`. Afterwards exactly one item of that name is
// left, so a lookup cannot find an old value: ours with the new value, or
// failing that any other program's item that holds it.
std::optional<SchluesselbundFehler> speichere_eintrag(std::string_view dienst, std::string_view name,
                                                      const std::string& wert, double frist_s);

struct GelesenerEintrag {
  // Absent: no such entry, or a failure. An entry behind a locked key ring is
  // the failure gesperrt, found without raising an unlock prompt.
  std::optional<std::string> wert;
  std::optional<SchluesselbundFehler> fehler;
};
GelesenerEintrag lies_eintrag(std::string_view dienst, std::string_view name, double frist_s);

// No such entry is no failure.
std::optional<SchluesselbundFehler> loesche_eintrag(std::string_view dienst, std::string_view name,
                                                    double frist_s);

// Where the key ring library's own messages go instead of stderr (warnings
// and worse with `warnung` set); the secret of a call running on the
// reporting thread is cut out. Without a target they are dropped.
using Bibliotheksmeldung = void (*)(bool warnung, std::string_view text);
void leite_bibliotheksmeldungen(Bibliotheksmeldung ziel);

}  // namespace tarnello::sys
