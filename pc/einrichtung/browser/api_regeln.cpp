/*
 * Decides, without doing any input or output on the connection, what a request to the setup server
 * may do and how its answer is framed. The access rules look at host, token and origin, the body
 * rules at length and JSON, and finde_route maps method and path to a Route with its parameter
 * already checked for form. Refusals come back as FehlerAntwort values, which fehler_text turns
 * into the JSON body. Static files are resolved on disk by statische_datei, with inhaltstyp and
 * feste_kopfzeilen supplying their headers.
 */
#include "einrichtung/browser/api_regeln.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/basis/http_server.h"
#include "core/basis/json_text.h"
#include "core/konfig/geraeteregeln.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

FehlerAntwort fehler(int status, std::string meldung) { return FehlerAntwort{status, std::move(meldung), {}}; }

bool ist_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Four groups of one to three digits; whether it is a real address is the
// operation's check.
bool ist_ip_muster(std::string_view s) {
  int gruppen = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 4) ++i, ++n;
    // The scan takes at most four digits, so 1234 gives n = 4 and is refused. n = 0 catches an
    // empty group, as in 1..2 or after a trailing dot.
    if (n < 1 || n > 3) return false;
    ++gruppen;
    if (i == s.size()) break;
    if (s[i] != '.' || gruppen == 4) return false;
    ++i;
  }
  return gruppen == 4;
}

// "/api/geraet/{ip}/aktualisieren" and the like: the parameter between a
// fixed head and a fixed tail.
std::optional<std::string> zwischen(std::string_view pfad, std::string_view kopf, std::string_view schwanz) {
  // Head and tail must not overlap and the parameter must not be empty.
  // "/api/geraet/aktualisieren" has 25 characters, fewer than the 12 + 14 of its two parts, which
  // would otherwise share a slash.
  if (pfad.size() <= kopf.size() + schwanz.size()) return std::nullopt;
  if (pfad.substr(0, kopf.size()) != kopf || pfad.substr(pfad.size() - schwanz.size()) != schwanz)
    return std::nullopt;
  return std::string(pfad.substr(kopf.size(), pfad.size() - kopf.size() - schwanz.size()));
}

// Compares whole path components, so /a/web2 does not count as inside /a/web, as it would with a
// string prefix. Nothing is resolved here: both paths must already be canonical. The folder itself
// is not inside itself.
bool liegt_in(const fs::path& datei, const fs::path& ordner) {
  auto d = datei.begin();
  for (auto o = ordner.begin(); o != ordner.end(); ++o, ++d) {
    if (o->empty()) continue;
    if (d == datei.end() || *d != *o) return false;
  }
  return d != datei.end();
}

}  // namespace

bool host_gueltig(const std::optional<std::string>& host, int port) {
  if (!host) return false;
  const std::string p = std::string(":").append(std::to_string(port));
  return *host == "127.0.0.1" + p || *host == "localhost" + p;
}

std::optional<FehlerAntwort> pruefe_zugriff(const std::optional<std::string>& token_kopf,
                                            const std::optional<std::string>& herkunft,
                                            std::string_view token, int port) {
  if (!token_gleich(std::string_view(token_kopf.value_or("")), token))
    return fehler(403, "Token fehlt oder ist falsch.");
  // Browsers leave the origin out of many plain GET requests, so a missing one is accepted on the
  // strength of the token alone. One that is given must match exactly, scheme and port included.
  if (herkunft && !herkunft->empty()) {
    const std::string p = std::string(":").append(std::to_string(port));
    if (*herkunft != "http://127.0.0.1" + p && *herkunft != "http://localhost" + p)
      return fehler(403, "Fremde Herkunft.");
  }
  return std::nullopt;
}

std::variant<std::size_t, FehlerAntwort> koerper_laenge(const std::vector<std::string>& werte) {
  std::optional<std::size_t> laenge;
  for (const auto& roh : werte) {
    std::string_view w = roh;
    while (!w.empty() && (w.front() == ' ' || w.front() == '\t')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.remove_suffix(1);
    // A blank value counts as length 0.
    std::size_t n = 0;
    if (!w.empty()) {
      // Each value by the frame's own rule, so that what passes here is a
      // body the frame reads; a negative length is only worded as too large.
      const bool negativ = w.front() == '-';
      if (negativ) w.remove_prefix(1);
      const std::optional<std::uint64_t> wert = http::laengenwert(w, MAX_KOERPER);
      if (!wert) return fehler(400, "Ungültige Anfrage.");
      // A negative length never passes: -5 gives 413, -0 gives 400.
      if (negativ) return fehler(*wert > 0 ? 413 : 400, *wert > 0 ? "Anfrage zu groß." : "Ungültige Anfrage.");
      n = static_cast<std::size_t>(*wert);
    }
    // Repeated values must agree: 5 and 5 give 5, but 5 and 6, or a blank and 5, are refused
    // because the end of the body would be ambiguous.
    if (laenge && *laenge != n) return fehler(400, "Ungültige Anfrage.");
    laenge = n;
  }
  if (laenge && *laenge > MAX_KOERPER) return fehler(413, "Anfrage zu groß.");
  return laenge.value_or(0);
}

std::variant<json, FehlerAntwort> koerper_json(std::string_view koerper) {
  // An empty body stands for an object without fields, so a POST without parameters needs no body.
  if (koerper.empty()) return json::object();
  auto j = json_lies(koerper);
  if (!j) return fehler(400, "Ungültiges JSON.");
  if (!j->is_object()) return fehler(400, "JSON-Objekt erwartet.");
  return *j;
}

std::optional<Route> finde_route(std::string_view methode, std::string_view ziel) {
  // Without a '?' find gives npos and substr keeps the whole target.
  const std::string_view pfad = ziel.substr(0, ziel.find('?'));
  if (methode == "GET") {
    if (pfad == "/api/zustand") return Route{Ziel::zustand, {}};
    if (pfad == "/api/gruppe") return Route{Ziel::gruppe, {}};
    if (pfad == "/api/gruppe/ereignisse") return Route{Ziel::gruppe_ereignisse, {}};
    if (pfad == "/api/geraete/ergebnisse") return Route{Ziel::geraete_ergebnisse, {}};
    // The pattern check also keeps further path segments out: "/api/kamera/a/b/standbild" yields
    // "a/b", which ist_id refuses for its slash.
    if (auto id = zwischen(pfad, "/api/kamera/", "/standbild"); id && ist_id(*id))
      return Route{Ziel::standbild, *id};
    return std::nullopt;
  }
  if (methode != "POST") return std::nullopt;
  static const std::vector<std::pair<std::string_view, Ziel>> feste = {
      {"/api/lebenszeichen", Ziel::lebenszeichen},   {"/api/kameras/suche", Ziel::kameras_suche},
      {"/api/kamera/pruefe", Ziel::kamera_pruefe},   {"/api/kamera/stream", Ziel::kamera_stream},
      {"/api/geraete/suche", Ziel::geraete_suche},   {"/api/geraet/installieren", Ziel::geraet_installieren},
      {"/api/pc", Ziel::pc},                         {"/api/test", Ziel::pc_test},
  };
  for (const auto& [p, z] : feste)
    if (pfad == p) return Route{z, {}};
  if (auto ip = zwischen(pfad, "/api/geraet/", "/aktualisieren"); ip && ist_ip_muster(*ip))
    return Route{Ziel::geraet_aktualisieren, *ip};
  if (auto ip = zwischen(pfad, "/api/geraet/", "/overlayrecht"); ip && ist_ip_muster(*ip))
    return Route{Ziel::overlayrecht, *ip};
  return std::nullopt;
}

std::optional<fs::path> statische_datei(std::string_view ziel, const fs::path& ordner) {
  // npos is the largest value, so min picks whichever of the two marks comes first, or the whole
  // target if neither occurs. The leading slashes go next, because joining an absolute path to
  // wurzel would replace it.
  std::string_view pfad = ziel.substr(0, std::min(ziel.find('?'), ziel.find('#')));
  while (!pfad.empty() && pfad.front() == '/') pfad.remove_prefix(1);
  const std::string name = pfad.empty() ? "index.html" : std::string(pfad);
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. On
  // Windows a backslash separates folders and a colon can name a drive.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  std::error_code f;
  const fs::path wurzel = fs::canonical(ordner, f);
  if (f) return std::nullopt;
  // canonical resolves ".." and symbolic links and fails for a missing file. Only its result may
  // be compared with wurzel, since the joined name can still lead out of the folder.
  const fs::path datei = fs::canonical(wurzel / name, f);
  if (f || !liegt_in(datei, wurzel) || !fs::is_regular_file(datei, f)) return std::nullopt;
  return datei;
}

std::string inhaltstyp(const fs::path& datei) {
  static const std::map<std::string, std::string> typen = {
      {".html", "text/html"},        {".css", "text/css"},          {".txt", "text/plain"},
      {".js", "text/javascript"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},      {".gz", "application/gzip"},   {".bz2", "application/x-bzip2"},
      {".xz", "application/x-xz"},
  };
  // Only the last extension counts: "a.tar.gz" gives ".gz" and so application/gzip.
  std::string endung = datei.extension().string();
  std::transform(endung.begin(), endung.end(), endung.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = typen.find(endung);
  std::string typ = it == typen.end() ? "application/octet-stream" : it->second;
  if (typ.rfind("text/", 0) == 0 || typ == "application/json") typ += "; charset=utf-8";
  return typ;
}

Kopfzeilen feste_kopfzeilen(std::string_view typ, std::optional<std::size_t> laenge) {
  Kopfzeilen k = {{"Content-Type", std::string(typ)},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"}};
  // Where no length is known the header is left out, and the closing of the connection marks the
  // end of the body.
  if (laenge) k.emplace_back("Content-Length", std::to_string(*laenge));
  k.emplace_back("Connection", "close");
  return k;
}

// Invalid UTF-8 is replaced; the default handler would throw while an answer is being built.
std::string json_text(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string fehler_text(const FehlerAntwort& f, const Schwaerzung& s) {
  ojson j{{"fehler", s.sauber(f.meldung)}};
  // Errors from fehler() above carry a null extra, not an empty object. A "fehler" key among the
  // extra fields is skipped, so it cannot overwrite the message that went through sauber.
  if (f.extra.is_object())
    for (const auto& [k, v] : f.extra.items())
      if (k != "fehler") j[k] = v;
  return json_text(j);
}

}  // namespace tarnello
