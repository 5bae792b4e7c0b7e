#pragma once
// Query parameters of a camera address that carry credentials
// (rtsp://cam/stream?user=admin&password=x). Such a query must never reach a
// command line or a log line as it stands: the RTSP relay keeps these
// parameters for the camera alone, the setup tools warn about them. One list
// and one rule for every program.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello::zugangsparameter {

// Compared trimmed and in lower case.
inline constexpr std::array<std::string_view, 14> NAMEN = {
    "pw",     "key",   "pwd",    "usr",    "auth",     "pass",     "user",
    "token",  "apikey", "passwd", "secret", "password", "passwort", "username"};

// True for a credential-like parameter name. The name is also compared
// percent-decoded: a camera reads "pass%77ord" as "password".
bool ist_name(std::string_view name);

// True when any parameter of the query (the text after '?', without a
// fragment) has such a name, blank values and names without '=' included.
bool in_query(std::string_view query);
// The same for a whole address: its query is the text after the first '?'
// before the fragment ('#').
bool in_adresse(std::string_view adresse);

// The query cut in two, each part keeping its parameters' order and exact
// bytes: `offen` without the credential-like parameters, `geheim` with only
// them, each joined by '&'. Empty parameters ("a&&b") are dropped.
struct Getrennt {
  std::string offen;
  std::string geheim;
};
Getrennt trenne(std::string_view query);

// The values of the credential-like parameters as written, for redaction.
std::vector<std::string> werte(std::string_view query);

}  // namespace tarnello::zugangsparameter
