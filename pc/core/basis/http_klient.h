#pragma once
// A small HTTP client over libcurl for talking to devices in the home network:
// SOAP posts, short GETs and picture fetches with HTTP Digest login.
// Only http and https, no redirects, no proxy, bounded time and size. Error
// texts name the kind of failure only: never the address (it may carry a
// user name) and never the password.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/basis/fehler.h"

namespace tarnello {

TARNELLO_FEHLERART(HttpFehler, Fehler);
// The peer could not be reached (name, refused, unreachable, reset).
TARNELLO_FEHLERART(HttpVerbindungsFehler, HttpFehler);
// Connecting or the whole exchange took longer than allowed.
TARNELLO_FEHLERART(HttpZeitFehler, HttpFehler);
// The answer's body or head exceeded the cap.
TARNELLO_FEHLERART(HttpZuGross, HttpFehler);

inline constexpr std::size_t HTTP_INHALT_MAX = 4 * 1024 * 1024;

struct HttpAnfrage {
  std::string methode = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> kopf;  // extra header lines
  std::string inhalt;                                      // body of a POST
  double verbindung_s = 5;  // connect time-out
  double gesamt_s = 15;     // time-out of the whole exchange
  std::size_t inhalt_max = HTTP_INHALT_MAX;
  // A body beyond inhalt_max is cut there and the answer stands (a device's
  // status text), instead of failing with HttpZuGross (a picture).
  bool abschneiden = false;
  // HTTP Digest login (no other scheme is ever offered to the server).
  std::optional<std::string> benutzer;
  std::optional<std::string> passwort;
};

struct HttpAntwort {
  long status = 0;
  // Header lines of the final answer, names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> kopf;
  std::string inhalt;

  // The first header value of that name (any letter case), or absent.
  std::optional<std::string> kopfwert(std::string_view name) const;
};

using HttpSender = std::function<HttpAntwort(const HttpAnfrage&)>;

// Initialises libcurl once per process; called by http_sende itself, and
// early by the programs before they start threads.
void http_vorbereiten();

// Sends the request and returns any answer the server gave, whatever its
// status; throws one of the kinds above when there is none.
HttpAntwort http_sende(const HttpAnfrage& anfrage);

}  // namespace tarnello
