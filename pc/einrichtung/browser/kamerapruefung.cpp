#include "einrichtung/browser/kamerapruefung.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include "core/basis/ascii.h"
#include "core/basis/faden.h"
#include "core/basis/ipv4.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/kamera/adresse.h"
#include "core/kamera/onvif.h"
#include "core/kamera/zugangsparameter.h"
#include "core/konfig/geraeteregeln.h"
#include "core/system/netz.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";

constexpr std::string_view IP_UNGUELTIG = "Bitte eine gültige IPv4-Adresse der Kamera angeben.";
constexpr std::string_view BENUTZER_FEHLT = "Bitte den Kamera-Benutzer angeben.";
constexpr std::string_view PASSWORT_FEHLT = "Bitte das Kamera-Passwort angeben.";
constexpr std::string_view GESPERRT =
    "Die Kamera hat diese Anmeldung eben abgelehnt. Es wird nicht erneut versucht, damit die Kamera "
    "Ihren PC nicht sperrt. Bitte Zugangsdaten prüfen und später wiederholen.";
constexpr std::string_view PRUEFUNG_LAEUFT = "Für diese Kamera läuft bereits eine Prüfung.";
constexpr std::string_view ABGELEHNT =
    "Die Kamera hat Benutzer oder Passwort abgelehnt. Es wird nicht erneut versucht (die Kamera "
    "könnte sonst Ihren PC sperren).";
constexpr std::string_view KAMERA_UNBEKANNT = "Kamera unbekannt";
constexpr std::string_view KEIN_BILD = "Standbild nicht verfügbar";
constexpr std::string_view ABFRAGE_LAEUFT = "Die Kamera wird gerade abgefragt.";
constexpr std::string_view NAME_UNGUELTIG =
    "Bitte einen gültigen Namen für die Kamera angeben (höchstens 60 Zeichen).";
constexpr std::string_view STREAM_FEHLT =
    "Bitte eine gültige Stream-Adresse angeben (rtsp://… oder rtsps://…).";
constexpr std::string_view STREAM_UNLESBAR = "Die Stream-Adresse ist ungültig.";
constexpr std::string_view STREAM_SCHEMA =
    "Die Stream-Adresse muss mit rtsp:// oder rtsps:// beginnen und einen Rechnernamen oder eine "
    "IPv4-Adresse enthalten.";
constexpr std::string_view STREAM_PORT = "Der Port der Stream-Adresse ist ungültig.";
constexpr std::string_view STREAM_ZUGANG =
    "Die Stream-Adresse enthält Zugangsdaten als Parameter. Bitte tragen Sie Benutzername und "
    "Passwort in die eigenen Felder ein und entfernen Sie sie aus der Adresse.";

// A picture that cannot be taken, without any login refused.
TARNELLO_FEHLERART(BildFehler, Fehler);

FehlerAntwort fehler(int status, std::string_view meldung, ojson extra = ojson::object()) {
  return FehlerAntwort{status, std::string(meldung), std::move(extra)};
}

bool leerraum(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimme(std::string_view s) {
  while (!s.empty() && leerraum(s.front())) s.remove_prefix(1);
  while (!s.empty() && leerraum(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Characters (code points) of a text that came through the JSON parser.
std::size_t zeichen(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const std::string* text_feld(const json& koerper, std::string_view name) {
  if (!koerper.is_object()) return nullptr;
  auto it = koerper.find(name);
  if (it == koerper.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool fehlt(const json& koerper, std::string_view name) {
  if (!koerper.is_object()) return true;
  auto it = koerper.find(name);
  return it == koerper.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

// The rule of the check and of the stream-only camera alike.
std::string pruefe_benutzer(const json& wert) {
  if (!wert.is_string()) throw fehler(400, BENUTZER_FEHLT);
  const auto& s = wert.get_ref<const std::string&>();
  if (trimme(s).empty() || zeichen(s) > BENUTZER_MAX_ZEICHEN) throw fehler(400, BENUTZER_FEHLT);
  return trimme(s);
}

std::string pruefe_passwort(const json& wert) {
  if (!wert.is_string()) throw fehler(400, PASSWORT_FEHLT);
  const auto& s = wert.get_ref<const std::string&>();
  if (s.empty() || zeichen(s) > PASSWORT_MAX_ZEICHEN) throw fehler(400, PASSWORT_FEHLT);
  return s;
}

json feld(const json& koerper, std::string_view name) {
  if (!koerper.is_object()) return nullptr;
  auto it = koerper.find(name);
  return it == koerper.end() ? json(nullptr) : *it;
}

// Ends the reservation however the access ends.
class Belegung {
 public:
  Belegung(Einrichtung& e, std::string ip, std::string benutzer, Sitzungen::Signal s)
      : e_(e), ip_(std::move(ip)), benutzer_(std::move(benutzer)), s_(std::move(s)) {}
  ~Belegung() { e_.sitzungen().gib_frei(ip_, benutzer_, s_); }
  Belegung(const Belegung&) = delete;
  Belegung& operator=(const Belegung&) = delete;

 private:
  Einrichtung& e_;
  std::string ip_, benutzer_;
  Sitzungen::Signal s_;
};

bool ist_geraeteinfo(const HttpAnfrage& a) {
  for (const auto& [name, wert] : a.kopf)
    if (ascii::gleich_ohne_fall(name, "Content-Type") &&
        wert.find("/GetDeviceInformation\"") != std::string::npos)
      return true;
  return false;
}

// What one check learns while the determination runs.
struct Pruefstand {
  bool abgelehnt = false;
  // Something at the address answered over HTTP: the camera is there, what
  // failed is what it offers (the household then looks in its app, not at
  // its power or address).
  bool geantwortet = false;
  std::map<std::string, std::string> info;
};

bool meldet(const Profil* p, std::string_view anlass) {
  if (!p) return false;
  return std::any_of(p->themen.begin(), p->themen.end(),
                     [&](const auto& t) { return t.second && *t.second == anlass; });
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace detail {

std::optional<int> http_status(std::string_view t) {
  for (std::size_t pos = t.find("HTTP "); pos != std::string_view::npos; pos = t.find("HTTP ", pos + 1)) {
    const std::string_view z = t.substr(pos + 5, 4);
    auto ziffer = [&](std::size_t i) { return i < z.size() && z[i] >= '0' && z[i] <= '9'; };
    if (ziffer(0) && ziffer(1) && ziffer(2) && !ziffer(3))
      return (z[0] - '0') * 100 + (z[1] - '0') * 10 + (z[2] - '0');
  }
  return std::nullopt;
}

std::string ohne_zugangsdaten(std::string_view uri) {
  const auto a = zerlege_adresse(uri);
  if (!a) return "";
  if (!a->zugang) return std::string(uri);
  const std::size_t schema = uri.find("://");
  if (schema == std::string_view::npos) return "";
  const std::size_t ende = std::min(uri.find_first_of("/?#", schema + 3), uri.size());
  const std::string host = a->host.find(':') != std::string::npos ? "[" + a->host + "]" : a->host;
  return a->schema + "://" + host + (a->port ? std::string(":").append(std::to_string(*a->port)) : std::string()) +
         std::string(uri.substr(ende));
}

bool ist_rechnername(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t punkt = host.find('.', pos);
    const std::string_view label = host.substr(pos, punkt == std::string_view::npos ? punkt : punkt - pos);
    if (label.empty() || label.size() > 63) return false;
    auto alnum = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; })) return false;
    if (punkt == std::string_view::npos) return true;
    pos = punkt + 1;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- knocking

std::optional<std::string> klopfe_an(const std::string& ip, const std::vector<int>& ports, double frist_s) {
  const auto ziel = ipv4::lies(ip);
  if (!ziel) return "keine IPv4-Adresse";
  std::vector<int> liste;
  for (const int p : ports)
    if (p > 0 && p <= 65535 && std::find(liste.begin(), liste.end(), p) == liste.end()) liste.push_back(p);
  // Each attempt is a thread of its own and ends by its deadline, so all of
  // them together take no longer than one.
  std::vector<std::string> gruende(liste.size());
  std::vector<char> angenommen(liste.size(), 0);
  std::vector<std::thread> faeden;
  faeden.reserve(liste.size());
  auto versuch = [&](std::size_t i) {
    setze_fadenname("kamera-klopfen");
    const auto s = sys::Socket::tcp(sys::Adresse::Familie::v4, sys::Modus::nicht_blockierend);
    if (!s) {
      gruende[i] = s.fehler->name();
      return;
    }
    const auto v = s.wert.verbinde(sys::Adresse::v4(*ziel, static_cast<std::uint16_t>(liste[i])), frist_s);
    if (v)
      angenommen[i] = 1;
    else
      gruende[i] = v.fehler->art == sys::Fehlerart::zeit ? "keine Antwort" : v.fehler->name();
  };
  try {
    for (std::size_t i = 0; i < liste.size(); ++i) faeden.emplace_back(versuch, i);
  } catch (...) {
    for (auto& f : faeden) f.join();
    return std::nullopt;  // not known: the check goes on as without knocking
  }
  for (auto& f : faeden) f.join();
  std::string grund;
  for (std::size_t i = 0; i < liste.size(); ++i) {
    if (angenommen[i]) return std::nullopt;
    grund += (grund.empty() ? "" : ", ") + std::to_string(liste[i]) + ": " + gruende[i];
  }
  return grund;
}

// ---------------------------------------------------------------- login lock

AnmeldeSperre::AnmeldeSperre(std::function<double()> uhr) : uhr_(std::move(uhr)) {}

void AnmeldeSperre::merke(const std::string& ip, const std::string& benutzer) {
  std::lock_guard<std::mutex> g(lock_);
  zeiten_[{ip, benutzer}] = uhr_();
}

double AnmeldeSperre::rest_s(const std::string& ip, const std::string& benutzer) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = zeiten_.find({ip, benutzer});
  if (it == zeiten_.end()) return 0;
  const double rest = SPERRE_S - (uhr_() - it->second);
  if (rest > 0) return rest;
  zeiten_.erase(it);
  return 0;
}

// ---------------------------------------------------------------- check

KameraPruefung::KameraPruefung(Einrichtung& e, Warte warte)
    : e_(e),
      warte_(warte ? std::move(warte) : Warte([](Stoppsignal& s, double sek) { s.warte(sek); })),
      sperre_([&e] { return e.jetzt(); }) {}

ojson KameraPruefung::pruefe(const json& koerper) {
  const json ip_wert = feld(koerper, "ip");
  if (!ist_ipv4(ip_wert)) throw fehler(400, IP_UNGUELTIG);
  const std::string ip = ip_wert.get<std::string>();
  const std::string benutzer = pruefe_benutzer(feld(koerper, "benutzer"));
  const std::string passwort = pruefe_passwort(feld(koerper, "passwort"));
  std::string name = "Kamera";
  if (const auto* n = text_feld(koerper, "name"); n && !trimme(*n).empty()) name = *n;
  name = utf8::kuerze(trimme(name), KAMERANAME_MAX_ZEICHEN);
  // The stream-only path's character rule: no control or format characters.
  if (!name_gueltig(name)) throw fehler(400, NAME_UNGUELTIG);

  auto gesperrt = [&] {
    if (const double rest = sperre_.rest_s(ip, benutzer); rest > 0) {
      // never "0 s" while the lock still holds
      const long long warte = std::max(1LL, std::llround(rest));
      throw fehler(429, GESPERRT, ojson{{"code", "gesperrt"}, {"wartezeit_s", warte}});
    }
  };
  gesperrt();
  auto [signal, eigen] = e_.sitzungen().belege(ip, benutzer);
  if (!eigen) throw fehler(429, PRUEFUNG_LAEUFT, ojson{{"code", "laeuft"}});
  Belegung belegung(e_, ip, benutzer, signal);
  // A check that was refused between the first look and the reservation
  // has locked the pair by now: no second login.
  gesperrt();

  // The guarding factory: after the first refusal no client is made and no
  // further login is tried; 404 only means a wrong path, a timeout or a
  // refused connection a wrong port.
  auto stand = std::make_shared<Pruefstand>();
  const KlientFabrik& fabrik = e_.kamera().klient_fabrik;
  KlientFabrik waechter = [stand, &fabrik](const std::string& kip, const std::string& kbenutzer,
                                           const std::string& kpasswort, int port,
                                           const std::string& pfad) -> std::unique_ptr<OnvifKlient> {
    if (stand->abgelehnt) throw AnmeldungAbgelehnt("Anmeldung abgelehnt");
    auto k = fabrik(kip, kbenutzer, kpasswort, port, pfad);
    HttpSender innen = k->http;
    k->http = [innen, stand](const HttpAnfrage& a) {
      HttpAntwort h = innen(a);
      stand->geantwortet = true;
      if (ist_geraeteinfo(a)) {
        if (h.status == 200)
          stand->info = detail::parse_geraeteinfo(h.inhalt);
        else if (h.status != 404)
          stand->abgelehnt = true;
      }
      return h;
    };
    return k;
  };

  // Nothing at the address takes a connection on any candidate's port: say
  // so after one short knock instead of waiting out every candidate.
  if (e_.kamera().anklopfen) {
    const std::vector<Kandidat> kandidaten =
        e_.kamera().kandidaten ? *e_.kamera().kandidaten : standard_kandidaten(e_.kamera().profile);
    std::vector<int> ports;
    for (const auto& k : kandidaten) ports.push_back(k.first);
    if (const auto grund = e_.kamera().anklopfen(ip, ports))
      throw fehler(502, "Keine Verbindung zu " + ip + " (Port " + *grund + ")", ojson{{"code", "nicht_erreichbar"}});
  }

  Kamera kamera;
  try {
    kamera = ermittle_kamera(ip, benutzer, passwort, e_.kamera().profile, waechter, e_.kamera().kandidaten, name, {},
                             SUCHE_TIMEOUT_S);
  } catch (const std::exception& x) {
    const auto status = detail::http_status(x.what());
    if (stand->abgelehnt || dynamic_cast<const AnmeldungAbgelehnt*>(&x) || (status && *status != 404)) {
      sperre_.merke(ip, benutzer);
      throw fehler(401, ABGELEHNT, ojson{{"code", "anmeldung"}});
    }
    const ojson art_der_stoerung{{"code", stand->geantwortet ? "nicht_auswertbar" : "nicht_erreichbar"}};
    if (dynamic_cast<const EinrichtungsFehler*>(&x)) throw fehler(502, x.what(), art_der_stoerung);
    throw fehler(502, "Kamera nicht auswertbar (" + art(x) + ")", art_der_stoerung);
  } catch (...) {
    if (stand->abgelehnt) {
      sperre_.merke(ip, benutzer);
      throw fehler(401, ABGELEHNT, ojson{{"code", "anmeldung"}});
    }
    throw fehler(502, "Kamera nicht auswertbar (unbekannt)",
                 ojson{{"code", stand->geantwortet ? "nicht_auswertbar" : "nicht_erreichbar"}});
  }

  e_.sitzungen().ablegen(kamera, passwort);
  {
    // a fresh check gives pictures a fresh chance
    std::lock_guard<std::mutex> g(lock_);
    bildstand_.erase(kamera.id);
  }
  const Profil* profil = finde_profil(e_.kamera().profile, kamera.profil_id);
  auto info = [&](const char* k) {
    auto it = stand->info.find(k);
    return it == stand->info.end() ? std::string() : it->second;
  };
  return ojson{
      {"id", kamera.id},
      {"name", kamera.name},
      {"ip", kamera.ip},
      {"port", kamera.port},
      {"hersteller", info("Manufacturer")},
      {"modell", info("Model")},
      {"firmware", info("FirmwareVersion")},
      {"profil",
       ojson{{"id", kamera.profil_id},
             {"name", profil ? profil->name : kamera.profil_id},
             {"getestet", profil ? profil->getestet : false}}},
      {"faehigkeiten",
       ojson{{"stream", true}, {"bewegung", meldet(profil, "bewegung")}, {"person", meldet(profil, "person")}}},
      {"stream", ojson{{"uri", detail::ohne_zugangsdaten(kamera.stream_uri)}}}};
}

// ---------------------------------------------------------------- stream-only camera

ojson KameraPruefung::stream(const json& koerper) {
  // 1. name
  std::string name = "Kamera";
  const json name_wert = feld(koerper, "name");
  if (!name_wert.is_null()) {
    if (!name_wert.is_string()) throw fehler(400, NAME_UNGUELTIG);
    const std::string n = trimme(name_wert.get_ref<const std::string&>());
    if (!n.empty()) name = n;
  }
  if (!name_gueltig(name)) throw fehler(400, NAME_UNGUELTIG);

  // 2. the address as text
  const std::string* roh = text_feld(koerper, "stream_uri");
  if (!roh) throw fehler(400, STREAM_FEHLT);
  const std::string uri = trimme(*roh);
  const std::size_t laenge = zeichen(uri);
  if (laenge < 1 || laenge > STREAM_URI_MAX_ZEICHEN ||
      std::any_of(uri.begin(), uri.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 32 || b == 127;
      }))
    throw fehler(400, STREAM_FEHLT);

  // 3. to 6. its parts
  const auto a = zerlege_adresse(uri);
  if (!a) throw fehler(400, STREAM_UNLESBAR);
  if ((a->schema != "rtsp" && a->schema != "rtsps") || a->host.empty() ||
      !(ist_ipv4(json(a->host)) || detail::ist_rechnername(a->host)))
    throw fehler(400, STREAM_SCHEMA);
  if (a->port && *a->port == 0) throw fehler(400, STREAM_PORT);
  if (zugangsparameter::in_query(a->query)) throw fehler(400, STREAM_ZUGANG, ojson{{"code", "zugang_in_adresse"}});

  // 7. and 8. credentials: the body's fields, else those in the address
  json benutzer_wert = feld(koerper, "benutzer");
  if (fehlt(koerper, "benutzer") && a->zugang && !a->benutzer_roh.empty())
    benutzer_wert = prozent_dekodiert(a->benutzer_roh);
  json passwort_wert = feld(koerper, "passwort");
  if (fehlt(koerper, "passwort") && a->passwort_roh && !a->passwort_roh->empty())
    passwort_wert = prozent_dekodiert(*a->passwort_roh);
  const std::string benutzer = pruefe_benutzer(benutzer_wert);
  const std::string passwort = pruefe_passwort(passwort_wert);

  // 9. and 10. the clean address and the id made from it
  const std::string sauber = a->schema + "://" + a->host + (a->port ? std::string(":").append(std::to_string(*a->port)) : std::string()) +
                             a->pfad + (a->query.empty() ? "" : "?" + a->query);
  const std::string id = "stream-" + hex(sha256(sauber)).substr(0, 8);

  // 11. the session
  Kamera k;
  k.id = id;
  k.name = name;
  k.ip.clear();
  k.port = 0;
  k.pfad.clear();
  k.benutzer = benutzer;
  k.profil_id.clear();
  k.stream_uri = sauber;
  k.ohne_ereignisse = true;
  e_.sitzungen().ablegen(k, passwort);
  {
    std::lock_guard<std::mutex> g(lock_);
    bildstand_.erase(id);
  }
  return ojson{{"id", id},
               {"name", name},
               {"ohne_ereignisse", true},
               {"host", a->host},
               {"stream", ojson{{"uri", sauber}}},
               {"faehigkeiten", ojson{{"stream", true}, {"bewegung", false}, {"person", false}}}};
}

// ---------------------------------------------------------------- still picture

void KameraPruefung::binde_an_sitzungen() {
  const auto lebend = e_.sitzungen().stempel();
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = bildstand_.begin(); it != bildstand_.end();) {
    const auto s = lebend.find(it->first);
    // A new check of the same camera is a new session: it starts afresh.
    if (it->second.sitzung && (s == lebend.end() || s->second != *it->second.sitzung))
      it = bildstand_.erase(it);
    else
      ++it;
  }
}

KameraPruefung::Bildstand& KameraPruefung::stand(const Bildziel& z) {
  auto it = bildstand_.find(z.kamera.id);
  if (it == bildstand_.end()) {
    if (bildstand_.size() >= SITZUNG_MAX)
      bildstand_.erase(std::min_element(bildstand_.begin(), bildstand_.end(), [](const auto& a, const auto& b) {
        return a.second.benutzt < b.second.benutzt;
      }));
    it = bildstand_.emplace(z.kamera.id, Bildstand{}).first;
    it->second.sitzung = z.sitzung;
  }
  it->second.benutzt = e_.jetzt();
  return it->second;
}

bool KameraPruefung::bilder_gesperrt(const Kamera& k) {
  if (auto it = bildstand_.find(k.id); it != bildstand_.end()) {
    Bildstand& b = it->second;
    if (b.ohne_bild) return true;
    if (b.fehler) {
      if (e_.jetzt() - *b.fehler < BILD_FEHLER_S) return true;
      b.fehler.reset();
    }
  }
  return sperre_.rest_s(k.ip, k.benutzer) > 0;
}

std::optional<std::string> KameraPruefung::frisches_bild(const std::string& kamera_id) {
  auto it = bildstand_.find(kamera_id);
  if (it == bildstand_.end() || !it->second.bild || e_.jetzt() - it->second.bild->zeit >= BILD_CACHE_S)
    return std::nullopt;
  return it->second.bild->wert;
}

std::string KameraPruefung::standbild(const std::string& kamera_id) {
  Bildziel ziel;
  if (auto s = e_.sitzungen().sitzung(nlohmann::json(kamera_id))) {
    ziel = Bildziel{std::move(s->kamera), std::move(s->passwort), s->zeit};
  } else {
    auto zugang = e_.zugang(kamera_id);
    if (!zugang) throw fehler(404, KAMERA_UNBEKANNT);
    ziel = Bildziel{std::move(zugang->first), std::move(zugang->second), std::nullopt};
  }
  const Kamera& kamera = ziel.kamera;
  if (kamera.ohne_ereignisse) throw fehler(404, KEIN_BILD);
  binde_an_sitzungen();

  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto b = frisches_bild(kamera.id)) return *b;
    if (bilder_gesperrt(kamera)) throw fehler(404, KEIN_BILD);
  }
  auto [signal, eigen] = e_.sitzungen().belege(kamera.ip, kamera.benutzer);
  if (!eigen) {
    // Someone else is at the camera: share its result instead of a second login.
    warte_(*signal, WARTE_S);
    std::lock_guard<std::mutex> g(lock_);
    if (auto b = frisches_bild(kamera.id)) return *b;
    if (bilder_gesperrt(kamera)) throw fehler(404, KEIN_BILD);
    throw fehler(429, ABFRAGE_LAEUFT, ojson{{"code", "laeuft"}});
  }
  Belegung belegung(e_, kamera.ip, kamera.benutzer, signal);
  {
    // An access that ended between the first look and the reservation left its result.
    std::lock_guard<std::mutex> g(lock_);
    if (auto b = frisches_bild(kamera.id)) return *b;
    if (bilder_gesperrt(kamera)) throw fehler(404, KEIN_BILD);
  }
  return hole_bild(ziel);
}

std::string KameraPruefung::snapshot_adresse(const Bildziel& z) {
  const Kamera& k = z.kamera;
  const std::string& passwort = z.passwort;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = bildstand_.find(k.id);
        it != bildstand_.end() && it->second.adresse && e_.jetzt() - it->second.adresse->zeit < URI_CACHE_S)
      return it->second.adresse->wert;
  }
  auto klient = e_.kamera().klient_fabrik(k.ip, k.benutzer, passwort, k.port, k.pfad);
  klient->entdecke_dienste();
  const auto medien = klient->profile();
  if (medien.empty()) throw BildFehler("Keine Medienprofile");
  const MedienProfil* kleinstes = &medien.front();
  auto flaeche = [](const MedienProfil& m) { return static_cast<long long>(m.breite) * m.hoehe; };
  for (const auto& m : medien)
    if (flaeche(m) < flaeche(*kleinstes)) kleinstes = &m;  // strict: the first of a tie stays
  std::string uri = klient->snapshot_uri(kleinstes->token);
  std::lock_guard<std::mutex> g(lock_);
  stand(z).adresse = Zeitwert{e_.jetzt(), uri};
  return uri;
}

std::string KameraPruefung::hole_bild(const Bildziel& z) {
  const Kamera& k = z.kamera;
  const std::string& passwort = z.passwort;
  auto abgelehnt = [&] {
    {
      std::lock_guard<std::mutex> g(lock_);
      stand(z).ohne_bild = true;
    }
    sperre_.merke(k.ip, k.benutzer);
    return fehler(404, KEIN_BILD);
  };
  auto bildfehler = [&] {
    std::lock_guard<std::mutex> g(lock_);
    stand(z).fehler = e_.jetzt();
    return fehler(404, KEIN_BILD);
  };

  BildAntwort antwort;
  try {
    const std::string uri = snapshot_adresse(z);
    // The login goes to the camera alone, never to a host that its answer names.
    const auto teile = zerlege_adresse(uri);
    const bool sauber = std::none_of(uri.begin(), uri.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b <= 32 || b == 127 || c == '\\';
    });
    if (!teile || !sauber || (teile->schema != "http" && teile->schema != "https") ||
        teile->host != ascii::klein(k.ip))
      throw BildFehler("Fremder Rechner in der Standbild-Adresse");
    antwort = e_.kamera().bild_hole(uri, k.benutzer, passwort);
  } catch (const std::exception& x) {
    const auto status = detail::http_status(x.what());
    log::verschluckt(log::Stufe::info, L, "Standbild nicht geholt");
    if (dynamic_cast<const AnmeldungAbgelehnt*>(&x) || (status && *status != 404)) throw abgelehnt();
    throw bildfehler();
  } catch (...) {
    log::verschluckt(log::Stufe::info, L, "Standbild nicht geholt");
    throw bildfehler();
  }
  if (antwort.status == 400 || antwort.status == 401 || antwort.status == 403) throw abgelehnt();
  const std::string bild = antwort.status == 200 ? std::move(antwort.inhalt) : std::string();
  if (bild.size() < 2 || static_cast<unsigned char>(bild[0]) != 0xFF ||
      static_cast<unsigned char>(bild[1]) != 0xD8 || bild.size() > BILD_MAX)
    throw bildfehler();
  std::lock_guard<std::mutex> g(lock_);
  stand(z).bild = Zeitwert{e_.jetzt(), bild};
  return bild;
}

void KameraPruefung::vergiss_bilder() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [id, b] : bildstand_) {
    b.bild.reset();
    b.adresse.reset();
  }
}

std::size_t KameraPruefung::bildstaende() const {
  std::lock_guard<std::mutex> g(lock_);
  return bildstand_.size();
}

}  // namespace tarnello
