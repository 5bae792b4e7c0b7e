#include "einrichtung/browser/ipv4_feld.h"

#include <string>

#include "core/basis/ipv4.h"

namespace tarnello {

bool ist_ipv4(const nlohmann::json& wert) {
  return wert.is_string() && ipv4::gueltig(wert.get_ref<const std::string&>());
}

}  // namespace tarnello
