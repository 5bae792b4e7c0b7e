// Arbitrary text as up to eight received messages, one per line. Each line is
// read as JSON like an opened packet, checked by the message vocabulary and
// then processed by a node that has a camera with events and a stream-only
// one, in order: the ordering window, the partner table, the election and the
// mirroring see hostile input that a group member could send.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/basis/json_text.h"
#include "core/gruppe/knoten.h"
#include "core/gruppe/nachrichten.h"
#include "core/gruppe/transport.h"

using namespace tarnello;

namespace {

// The node's packets go nowhere.
class Stumm : public Transport {
 public:
  void sende(const Bytes&) override {}
  std::optional<Datagramm> empfange(double) override { return std::nullopt; }
  void merke(const std::string&) override {}
  void schliesse() override {}
};

bool ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void pruefe_invarianten(const nlohmann::json& m, const Nachricht& n) {
  if (n.id.empty() || !ascii(n.id)) __builtin_trap();
  if (m.at("id") != n.id) __builtin_trap();
  for (const auto& e : n.kameras)
    if (e.lage && e.lage->seit_s && !std::isfinite(*e.lage->seit_s)) __builtin_trap();
  if (n.typ == Typ::ereignis && n.lage.seit_s && !std::isfinite(*n.lage.seit_s)) __builtin_trap();
  auto a = anlass_fuer_anzeige(n.lage.anlass);
  if (a && std::find(ANLAESSE.begin(), ANLAESSE.end(), *a) == ANLAESSE.end()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  KnotenOptionen o;
  double mono = 100.0;
  o.uhr = [] { return 1700000000.0; };
  o.mono = [&mono] { return mono; };
  o.bei_lage = [](const std::string&, const Lage& l) {
    if (l.anlass && std::find(ANLAESSE.begin(), ANLAESSE.end(), *l.anlass) == ANLAESSE.end())
      __builtin_trap();
  };
  KameraZugang k1;
  k1.id = "k1";
  KameraZugang strom;
  strom.id = "strom";
  strom.ohne_ereignisse = true;
  Knoten knoten("ich", "Ich", 5, std::make_shared<Gruppe>(Bytes(32, 0x42)), std::make_shared<Stumm>(), {k1, strom},
                std::move(o));

  std::string_view rest(reinterpret_cast<const char*>(daten), n);
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    const std::size_t ende = rest.find('\n');
    const std::string_view zeile = rest.substr(0, ende);
    rest = ende == std::string_view::npos ? std::string_view{} : rest.substr(ende + 1);
    auto m = json_lies(zeile);
    if (!m) continue;
    if (auto gelesen = lies_nachricht(*m)) pruefe_invarianten(*m, *gelesen);
    detail::verarbeite(knoten, *m, mono);
    mono += 1.0;
    // The state the node keeps must still seal into a heartbeat.
    (void)knoten.abrufer_fuer("k1");
  }
  knoten.setze_wach(true);
  return 0;
}
