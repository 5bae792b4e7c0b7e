/*
 * Serves the desktop client's small web surface and builds the handlers behind it. A request
 * enters behandle, where detail::route turns method and path into a Route, and the matching branch
 * either answers at once or first asks the HTTP server for the body. Status text is gathered
 * through the getters of StatusQuellen, while settings, webhook and probe requests go to handler
 * objects held in opt_. Those handlers come from the baue_ functions and have to be in the options
 * before the server is constructed, because a null one makes its path answer 404.
 */
#include "desktop/status_server.h"

#include <cmath>
#include <exception>

#include "core/konfig/geraeteregeln.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/ascii.h"
#include "core/system/netz.h"

namespace tarnello {

namespace {

// Carries the warnings logged here; the HTTP server itself logs under STATUS_LOGGER.
constexpr std::string_view LOGGER = "tarnello";

using OptText = std::optional<std::string>;

// The view borrows from s, so s must outlive it. Passing the temporary from a.wert(...) works only
// because the view is used up within the same full expression.
std::optional<std::string_view> sicht(const OptText& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::string_view trimme(std::string_view s) {
  auto leer = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return s;
}

using ascii::gleich_ohne_fall;

// Header names are compared without regard to case, and repeated headers are counted one by one.
std::size_t zaehle(const http::Kopfzeilen& kopf, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, w] : kopf)
    if (gleich_ohne_fall(k, name)) ++n;
  return n;
}

}  // namespace

namespace detail {

Route route(std::string_view methode, std::string_view ziel, bool mit_einstellungen,
            bool mit_webhook, bool mit_probe) {
  const bool get = methode == "GET";
  const bool post = methode == "POST";
  // Checked before the path, so a HEAD or PUT gets 501 even for a path that does not exist.
  if (!get && !post) return Route::nicht_unterstuetzt;
  // Without a "?" find returns npos and substr keeps the whole target. "/status?x=1" becomes
  // "/status", while "/status/" stays different and ends as not found.
  const std::string_view pfad = ziel.substr(0, ziel.find('?'));
  if (pfad == "/status" && get) return Route::status;
  // Only GET and POST get this far, so "not GET" means POST here and in the webhook line below.
  if (pfad == einstellungen::PFAD && mit_einstellungen)
    return get ? Route::einstellungen_get : Route::einstellungen_post;
  if (pfad == webhook::PFAD && mit_webhook) return get ? Route::zeige_get : Route::zeige_post;
  // The probe has one route for both methods; the handler is given the method and decides itself.
  if (pfad == webhook::PROBE_PFAD && mit_probe) return Route::probe;
  return Route::nicht_gefunden;
}

long long laenge(const http::Kopfzeilen& kopf) {
  // With a transfer coding the Content-Length does not tell where the body ends, so no length is
  // accepted at all.
  if (zaehle(kopf, "Transfer-Encoding") != 0) return -1;
  const std::string* wert = nullptr;
  for (const auto& [k, w] : kopf) {
    if (!gleich_ohne_fall(k, "Content-Length")) continue;
    // A second Content-Length is refused even when both agree, so that there is never a choice
    // between two lengths.
    if (wert) return -1;
    wert = &w;
  }
  if (!wert) return -1;
  const std::string_view s = trimme(*wert);
  // Nine digits give at most 999999999, so the sum below cannot overflow. The limit counts
  // characters, so leading zeros use it up too.
  if (s.empty() || s.size() > 9) return -1;
  long long n = 0;
  for (char c : s) {
    // Signs and inner blanks fail here: "+5" and "1 2" give -1, while " 42 " was trimmed before
    // and gives 42.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

long long webhook_laenge(const http::Kopfzeilen& kopf) {
  // Only a missing header counts as 0. A present but malformed or repeated one still gives -1
  // through laenge, and so does a Transfer-Encoding beside a Content-Length.
  if (zaehle(kopf, "Content-Length") == 0) return 0;
  return laenge(kopf);
}

}  // namespace detail

std::string status_text(const StatusQuellen& q, bool lokal) {
  std::string t = "Tarnello Desktop " + q.version + "\n";
  // The node is asked once, so all lines about it come from one snapshot. An unset getter counts
  // as no node, and then the device, partner, video and camera lines are all left out.
  const std::optional<KnotenStand> k = q.knoten ? q.knoten() : std::nullopt;
  if (!k) {
    t += "Knoten: neu startend/fehlgeschlagen\n";
  } else {
    t += "Geraet: " + k->geraet_id + " (" + k->name + "), Rang " + std::to_string(k->rang) + "\n";
    t += "Partner: " + std::to_string(k->partner) + "\n";
    if (lokal) {
      const OptText v = q.video ? q.video() : std::nullopt;
      t += "Video: " + v.value_or("aus") + "\n";
    }
    for (const KameraStand& c : k->kameras) {
      if (c.nur_stream) {
        t += "Kamera " + c.id + ": nur Stream (Webhook), kein Abruf\n";
      } else {
        t += "Kamera " + c.id + ": Rolle " + c.rolle.value_or("?") + ", Abrufe ok " +
             std::to_string(c.abrufe_ok) + ", gescheitert " + std::to_string(c.abrufe_fehl) + "\n";
      }
    }
  }
  t += "Letzter Fehler: " + (q.letzter_fehler ? q.letzter_fehler() : std::string("keiner")) + "\n";
  return t;
}

bool ist_lokale_adresse(std::string_view adresse) {
  const std::optional<sys::Adresse> a = sys::lies_adresse(std::string(adresse.substr(0, adresse.find('%'))));
  if (!a) return false;
  if (a->familie == sys::Adresse::Familie::v4) return (a->ipv4 >> 24) == 127;
  const auto& b = a->ipv6;
  // True when bytes 0 to bis - 1 are zero; nullen(15) thus leaves just the last byte to be
  // compared.
  auto nullen = [&b](std::size_t bis) {
    for (std::size_t i = 0; i < bis; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (nullen(15) && b[15] == 1) return true;                            // ::1
  if (nullen(10) && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // ::ffff:127.x.y.z
  return false;
}

StatusServer::StatusServer(StatusQuellen quellen, StatusServerOptionen optionen)
    : quellen_(std::move(quellen)), opt_(std::move(optionen)) {
  // behandle calls ist_lokal without a check, and calling an empty std::function throws, so the
  // default must be in place before the server exists.
  if (!opt_.ist_lokal) opt_.ist_lokal = ist_lokale_adresse;
  http::Optionen o;
  o.adresse = opt_.adresse;
  o.port = opt_.port;
  // Clamped before the cast, since a negative option would turn into a huge unsigned limit.
  o.max_verbindungen = static_cast<unsigned>(std::max(1, opt_.max_verbindungen));
  o.max_pro_adresse = static_cast<unsigned>(std::max(1, opt_.max_pro_adresse));
  // Whole seconds, rounded up and at least one: 2.5 becomes 3, and 0.2 becomes 1.
  o.timeout_s = static_cast<unsigned>(std::max(1.0, std::ceil(opt_.lese_timeout_s)));
  o.rumpf_frist_s = opt_.rumpf_frist_s;
  o.kopf_frist_s = opt_.kopf_frist_s;
  o.uhr = opt_.uhr;
  o.pruef_takt_s = opt_.pruef_takt_s;
  o.name = "status";
  o.logger = std::string(STATUS_LOGGER);
  // The handler captures this, so the object must not be moved once built; starte_status_server
  // hands it out by pointer. server_ is the last member and is therefore destroyed before quellen_
  // and opt_, which the handler reads.
  server_ = std::make_unique<http::Server>(std::move(o),
                                           [this](const http::Anfrage& a) { return behandle(a); });
}

int StatusServer::port() const { return server_->port(); }

void StatusServer::shutdown() { server_->stoppe(); }

http::Schritt StatusServer::behandle(const http::Anfrage& a) const {
  using detail::Route;
  // A route is chosen only if its handler is set, which is why the branches below dereference the
  // pointers in opt_ unchecked.
  const Route r = detail::route(a.methode, a.ziel, opt_.einstellungen != nullptr,
                                opt_.webhook != nullptr, opt_.probe != nullptr);
  const OptText host = a.wert("Host");
  switch (r) {
    case Route::status: {
      // The video state tells whether someone is at the door: only for this
      // PC itself, and not for a page that reached 127.0.0.1 through a
      // foreign name (DNS rebinding).
      const bool lokal = opt_.ist_lokal(a.adresse) && host_erlaubt(sicht(host));
      return http::Schritt::antworte(
          Antwort{200, "text/plain; charset=utf-8", status_text(quellen_, lokal), {}});
    }
    case Route::einstellungen_get:
      return http::Schritt::antworte(opt_.einstellungen->get(sicht(host)));
    case Route::zeige_get:
      return http::Schritt::antworte(opt_.webhook->verarbeite(
          "GET", a.ziel, sicht(host), sicht(a.wert(webhook::KOPF)), 0));
    case Route::zeige_post: {
      // May be -1, which is passed on for the handler to judge. Only a 200 with a length from 1 to
      // MAX_RUMPF leads to reading a body; with length 0 the answer goes out directly.
      const long long n = detail::webhook_laenge(a.kopf);
      const bool chunked = a.anzahl("Transfer-Encoding") != 0;
      // Decided (and for 200 shown) from the head alone.
      Antwort antwort = opt_.webhook->verarbeite("POST", a.ziel, sicht(host),
                                                 sicht(a.wert(webhook::KOPF)), n, chunked);
      if (antwort.status == 200 && n >= 1 && n <= webhook::MAX_RUMPF) {
        // The body means nothing, but it is read before answering so that
        // the close does not reset the connection under the client's answer.
        // The camera is shown already: a body that comes late or never
        // changes nothing, or the caller would try again and announce anew.
        return http::Schritt::lies_rumpf(
            static_cast<std::size_t>(n), [antwort](std::string) { return http::Ergebnis(antwort); },
            antwort);
      }
      return http::Schritt::antworte(std::move(antwort));
    }
    // Same course as the webhook POST, but the handler is also told whether the caller's address
    // is local.
    case Route::probe: {
      const long long n = detail::webhook_laenge(a.kopf);
      Antwort antwort = opt_.probe->verarbeite(a.methode, a.ziel, sicht(host), sicht(a.wert(webhook::KOPF)), n,
                                               a.anzahl("Transfer-Encoding") != 0, opt_.ist_lokal(a.adresse));
      if (antwort.status == 200 && n >= 1 && n <= webhook::MAX_RUMPF) {
        // read, so that the close does not reset the connection (as above)
        return http::Schritt::lies_rumpf(
            static_cast<std::size_t>(n), [antwort](std::string) { return http::Ergebnis(antwort); },
            antwort);
      }
      return http::Schritt::antworte(std::move(antwort));
    }
    case Route::einstellungen_post: {
      const long long n = detail::laenge(a.kopf);
      const OptText origin = a.wert("Origin");
      const OptText typ = a.wert("Content-Type");
      // Judges the headers before any body is read. An answer from here ends the request; the cast
      // of n below relies on -1 having been turned away at this point.
      if (auto vorab = opt_.einstellungen->vorab(sicht(host), sicht(origin), sicht(typ), n))
        return http::Schritt::antworte(std::move(*vorab));
      // Handler and header texts are captured by value, because the body callback must not depend
      // on the request reference a. The views are made anew from those copies.
      auto handler = opt_.einstellungen;
      return http::Schritt::lies_rumpf(
          static_cast<std::size_t>(n),
          [handler, host, origin, typ](std::string rumpf) {
            return http::Ergebnis(
                handler->post(sicht(host), sicht(origin), sicht(typ), std::string_view(rumpf)));
          },
          http::text_antwort(408, "Zeitüberschreitung"));
    }
    case Route::nicht_gefunden:
      return http::Schritt::antworte(http::text_antwort(404, "nicht gefunden"));
    case Route::nicht_unterstuetzt:
      break;
  }
  // Reached only through nicht_unterstuetzt; the other cases return.
  return http::Schritt::antworte(http::text_antwort(501, "nicht unterstützt"));
}

std::unique_ptr<StatusServer> starte_status_server(StatusQuellen quellen,
                                                   StatusServerOptionen optionen) {
  // Copied first, because optionen has been moved from by the time the warning needs the port.
  const int port = optionen.port;
  try {
    return std::make_unique<StatusServer>(std::move(quellen), std::move(optionen));
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "Status-Server auf Port " + std::to_string(port) + " nicht startbar");
  }
  return nullptr;
}

std::shared_ptr<einstellungen::WebEinstellungen> baue_weboberflaeche(WebOberflaeche teile) {
  auto lies = teile.lies;
  auto anwenden = [lies = teile.lies, anwenden = std::move(teile.anwenden),
                   neu_anmelden = std::move(teile.bei_namensaenderung)](
                      const einstellungen::Einstellungen& neu) {
    // Read before anwenden, since afterwards lies would already report the new name and no change
    // would be seen.
    const std::string alter_name = lies().name;
    try {
      anwenden(neu);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, LOGGER, "Einstellungen speichern fehlgeschlagen");
      // Returning here also skips the node restart, so a name that was not saved is not announced.
      return false;
    }
    if (neu.name != alter_name) {
      try {
        if (neu_anmelden) neu_anmelden();
      } catch (...) {
        // Saved all the same: the new name applies at the next restart.
        log::warnung(LOGGER, "Knoten-Neustart nach Namensaenderung konnte nicht eingereiht werden");
      }
    }
    return true;
  };
  return std::make_shared<einstellungen::WebEinstellungen>(std::move(lies), std::move(teile.pin_hash),
                                                           std::move(anwenden));
}

std::shared_ptr<const webhook::Webhook> baue_webhook(std::string_view gruppenschluessel_hex,
                                                     webhook::Webhook::Zeige zeige) {
  const std::optional<Bytes> schluessel = von_hex(gruppenschluessel_hex);
  // The size needs its own check: 62 hex characters are valid hex but give only 31 bytes.
  if (!schluessel || schluessel->size() != 32) throw TokenFehler("Gruppenschluessel ungueltig");
  return std::make_shared<const webhook::Webhook>(webhook_token(*schluessel), std::move(zeige));
}

std::shared_ptr<const webhook::Probe> baue_probe(std::string_view gruppenschluessel_hex,
                                                 std::shared_ptr<webhook::Fehlzaehler> zaehler,
                                                 webhook::Probe::Zeige zeige) {
  const std::optional<Bytes> schluessel = von_hex(gruppenschluessel_hex);
  if (!schluessel || schluessel->size() != 32) throw TokenFehler("Gruppenschluessel ungueltig");
  // The token is derived just as in baue_webhook, so one group key gives both the same token; the
  // two derivations must change together.
  return std::make_shared<const webhook::Probe>(webhook_token(*schluessel), std::move(zeige), std::move(zaehler));
}

}  // namespace tarnello
