#include "core/gruppe/wahl.h"

namespace tarnello {

std::optional<std::string> abrufer(const std::vector<Partner>& partner, std::string_view kamera,
                                   double jetzt, double stille_s) {
  const Partner* bester = nullptr;
  const std::string k(kamera);
  for (const auto& p : partner) {
    // Written as "not older than" so that a NaN time never qualifies.
    if (!p.wach || !p.erreicht.count(k) || !(jetzt - p.zuletzt <= stille_s)) continue;
    if (!bester || p.rang < bester->rang || (p.rang == bester->rang && p.id < bester->id))
      bester = &p;
  }
  if (!bester) return std::nullopt;
  return bester->id;
}

}  // namespace tarnello
