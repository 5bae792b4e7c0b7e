#pragma once
// The setup program's local server: the HTTP frame bound to 127.0.0.1 with
// the per-run token, the request rules of api_regeln.h applied in their
// order (Host, work scope, token and Origin, body, route), the static files
// of the browser interface, and the end after a period without use.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/basis/http_server.h"
#include "einrichtung/browser/api_regeln.h"
#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/browser/ereignisstrom.h"
#include "einrichtung/browser/gruppenansicht.h"
#include "einrichtung/browser/kamerapruefung.h"
#include "einrichtung/browser/leerlauf.h"

namespace tarnello {

inline constexpr unsigned MAX_VERBINDUNGEN = 32;
inline constexpr unsigned LESE_TIMEOUT_S = 10;
inline constexpr double LEERLAUF_PRUEF_S = 5;

// 24 random bytes as URL-safe Base64 without padding (32 characters).
std::string neues_token();

class EinrichtungsServer {
 public:
  struct Optionen {
    int port = 0;                        // 0: a random free port
    std::optional<std::string> token;    // absent: a new one
    std::filesystem::path web;           // the static folder
    unsigned max_verbindungen = MAX_VERBINDUNGEN;
    std::shared_ptr<LeerlaufWaechter> leerlauf;  // absent: never ends by itself
    double herzschlag_s = HERZSCHLAG_S;          // silence before a keep-alive comment
    // The application's parts and the group listener, from server_optionen (zusammenbau.h).
    Einrichtung::Teile teile;
    LauscherFabrik lauscher_fabrik;
    LauscherFabrik horcher_fabrik;  // the keyless listener before there is a key
    // Called once, on the first request that carries the valid token: the
    // page has loaded. On the connection's thread, before it is answered.
    std::function<void()> angemeldet;
  };

  // Binds 127.0.0.1 and serves from here on. http::ServerFehler when the
  // port cannot be bound.
  explicit EinrichtungsServer(Optionen o);
  ~EinrichtungsServer();
  EinrichtungsServer(const EinrichtungsServer&) = delete;
  EinrichtungsServer& operator=(const EinrichtungsServer&) = delete;

  int port() const;
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:{port}/#t={token}": the token only in the fragment,
  // which the browser never sends.
  std::string url() const;
  Einrichtung& einrichtung() { return *einrichtung_; }
  KameraPruefung& kameras() { return *kameras_; }
  LeerlaufWaechter& leerlauf() { return *leerlauf_; }

  // One idle check: true (and the server stopped) when it is due.
  bool pruefe_leerlauf();
  bool leerlauf_beendet() const { return leerlauf_beendet_.load(); }
  // Stops the application object, then the HTTP server. Idempotent.
  void stoppe();

  // The request handler, reachable for tests without a socket.
  http::Schritt behandle(const http::Anfrage& a);

 private:
  http::Schritt api(const http::Anfrage& a, std::shared_ptr<LeerlaufWaechter::Arbeit> arbeit);
  http::Schritt statisch(const http::Anfrage& a);
  // An event stream whose work runs on a thread "setup-sse" of its own.
  http::Strom strom(StromArbeit arbeit, std::shared_ptr<LeerlaufWaechter::Arbeit> scope);

  std::string token_;
  std::filesystem::path web_;
  std::shared_ptr<LeerlaufWaechter> leerlauf_;
  double herzschlag_s_;
  std::unique_ptr<Einrichtung> einrichtung_;
  std::unique_ptr<GruppenAnsicht> gruppen_;
  std::unique_ptr<KameraPruefung> kameras_;
  std::atomic<int> port_{0};
  std::atomic<bool> leerlauf_beendet_{false};
  std::function<void()> angemeldet_;
  std::atomic<bool> angemeldet_gemeldet_{false};
  std::unique_ptr<http::Server> server_;
};

// A JSON answer with the fixed headers.
Antwort json_antwort(int status, const std::string& text);
// A file of the static folder with its type and the fixed headers; absent
// when it is missing, outside the folder or not a regular file.
std::optional<Antwort> statische_antwort(std::string_view ziel, const std::filesystem::path& web);

}  // namespace tarnello
