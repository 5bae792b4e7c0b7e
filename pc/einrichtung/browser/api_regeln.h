#pragma once
// The setup server's request rules that need no socket: the Host, token and
// Origin checks, the body length and JSON rules, the routes with their path
// parameters, the static file lookup and the fixed answer headers. The server frame applies them in the order the API
// requires: Host, then token, then Origin, then body, then route.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "einrichtung/browser/api_fehler.h"
#include "einrichtung/browser/schwaerzung.h"

namespace tarnello {

inline constexpr std::size_t MAX_KOERPER = 65536;
inline constexpr std::string_view SERVER_NAME = "TarnelloSetup";
inline constexpr std::string_view TOKEN_KOPF = "X-Tarnello-Token";

using Kopfzeilen = std::vector<std::pair<std::string, std::string>>;

// "127.0.0.1:{port}" or "localhost:{port}" exactly.
bool host_gueltig(const std::optional<std::string>& host, int port);

// The token in constant time, then the Origin (absent or empty is fine).
std::optional<FehlerAntwort> pruefe_zugriff(const std::optional<std::string>& token_kopf,
                                            const std::optional<std::string>& herkunft,
                                            std::string_view token, int port);

// Every Content-Length line of the request (none, or an empty value: length
// 0), each value by the frame's rule (http::laengenwert): a repeated
// identical value is one; a sign, not a whole number or two different
// values: 400; negative or over MAX_KOERPER: 413. A Transfer-Encoding is the
// caller's to refuse (400).
std::variant<std::size_t, FehlerAntwort> koerper_laenge(const std::vector<std::string>& werte);
// The body as a JSON object; an empty body is an empty object.
std::variant<nlohmann::json, FehlerAntwort> koerper_json(std::string_view koerper);

enum class Ziel {
  zustand,
  gruppe,
  gruppe_ereignisse,
  standbild,
  lebenszeichen,
  kameras_suche,
  kamera_pruefe,
  kamera_stream,
  geraete_suche,
  geraet_installieren,
  pc,
  geraet_aktualisieren,
  overlayrecht,
  geraete_ergebnisse,
  pc_test,
};

struct Route {
  Ziel ziel;
  std::string parameter;  // {id} or {ip} where the route has one
};

// The route of an API request (path up to the first '?'); absent: no route.
std::optional<Route> finde_route(std::string_view methode, std::string_view ziel);

// The file a static path names below `ordner` (symbolic links and ".."
// resolved, as sent, no percent-decoding); absent for anything else.
std::optional<std::filesystem::path> statische_datei(std::string_view ziel, const std::filesystem::path& ordner);
// The Content-Type of a static file, by its suffix.
std::string inhaltstyp(const std::filesystem::path& datei);

// The headers every answer carries after Server and Date, in their order.
// No length for event streams.
Kopfzeilen feste_kopfzeilen(std::string_view typ, std::optional<std::size_t> laenge);

// A JSON answer's text: UTF-8, non-ASCII kept.
std::string json_text(const nlohmann::ordered_json& j);
// {"fehler": <redacted message>, extra fields...}
std::string fehler_text(const FehlerAntwort& f, const Schwaerzung& s);

}  // namespace tarnello
