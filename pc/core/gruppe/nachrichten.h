#pragma once
// The group's message vocabulary ("hallo", "ereignis", "tschuess") and how a
// received message is checked before anything is done with it. The node and
// the passive listener read messages through this one module, so both take
// and drop exactly the same packets.
//
// The check has two stages:
//   1. lies_nachricht: the packet check. `id` a non-empty ASCII string, `t` an
//      integer, `typ` one of the three types with its checked fields. Only this
//      stage decides whether a packet is taken at all.
//   2. the camera entries of a `hallo`, entry by entry: an entry with a string
//      `rolle` counts (its role is recorded); its state is used only when it
//      passes the state check. Other entries are skipped one by one.
// Unknown fields are tolerated everywhere, so newer peers can add some.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnello {

// Known reasons of a motion state.
inline constexpr std::array<std::string_view, 5> ANLAESSE = {"person", "klingel", "bewegung",
                                                            "fahrzeug", "ausgeloest"};
// Reason of a state triggered on demand (stream-only cameras).
inline constexpr std::string_view ANLASS_AUSGELOEST = "ausgeloest";
// Ordering window per sender: a packet 1 to 5000 ms older than the last one
// taken from that sender is late; a larger step back is a new clock. The
// same value bounds how far back the own wall clock may step before the
// node's time stamps follow it.
inline constexpr long long REIHENFOLGE_FENSTER_MS = 5000;

// The state of one camera as a message reports it.
struct GemeldeteLage {
  bool bewegung = false;
  std::optional<std::string> anlass;  // as sent; see anlass_fuer_anzeige
  std::optional<double> seit_s;       // age in seconds on the sender's clock
};

// One counted camera entry of a `hallo`.
struct KameraEintrag {
  std::string kamera;
  std::string rolle;                  // any text; "aus", "liest", "fragt" are known
  std::optional<GemeldeteLage> lage;  // absent when the state fields fail the state check
};

enum class Typ { hallo, ereignis, tschuess };

// A message that passed the packet check, with its checked fields read out.
struct Nachricht {
  Typ typ = Typ::tschuess;
  std::string id;
  long long t = 0;

  // hallo
  long long rang = 0;
  bool wach = false;
  std::set<std::string> erreicht;
  std::vector<KameraEintrag> kameras;  // only the counted entries
  // Not checked: copied where they are strings, absent otherwise.
  std::optional<std::string> name, plattform, version;

  // ereignis
  std::string kamera;
  GemeldeteLage lage;
};

// Stage 1 and 2 together: absent when the packet check fails; otherwise the
// message with the counted camera entries of a `hallo`. Never throws.
// Integers (`t`, `rang`) must fit 64 signed bits: nothing larger can be a
// time stamp that passed the freshness check, and a rank must be comparable.
std::optional<Nachricht> lies_nachricht(const nlohmann::json& m);

// The state check of one camera entry or `ereignis`: `bewegung` a bool,
// `anlass` present and null or a string, `seit_s` present and null or a number.
std::optional<GemeldeteLage> lies_lage(const nlohmann::json& eintrag);

// Stage 2 alone, over the `kameras` object of a `hallo` (anything else gives
// no entries).
std::vector<KameraEintrag> kamera_eintraege(const nlohmann::json& kameras);

// A number where the vocabulary says "number": integer or real, not a
// boolean, finite.
bool ist_zahl(const nlohmann::json& j);

// The reason to show: absent stays absent, a known reason stays, any other
// text (a reason of a newer version) is shown as "bewegung".
std::optional<std::string> anlass_fuer_anzeige(const std::optional<std::string>& anlass);

// Text from a peer made safe for a log line: printable ASCII stays, every
// other byte becomes \xNN, and it is cut after `max` bytes.
std::string fuer_log(std::string_view text, std::size_t max = 64);

}  // namespace tarnello
