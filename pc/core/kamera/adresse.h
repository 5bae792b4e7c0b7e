#pragma once
// The parts of a camera address (scheme://user-info@host:port/path?query),
// read without any login or lookup: the RTSP relay and the setup server's
// stream-only cameras split addresses by the same rule.
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

// The parts of an RTSP address (scheme://user-info@host:port/path?query#fragment).
struct RtspAdresse {
  std::string schema;                  // lower case
  std::optional<std::string> zugang;   // user-info as written, absent without '@'
  std::string benutzer_roh;            // as written (percent-encoded)
  std::optional<std::string> passwort_roh;
  std::string host;                    // lower case, IPv6 without brackets
  std::string host_port;               // after the last '@', as written
  std::optional<int> port;             // absent when the address names none
  std::string pfad;                    // as written, may be empty
  std::string query;
};

// Absent when the address cannot be read (bad brackets, bad port).
std::optional<RtspAdresse> zerlege_adresse(std::string_view adresse);
// Percent-decoding to UTF-8 (undecodable bytes replaced).
std::string prozent_dekodiert(std::string_view s);

}  // namespace tarnello
