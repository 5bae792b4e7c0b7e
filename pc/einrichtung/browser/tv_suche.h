#pragma once
// The TV device search of the setup server: a TCP scan of the ADB port in
// this PC's own /24 networks, plus the group members the passive listener
// hears. The scan only opens and closes connections: nothing is sent, nobody
// logs in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/stopp.h"
#include "core/gruppe/lauscher.h"
#include "einrichtung/browser/bekannte_geraete.h"
#include "einrichtung/browser/ereignisstrom.h"

namespace tarnello {

inline constexpr int SCAN_PORT = 5555;
inline constexpr int SCAN_PARALLEL = 64;
inline constexpr double SCAN_TIMEOUT_S = 0.4;
inline constexpr double LAUSCH_S = 6;
// A device's model as the page shows it, at most this many characters.
inline constexpr std::size_t MODELL_MAX_ZEICHEN = 40;

using MeldeFund = std::function<void(const std::string& ip)>;
using LokaleIps = std::function<std::vector<std::string>()>;
using AdbScan = std::function<void(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund,
                                   const Stoppsignal& halt)>;
using LauscherQuelle = std::function<std::shared_ptr<Lauscher>()>;

// Opens and closes a TCP connection to every host of the /24 network of each
// local address (last octet 1..254, ascending; the local addresses
// themselves and repeats left out), `parallel` at a time, each attempt given
// `timeout_s`. Reports every address whose port accepted; a failed attempt is
// ignored. Once `halt` is set the remaining targets are skipped.
void tcp_scan(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund, const Stoppsignal& halt,
              int port = SCAN_PORT, int parallel = SCAN_PARALLEL, double timeout_s = SCAN_TIMEOUT_S);

// This PC's IPv4 addresses that are not globally reachable (10/8,
// 172.16/12, 192.168/16 and the other special-purpose blocks; not the shared
// space 100.64/10), from `lokale_ips` (default: ipv4::lokale, which already
// leaves out loopback, link-local and 0.x).
std::vector<std::string> eigene_netze(const LokaleIps& lokale_ips = {});

// What the search works with; every field given.
struct TvSuche {
  AdbScan adb_scan;                      // tcp_scan in the program
  LokaleIps lokale_ips;                  // eigene_netze in the program
  std::function<double()> uhr;           // monotonic seconds
  std::function<void(double)> schlafe;   // empty: waits on the stream's halt
  double lausch_s = LAUSCH_S;  // the search listens to the group this long after its start
};

// What a device calls itself (its ro.product.manufacturer and
// ro.product.model), as a text for the page: invalid UTF-8, control and
// format characters dropped, blanks folded, the maker not said twice, cut to
// MODELL_MAX_ZEICHEN. Absent when nothing is left.
std::optional<std::string> geraete_modell(std::string_view hersteller, std::string_view modell);

// POST /api/geraete/suche: `fund` per device with an open ADB port (with the
// model it told at its setup, `modell`, or null), `warnung`
// when the scan broke off, then (with a listener) `tarnello` per group member
// heard and not gone, once lausch_s have passed since the start. `ende` is
// the program's halt.
void geraete_suche(const TvSuche& suche, const BekannteGeraete& bekannte_geraete, const Stoppsignal& ende,
                   const LauscherQuelle& lauscher, const Emit& emit, Stoppsignal& halt);

namespace detail {
// The scan's targets in order (see tcp_scan).
std::vector<std::string> scan_ziele(const std::vector<std::string>& lokale_ips);
// Whether an IPv4 text lies in a block that is not globally reachable
// (100.64/10 excepted).
bool nicht_global(std::string_view ip);
}  // namespace detail

}  // namespace tarnello
