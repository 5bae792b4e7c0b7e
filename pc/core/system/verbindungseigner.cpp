#include "core/system/verbindungseigner.h"

#include <charconv>
#include <sstream>
#include <string>

namespace tarnello::sys::detail {

std::optional<unsigned> tcp_eigentuemer(std::string_view text, std::string_view lokal, std::string_view fern) {
  // Lines: "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...".
  std::size_t anfang = 0;
  while (anfang < text.size()) {
    std::size_t ende = text.find('\n', anfang);
    if (ende == std::string_view::npos) ende = text.size();
    std::istringstream zeile{std::string(text.substr(anfang, ende - anfang))};
    anfang = ende + 1;
    std::string sl, l, f, st, txrx, trwhen, retr, uid;
    if (!(zeile >> sl >> l >> f >> st >> txrx >> trwhen >> retr >> uid)) continue;
    if (l != lokal || f != fern) continue;
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // Ten digits may still lie past the range: such a line is no owner.
    unsigned wert = 0;
    const auto [ptr, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), wert);
    if (ec != std::errc() || ptr != uid.data() + uid.size()) return std::nullopt;
    return wert;
  }
  return std::nullopt;
}

}  // namespace tarnello::sys::detail
