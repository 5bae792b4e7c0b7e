/*
 * Answers the browser page's HTTP requests on the loopback address and owns the objects behind
 * them. behandle() checks method and Host, then sends /api paths to api() and other GET or HEAD
 * requests to statisch(). api() checks token and Origin, reads a POST body if there is one, and
 * turns the route into a JSON answer or an event stream built by strom(). Error texts pass through
 * the redaction of einrichtung_. A shared work scope travels with an API request into its
 * callbacks and streams, so the idle watcher sees them as work.
 */
#include "einrichtung/browser/server.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "core/basis/ascii.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "einrichtung/browser/kamerasuche.h"
#include "einrichtung/browser/pc_api.h"
#include "einrichtung/browser/tv_installation.h"
#include "einrichtung/browser/tv_suche.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";
constexpr std::string_view JSON_TYP = "application/json; charset=utf-8";
// The largest static file served; the interface's files are a few kilobytes.
constexpr std::uintmax_t DATEI_MAX = 8 * 1024 * 1024;

Antwort mit_kopf(int status, std::string typ, std::string inhalt) {
  Antwort a;
  a.status = status;
  a.typ = std::move(typ);
  a.inhalt = std::move(inhalt);
  // The frame writes Content-Type first and Content-Length and Connection
  // last; these go between, in this order.
  for (auto& k : feste_kopfzeilen(a.typ, std::nullopt))
    if (k.first != "Content-Type" && k.first != "Connection") a.kopf.push_back(std::move(k));
  return a;
}

http::Schritt antworte(Antwort a) { return http::Schritt::antworte(http::Ergebnis(std::move(a))); }

}  // namespace

Antwort json_antwort(int status, const std::string& text) {
  return mit_kopf(status, std::string(JSON_TYP), text);
}

std::string neues_token() {
  std::string b = base64(als_text(zufall_bytes(24)));
  // The token stands in a URL fragment, so the two Base64 characters with a meaning in URLs are
  // exchanged. 24 bytes are a multiple of 3 and give 24 / 3 * 4 = 32 characters without '=', so
  // the loop below has something to strip only if the byte count changes.
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// einrichtung_ has to exist before gruppen_ and kameras_, which are built on a reference to it;
// the member order in the header decides this, not the list here. The HTTP server is created last,
// because its handler uses the other members. Being the last member, it is also destroyed first.
EinrichtungsServer::EinrichtungsServer(Optionen o)
    : token_(o.token ? *o.token : neues_token()),
      web_(std::move(o.web)),
      leerlauf_(o.leerlauf ? std::move(o.leerlauf) : std::make_shared<LeerlaufWaechter>(std::nullopt)),
      herzschlag_s_(o.herzschlag_s),
      einrichtung_(std::make_unique<Einrichtung>(std::move(o.teile))),
      gruppen_(std::make_unique<GruppenAnsicht>(*einrichtung_, std::move(o.lauscher_fabrik),
                                                   std::move(o.horcher_fabrik))),
      kameras_(std::make_unique<KameraPruefung>(*einrichtung_)),
      angemeldet_(std::move(o.angemeldet)) {
  http::Optionen h;
  h.adresse = "127.0.0.1";
  h.port = o.port;
  h.max_verbindungen = o.max_verbindungen;
  h.max_pro_adresse = o.max_verbindungen;  // every client is this machine
  h.timeout_s = LESE_TIMEOUT_S;
  h.kopf_frist_s = LESE_TIMEOUT_S;
  h.rumpf_frist_s = LESE_TIMEOUT_S;
  h.server = std::string(SERVER_NAME);
  // The frame's own refusals worded and headed like every other answer.
  h.eigene_antwort = [this](int status) {
    const char* meldung = status == 431   ? "Anfragekopf zu groß."
                          : status == 505 ? "HTTP-Version nicht unterstützt."
                                          : "Ungültige Anfrage.";
    return json_antwort(status, fehler_text({status, meldung, {}}, einrichtung_->schwaerzung()));
  };
  h.name = "setup-http";
  h.logger = std::string(L);
  server_ = std::make_unique<http::Server>(h, [this](const http::Anfrage& a) { return behandle(a); });
  // With port 0 the system picks a free port, so the real one is read back here; the Host and
  // Origin checks and url() use this value.
  port_ = server_->port();
}

EinrichtungsServer::~EinrichtungsServer() { stoppe(); }

int EinrichtungsServer::port() const { return port_.load(); }

std::string EinrichtungsServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/#t=" + token_;
}

bool EinrichtungsServer::pruefe_leerlauf() {
  if (!leerlauf_->faellig()) return false;
  leerlauf_beendet_ = true;
  return true;
}

// The destructor calls this again after an explicit stop, so each step has to bear being repeated.
// The group view goes last, after the server whose streams call into it.
void EinrichtungsServer::stoppe() {
  einrichtung_->stoppe();
  kameras_->vergiss_bilder();
  if (server_) server_->stoppe();
  gruppen_->stoppe();
}

// The order of the checks decides which refusal a client sees: PATCH gets 501 before its Host is
// looked at, while PUT on a static path passes both checks and ends at 405.
http::Schritt EinrichtungsServer::behandle(const http::Anfrage& a) {
  if (a.methode != "GET" && a.methode != "HEAD" && a.methode != "POST" && a.methode != "PUT" &&
      a.methode != "DELETE")
    return antworte(json_antwort(501, fehler_text({501, "Methode nicht implementiert.", {}}, einrichtung_->schwaerzung())));
  // Before everything else, and no sign of life: a page of another site
  // that reached us under a foreign name (DNS rebinding) gets nothing.
  if (!host_gueltig(a.wert("Host"), port()))
    return antworte(json_antwort(403, fehler_text({403, "Ungültiger Host.", {}}, einrichtung_->schwaerzung())));
  // Shared, because api() hands it to callbacks and streams that outlive this call; for a static
  // file it ends when this function returns.
  auto arbeit = std::make_shared<LeerlaufWaechter::Arbeit>(*leerlauf_);
  const std::string_view pfad = a.pfad();
  if (pfad == "/api" || pfad.rfind("/api/", 0) == 0) return api(a, std::move(arbeit));
  if (a.methode == "GET" || a.methode == "HEAD") return statisch(a);
  return antworte(json_antwort(405, fehler_text({405, "Methode nicht erlaubt.", {}}, einrichtung_->schwaerzung())));
}

http::Schritt EinrichtungsServer::api(const http::Anfrage& a, std::shared_ptr<LeerlaufWaechter::Arbeit> arbeit) {
  Einrichtung& e = *einrichtung_;
  auto fehler = [&e](const FehlerAntwort& f) { return json_antwort(f.status, fehler_text(f, e.schwaerzung())); };
  if (auto f = pruefe_zugriff(a.wert(TOKEN_KOPF), a.wert("Origin"), token_, port())) return antworte(fehler(*f));
  // A second Origin line could hide a foreign page behind the first one.
  if (a.anzahl("Origin") > 1) return antworte(fehler({403, "Fremde Herkunft.", {}}));
  // exchange() lets just one of several parallel requests see false, so the callback runs once.
  // The flag stays set even if the callback throws, and the request is answered all the same.
  if (angemeldet_ && !angemeldet_gemeldet_.exchange(true)) {
    try {
      angemeldet_();
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Anmeldung nicht gemeldet");
    }
  }

  // One request, its route and its JSON body (POST only), to an answer.
  const auto route = finde_route(a.methode, a.ziel);
  // For a POST with a body this runs only once the body has arrived, after api() has returned;
  // hence the path is copied into a string. The captured arbeit keeps the work scope open until
  // then.
  auto beantworte = [this, &e, fehler, arbeit, pfad = std::string(a.pfad())](const std::optional<Route>& r,
                                                                              const json& koerper) -> http::Ergebnis {
    try {
      if (!r) return fehler({404, "Unbekannte Adresse.", {}});
      switch (r->ziel) {
        case Ziel::zustand: {
          ojson z = e.konfiguration().zustand();
          z["tv_app_vorhanden"] = tv_app_vorhanden(e.tv());  // the TV screen's notice before the search
          // the start page says so when this PC's client could show no video
          if (const auto da = e.ffmpeg_vorhanden()) z["ffmpeg_vorhanden"] = *da;
          const Klientstand k = e.klient().laeuft();  // the start page's checklist
          z["klient"] = k.ok ? ojson{{"laeuft", true}} : ojson{{"laeuft", false}, {"grund", k.grund}};
          return json_antwort(200, json_text(z));
        }
        case Ziel::lebenszeichen:
          leerlauf_->lebenszeichen();
          return json_antwort(200, json_text(ojson{{"ok", true}}));
        case Ziel::gruppe:
          return json_antwort(200, json_text(gruppen_->gruppe()));
        case Ziel::pc:
          return json_antwort(200, json_text(pc_einrichten(e, koerper)));
        case Ziel::pc_test:
          return json_antwort(200, json_text(pc_testen(e, koerper)));
        case Ziel::kamera_pruefe:
          return json_antwort(200, json_text(kameras_->pruefe(koerper)));
        case Ziel::kamera_stream:
          return json_antwort(200, json_text(kameras_->stream(koerper)));
        case Ziel::standbild:
          return mit_kopf(200, "image/jpeg", kameras_->standbild(r->parameter));
        case Ziel::geraete_suche: {
          // The stream's work runs on its own thread after this switch has returned, so it holds a
          // plain pointer and a reference to objects owned by the server object, which must
          // outlive it.
          GruppenAnsicht* g = gruppen_.get();
          return strom([&e, g](const Emit& emit, Stoppsignal& halt) {
                         geraete_suche(e.tv_suche(), e.geraete(), e.halt(), [g] { return g->lauscher(); }, emit, halt);
                       },
                       arbeit);
        }
        case Ziel::geraet_installieren:
          return strom(geraet_installieren(e.tv_installation(), koerper), arbeit);  // checked before the stream starts
        case Ziel::geraet_aktualisieren:
          return strom(geraet_aktualisieren(e.tv_installation(), r->parameter, koerper), arbeit);
        case Ziel::geraete_ergebnisse: {
          // Redacted like the events they stand for; the PIN stays.
          std::string text = "{\"ergebnisse\":[";
          // sauber_ereignis() returns finished JSON text, so the array is joined by hand:
          // exchange() gives true on the first pass only, so two results A and B become [A,B] and
          // none becomes [].
          bool erstes = true;
          for (const auto& erg : e.geraete().ergebnisse_abholen()) {
            if (!std::exchange(erstes, false)) text += ",";
            text += e.schwaerzung().sauber_ereignis(erg);
          }
          return json_antwort(200, text + "]}");
        }
        case Ziel::overlayrecht:
          return json_antwort(200, json_text(overlayrecht(e.tv().adb_fabrik, r->parameter)));
        default:
          // The camera, PC, group and TV device operations join here.
          return fehler({501, "Noch nicht verfügbar.", {}});
      }
    } catch (const FehlerAntwort& f) {
      return fehler(f);
    } catch (const std::exception& x) {
      // the path is ours (a route matched), the kind names the failure
      log::warnung(L, "API-Fehler " + pfad + ": " + art(x));
      return fehler({500, "Interner Fehler (" + art(x) + ")", {}});
    }
  };

  // Handled apart from beantworte, whose switch has no case for this route and would answer 501.
  if (a.methode == "GET" && route && route->ziel == Ziel::gruppe_ereignisse) {
    GruppenAnsicht* g = gruppen_.get();
    return http::Schritt::antworte(
        strom([g](const Emit& emit, Stoppsignal& halt) { g->strom(emit, halt); }, std::move(arbeit)));
  }
  if (a.methode == "GET") return http::Schritt::antworte(beantworte(route, json::object()));
  if (a.methode != "POST") return antworte(fehler({405, "Methode nicht erlaubt.", {}}));

  // Every POST path alike: the body first, then the route. The frame reads
  // no transfer encoding (http::inhaltslaenge).
  if (a.anzahl("Transfer-Encoding") != 0) return antworte(fehler({400, "Ungültige Anfrage.", {}}));
  std::vector<std::string> laengen;
  for (const auto& [name, wert] : a.kopf)
    if (ascii::gleich_ohne_fall(name, "Content-Length")) laengen.push_back(wert);
  // A request without Content-Length gives an empty list, which counts as length 0; several lines
  // are judged together, so contradicting ones are refused.
  const auto laenge = koerper_laenge(laengen);
  if (const auto* f = std::get_if<FehlerAntwort>(&laenge)) return antworte(fehler(*f));
  // Captures by value, since it can run after api() has returned. A body that is not a JSON object
  // is refused before the route is looked at, so a POST to an unknown address with broken JSON
  // gets 400, not 404.
  auto weiter = [this, beantworte, route, fehler, arbeit](std::string rumpf) -> http::Ergebnis {
    auto j = koerper_json(rumpf);
    if (const auto* f = std::get_if<FehlerAntwort>(&j)) return fehler(*f);
    if (route && route->ziel == Ziel::kameras_suche) {
      const KameraSuche& suche = einrichtung_->kamera_suche();
      return strom([&suche](const Emit& emit, Stoppsignal& halt) { kameras_suche(suche, emit, halt); }, arbeit);
    }
    return beantworte(route, std::get<json>(j));
  };
  const std::size_t n = std::get<std::size_t>(laenge);
  // With nothing to read the callback runs at once; the empty text parses to {}.
  if (n == 0) return http::Schritt::antworte(weiter(""));
  return http::Schritt::lies_rumpf(n, weiter);
}

// Two work scopes are involved: the request's own one is handed to the stream, and eigene is
// opened where the work itself runs. The watcher is captured as a shared pointer, so it lives at
// least as long as the work.
http::Strom EinrichtungsServer::strom(StromArbeit arbeit, std::shared_ptr<LeerlaufWaechter::Arbeit> scope) {
  auto leerlauf = leerlauf_;
  StromArbeit mit_leerlauf = [leerlauf, arbeit = std::move(arbeit)](const Emit& emit, Stoppsignal& halt) {
    LeerlaufWaechter::Arbeit eigene(*leerlauf);  // an open stream keeps the program alive
    arbeit(emit, halt);
  };
  http::Strom s = ereignisstrom(std::move(mit_leerlauf), einrichtung_->schwaerzung(), herzschlag_s_, std::move(scope));
  // Relies on the order of the fixed list, Content-Type first and Connection last; another order
  // would drop the wrong headers.
  s.kopf = feste_kopfzeilen(s.typ, std::nullopt);
  s.kopf.erase(s.kopf.begin());  // the frame writes Content-Type itself
  s.kopf.pop_back();             // and Connection
  return s;
}

// A path without a file, a failed size query, a file over 8 MiB and a read error all give an empty
// result, which statisch() turns into the same 404.
std::optional<Antwort> statische_antwort(std::string_view ziel, const std::filesystem::path& web) {
  const auto datei = statische_datei(ziel, web);
  if (!datei) return std::nullopt;
  std::error_code f;
  const auto groesse = std::filesystem::file_size(*datei, f);
  if (f || groesse > DATEI_MAX) return std::nullopt;
  std::ifstream ein(*datei, std::ios::binary);
  std::string inhalt((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  if (ein.bad()) return std::nullopt;
  return mit_kopf(200, inhaltstyp(*datei), std::move(inhalt));
}

http::Schritt EinrichtungsServer::statisch(const http::Anfrage& a) {
  if (auto datei = statische_antwort(a.ziel, web_)) return antworte(std::move(*datei));
  return antworte(json_antwort(404, fehler_text({404, "Nicht gefunden.", {}}, einrichtung_->schwaerzung())));
}

}  // namespace tarnello
