#pragma once
// The desktop client's device web server on the status port: the plain-text
// status page, the settings page and the show-stream webhook. The endpoints'
// logic lives in core (WebEinstellungen, Webhook); this is the HTTP side:
// routing, the length rules, bodies with their deadline, writing answers.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web/einstellungen.h"
#include "core/basis/http_server.h"
#include "core/web/webhook.h"

namespace tarnello {

inline constexpr double STATUS_LESE_TIMEOUT_S = 10.0;
inline constexpr double WEB_RUMPF_FRIST_S = 10.0;
// A request head must be complete this long after the connection was taken:
// a client that trickles its head cannot hold a place for longer.
inline constexpr double WEB_KOPF_FRIST_S = 10.0;
inline constexpr int STATUS_MAX_VERBINDUNGEN = 16;
inline constexpr int STATUS_MAX_PRO_ADRESSE = 8;
inline constexpr std::string_view STATUS_ADRESSE = "0.0.0.0";
inline constexpr std::string_view STATUS_LOGGER = "tarnello.status";

// What the status text shows of one camera of the node.
struct KameraStand {
  std::string id;
  bool nur_stream = false;
  std::optional<std::string> rolle;  // aus, liest, fragt; absent: "?"
  long long abrufe_ok = 0;
  long long abrufe_fehl = 0;
};

// What the status text shows of the node, read on an HTTP thread.
struct KnotenStand {
  std::string geraet_id;
  std::string name;
  long long rang = 0;
  std::size_t partner = 0;
  std::vector<KameraStand> kameras;  // in the node's order
};

// Where the status text takes its facts from. Every getter is called on HTTP
// threads and must be safe there.
struct StatusQuellen {
  std::string version;
  // Absent while there is no node (restarting or failed).
  std::function<std::optional<KnotenStand>()> knoten;
  // The LetzterFehler text ("keiner" until the first warning).
  std::function<std::string()> letzter_fehler;
  // The overlay's current video state; absent when no video runs.
  std::function<std::optional<std::string>()> video;
};

// lokal: the request comes from this PC (the only one shown the "Video:" line).
std::string status_text(const StatusQuellen& q, bool lokal = false);

// True only for a loopback address (127.0.0.0/8, ::1, also IPv4-mapped);
// a zone suffix or an unparseable text gives false.
bool ist_lokale_adresse(std::string_view adresse);

struct StatusServerOptionen {
  int port = 8765;
  std::string adresse = std::string(STATUS_ADRESSE);
  double lese_timeout_s = STATUS_LESE_TIMEOUT_S;
  int max_verbindungen = STATUS_MAX_VERBINDUNGEN;
  int max_pro_adresse = STATUS_MAX_PRO_ADRESSE;
  double rumpf_frist_s = WEB_RUMPF_FRIST_S;
  double kopf_frist_s = WEB_KOPF_FRIST_S;
  std::shared_ptr<einstellungen::WebEinstellungen> einstellungen;  // absent: no settings page
  std::shared_ptr<const webhook::Webhook> webhook;                 // absent: no webhook
  std::shared_ptr<const webhook::Probe> probe;                     // absent: no test show
  std::function<bool(std::string_view)> ist_lokal;  // default ist_lokale_adresse
  std::function<double()> uhr;                      // monotonic; default steady clock
  double pruef_takt_s = 0.0;  // see http::Optionen (tests with a jumping clock)
};

class StatusServer {
 public:
  StatusServer(StatusQuellen quellen, StatusServerOptionen optionen);
  int port() const;
  // Ends serving; waits for running requests. Idempotent.
  void shutdown();

 private:
  http::Schritt behandle(const http::Anfrage& a) const;

  StatusQuellen quellen_;
  StatusServerOptionen opt_;
  std::unique_ptr<http::Server> server_;
};

// The running server, or absent after the warning
// "Status-Server auf Port {port} nicht startbar: {art}".
std::unique_ptr<StatusServer> starte_status_server(StatusQuellen quellen,
                                                   StatusServerOptionen optionen);

// The settings handler wired to this device.
struct WebOberflaeche {
  // The running values (name, after-run, corner, size, minimum, maximum).
  std::function<einstellungen::Einstellungen()> lies;
  // Applies and saves a change (running configuration, file, overlay);
  // throws when loading or saving fails, and then has changed nothing.
  std::function<void(const einstellungen::Einstellungen&)> anwenden;
  // Queues the node restart after a name change; throws when it cannot.
  std::function<void()> bei_namensaenderung;
  // The stored PIN hash, read anew per request; default the key ring entry.
  einstellungen::WebEinstellungen::PinQuelle pin_hash;
};
std::shared_ptr<einstellungen::WebEinstellungen> baue_weboberflaeche(WebOberflaeche teile);

// The webhook with the token derived from the group key (64 hex characters).
// zeige answers absent while there is no node. TokenFehler on a malformed key.
std::shared_ptr<const webhook::Webhook> baue_webhook(std::string_view gruppenschluessel_hex,
                                                     webhook::Webhook::Zeige zeige);
// The local test show with the same token and the webhook's failure counter.
std::shared_ptr<const webhook::Probe> baue_probe(std::string_view gruppenschluessel_hex,
                                                 std::shared_ptr<webhook::Fehlzaehler> zaehler,
                                                 webhook::Probe::Zeige zeige);

namespace detail {

enum class Route {
  status,
  einstellungen_get,
  einstellungen_post,
  zeige_get,
  zeige_post,
  probe,
  nicht_gefunden,     // 404
  nicht_unterstuetzt  // 501
};
// Method compared exactly, path up to the first "?" compared exactly.
Route route(std::string_view methode, std::string_view ziel, bool mit_einstellungen,
            bool mit_webhook, bool mit_probe = false);

// The value of the one Content-Length header when it is 1 to 9 ASCII digits
// (surrounding blanks and tabs ignored) and there is no Transfer-Encoding;
// otherwise -1.
long long laenge(const http::Kopfzeilen& kopf);
// The webhook's variant: no Content-Length header at all counts as 0.
long long webhook_laenge(const http::Kopfzeilen& kopf);

}  // namespace detail

}  // namespace tarnello
