#pragma once
// TV devices for the setup server: the search (a TCP scan of the ADB port in
// this PC's own /24 networks, plus the group members the passive listener
// hears), and the installation, update and overlay right repair of the TV
// app on a device. An installation runs the stick setup as the work of an
// event stream, reports each step, and remembers the device in geraete.json.
//
// The scan only opens and closes connections: nothing is sent, nobody logs in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/basis/stopp.h"
#include "core/gruppe/lauscher.h"
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/browser/gruppenansicht.h"

namespace tarnello {

inline constexpr int SCAN_PORT = 5555;
inline constexpr int SCAN_PARALLEL = 64;
inline constexpr double SCAN_TIMEOUT_S = 0.4;
inline constexpr double STATUS_NAME_TIMEOUT_S = 3;
inline constexpr double REPARATUR_FRIST_S = 15;

// Opens and closes a TCP connection to every host of the /24 network of each
// local address (last octet 1..254, ascending; the local addresses
// themselves and repeats left out), `parallel` at a time, each attempt given
// `timeout_s`. Reports every address whose port accepted; a failed attempt is
// ignored. Once `halt` is set the remaining targets are skipped.
void tcp_scan(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund, const Stoppsignal& halt,
              int port = SCAN_PORT, int parallel = SCAN_PARALLEL, double timeout_s = SCAN_TIMEOUT_S);

// This PC's IPv4 addresses that are not globally reachable (10/8,
// 172.16/12, 192.168/16 and the other special-purpose blocks; not the shared
// space 100.64/10), from `lokale_ips` (default: lokale_ipv4, which already
// leaves out loopback, link-local and 0.x).
std::vector<std::string> eigene_netze(const LokaleIps& lokale_ips = {});

// The default ADB object for a device: our protocol client, with the adb
// program as fallback when the default adb program exists.
std::shared_ptr<AdbZugang> standard_adb_fabrik(const std::string& ip);

using LauscherQuelle = std::function<std::shared_ptr<Lauscher>()>;
// The stream's work: emits events until done.
using StromArbeit = std::function<void(const Emit& emit, Stoppsignal& halt)>;

// POST /api/geraete/suche: `fund` per device with an open ADB port, `warnung`
// when the scan broke off, then (with a listener) `tarnello` per group member
// heard and not gone, once lausch_s have passed since the start.
void geraete_suche(Einrichtung& e, const LauscherQuelle& lauscher, const Emit& emit, Stoppsignal& halt);

// POST /api/geraet/installieren: checks the body (FehlerAntwort before any
// stream starts) and returns the installation work.
StromArbeit geraet_installieren(Einrichtung& e, const nlohmann::json& koerper);
// POST /api/geraet/{ip}/aktualisieren: the whole setup again with the
// device's own name, the known rank and, when it had one, its PIN kept.
StromArbeit geraet_aktualisieren(Einrichtung& e, const std::string& ip, const nlohmann::json& koerper);
// POST /api/geraet/{ip}/overlayrecht: {"ok": true}; FehlerAntwort 400/502.
nlohmann::ordered_json overlayrecht(Einrichtung& e, const std::string& ip);

namespace detail {
// The scan's targets in order (see tcp_scan).
std::vector<std::string> scan_ziele(const std::vector<std::string>& lokale_ips);
// Whether an IPv4 text lies in a block that is not globally reachable
// (100.64/10 excepted).
bool nicht_global(std::string_view ip);
// The device name in a status text: a PC line "Geraet: {id} ({name}), Rang
// {n}" first, then a "Name: {name}" line; the first that passes the name rule.
std::optional<std::string> name_aus_status(std::string_view text);
}  // namespace detail

}  // namespace tarnello
