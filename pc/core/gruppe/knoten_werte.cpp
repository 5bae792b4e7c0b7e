// The node's plain records: its timing, a camera's password and access
// record, the motion state and the roles.
#include <ostream>
#include <string>

#include "core/basis/krypto.h"
#include "core/gruppe/knoten.h"

namespace tarnello {

Takt::Takt(const Werte& w) : w_(w) {
  // Written as "not smaller" so that NaN is refused too.
  if (!(w.abruf_s < w.stille_s))
    throw TaktFehler(
        "abruf_s muss kleiner als stille_s sein (sonst gilt der Abrufer waehrend des Abrufs als weg)");
  if (!(w.hallo_s < w.stille_s))
    throw TaktFehler(
        "hallo_s muss kleiner als stille_s sein (sonst gilt jeder Partner zwischen zwei Hallos als weg)");
}

Passwort& Passwort::operator=(const Passwort& o) {
  if (this != &o) {
    vergiss(wert_);
    wert_ = o.wert_;
  }
  return *this;
}
// A moved-from string may keep its characters in its inline buffer: copy and wipe instead.
Passwort::Passwort(Passwort&& o) noexcept : wert_(o.wert_) { vergiss(o.wert_); }
Passwort& Passwort::operator=(Passwort&& o) noexcept {
  if (this != &o) {
    vergiss(wert_);
    wert_ = o.wert_;
    vergiss(o.wert_);
  }
  return *this;
}
Passwort::~Passwort() { vergiss(wert_); }

void PrintTo(const Passwort&, std::ostream* os) { *os << "***"; }

std::string KameraZugang::beschreibung() const {
  std::string s = id + " (" + benutzer + "@" + ip + ":" + std::to_string(port) + pfad + ", Passwort ";
  s += passwort.leer() ? "leer" : "***";
  if (ohne_ereignisse) s += ", nur Stream";
  return s + ")";
}
void PrintTo(const KameraZugang& k, std::ostream* os) { *os << k.beschreibung(); }

bool gleiche_lage(const Lage& a, const Lage& b) {
  return a.bewegung == b.bewegung && a.anlass == b.anlass && a.quelle == b.quelle;
}

std::string_view rollen_text(Rolle r) {
  switch (r) {
    case Rolle::liest: return "liest";
    case Rolle::fragt: return "fragt";
    case Rolle::aus: break;
  }
  return "aus";
}

}  // namespace tarnello
