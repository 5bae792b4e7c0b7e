#include "einrichtung/browser/ipv4.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnello {
namespace {

using json = nlohmann::json;

bool ist_zahlfeld(std::string_view t) {
  if (t.empty() || t.size() > 3) return false;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (t.size() > 1 && t[0] == '0') return false;
  return std::stoi(std::string(t)) <= 255;
}

bool ipv4_text(std::string_view wert) {
  int teile = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t punkt = wert.find('.', pos);
    const std::string_view teil = wert.substr(pos, punkt == std::string_view::npos ? punkt : punkt - pos);
    if (!ist_zahlfeld(teil)) return false;
    ++teile;
    if (punkt == std::string_view::npos) break;
    pos = punkt + 1;
  }
  return teile == 4;
}

}  // namespace

bool ist_ipv4(const json& wert) { return wert.is_string() && ipv4_text(wert.get_ref<const std::string&>()); }

}  // namespace tarnello
