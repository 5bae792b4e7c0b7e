#include "einrichtung/browser/tv_installation.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/basis/json_text.h"
#include "core/basis/log.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/api_platzierung.h"
#include "core/basis/ipv4.h"
#include "einrichtung/browser/ipv4_feld.h"
#include "einrichtung/werkzeuge/tv_app.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";

const json* gegeben(const json& objekt, const char* feld) {
  if (!objekt.is_object()) return nullptr;
  const auto it = objekt.find(feld);
  return it == objekt.end() || it->is_null() ? nullptr : &*it;
}

FehlerAntwort ungueltig(std::string meldung) { return FehlerAntwort{400, std::move(meldung), ojson::object()}; }

void braucht_pc(const KonfigAnsicht& k) {
  if (!k.lade())
    throw FehlerAntwort{409, "Bitte zuerst diesen PC einrichten.", ojson{{"code", "kein_pc"}}};
}

// What one installation is to do.
struct Auftrag {
  std::string ip;
  std::string name;
  long long rang = 0;
  ojson platzierung = ojson::object();
  bool pin_behalten = false;
};

// The known devices' IPs except this one, then this PC's partners not yet listed.
std::vector<std::string> partner_fuer(const TvInstallationsTeile& t, const std::string& ip) {
  std::vector<std::string> partner;
  auto dazu = [&](const std::string& p) {
    if (p != ip && ipv4::gueltig(p) && std::find(partner.begin(), partner.end(), p) == partner.end())
      partner.push_back(p);
  };
  const ojson bekannt = t.geraete->bekannte();
  for (const auto& [p, eintrag] : bekannt.items()) dazu(p);
  if (const auto k = t.konfig->lade())
    for (const auto& p : k->partner_ips) dazu(p);
  return partner;
}

void installation(const TvInstallationsTeile& t, const Auftrag& a, const Emit& emit) {
  if (!t.geraete->installation_beginnt(a.ip)) {
    emit("schritt", ojson{{"schritt", "fehler"}, {"meldung", "Für dieses Gerät läuft bereits eine Einrichtung."}});
    return;
  }
  struct Ende {
    BekannteGeraete& g;
    const std::string& ip;
    ~Ende() { g.installation_endet(ip); }
  } ende{*t.geraete, a.ip};

  std::optional<std::string> pin;
  if (!a.pin_behalten) {
    pin = neue_pin();
    t.schwaerzung->pin_merken(*pin);
  }
  // A string with a flag: GCC 12 takes an optional<string> member here for uninitialised.
  struct PinWeg {
    Schwaerzung& s;
    std::string pin;
    bool offen;
    void jetzt() {
      if (offen) s.pin_vergessen(pin);
      offen = false;
    }
    ~PinWeg() { jetzt(); }
  } pin_weg{*t.schwaerzung, pin.value_or(""), pin.has_value()};

  std::map<std::string, std::string> ergebnis;
  std::vector<std::string> status;
  std::optional<std::string> meldung;
  try {
    StickArgs args;
    args.ip = a.ip;
    args.name = a.name;
    args.rang = a.rang;
    args.partner = partner_fuer(t, a.ip);
    args.apk = t.zugang->apk;
    args.platzierung = als_platzierungsangabe(a.platzierung);
    args.pin = pin;
    args.pin_behalten = a.pin_behalten;
    StickUmgebung u;
    u.konfig_pfad = t.konfig->pfad();
    u.http = t.zugang->http;
    u.ausgabe = [](const std::string&) {};
    u.schlafe = t.zugang->schlafe;
    u.uhr = t.zugang->uhr;
    u.eigene_ip = t.zugang->eigene_ip;
    u.fortschritt = [&emit](const std::string& s) { emit("schritt", ojson{{"schritt", s}}); };
    u.ergebnis = &ergebnis;
    u.adb_objekt = t.zugang->adb_fabrik(a.ip);
    status = richte_stick_ein(args, std::move(u));
  } catch (const EinrichtungsFehler& f) {
    meldung = f.what();
  } catch (const std::exception& x) {
    meldung = "Einrichtung fehlgeschlagen (" + art(x) + ")";
  }
  // Redacted while the new PIN is still in the redaction set.
  if (meldung) meldung = t.schwaerzung->sauber(*meldung);
  pin_weg.jetzt();
  if (!meldung) {
    try {
      t.geraete->merke_geraet(a.ip, a.name, a.rang, a.platzierung);
    } catch (const std::exception& x) {
      meldung = "Einrichtung fehlgeschlagen (" + art(x) + ")";
    }
  }
  const auto neue = ergebnis.find("pin");
  ojson d;
  if (meldung) {
    d = ojson{{"schritt", "fehler"}, {"meldung", *meldung}};
    // The device took the new PIN before the failure: it is in force there.
    if (neue != ergebnis.end()) d["pin"] = neue->second;
  } else {
    d = ojson{{"schritt", "fertig"},
              {"status", status},
              {"pin", neue != ergebnis.end() ? ojson(neue->second) : ojson(nullptr)}};
  }
  if (neue == ergebnis.end()) {
    emit("schritt", d);
    return;
  }
  // A PIN in force must not be lost with a page closed meanwhile: kept
  // until this event reached a page or a later visit fetched it.
  ojson behalten{{"ip", a.ip}, {"name", a.name}};
  for (const auto& [k, v] : d.items()) behalten[k] = v;
  BekannteGeraete* g = t.geraete;
  const std::uint64_t nummer = g->merke_ergebnis(a.ip, std::move(behalten));
  emit("schritt", d, [g, ip = a.ip, nummer] { g->ergebnis_gezeigt(ip, nummer); });
}

// The device's own name from its status page, else `ersatz`.
std::string name_vom_geraet(const TvZugang& z, const std::string& ip, const std::string& ersatz) {
  try {
    const HttpErgebnis a = z.http("GET", "http://" + ip + ":" + std::to_string(HTTP_PORT) + "/status",
                                    std::nullopt, STATUS_NAME_TIMEOUT_S);
    if (a.status != 200 || a.text.empty()) return ersatz;
    return name_aus_status(a.text).value_or(ersatz);
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, L, "Gerätestatus nicht lesbar");
    return ersatz;
  }
}

}  // namespace

std::shared_ptr<AdbZugang> standard_adb_fabrik(const std::string& ip) {
  return standard_adb_objekt(ip, standard_adb());
}

// ---------------------------------------------------------------- installation

StromArbeit geraet_installieren(const TvInstallationsTeile& t, const json& koerper) {
  Auftrag a;
  const json* ip = gegeben(koerper, "ip");
  if (!ip || !ist_ipv4(*ip)) throw ungueltig("Bitte eine gültige IPv4-Adresse angeben.");
  a.ip = ip->get<std::string>();
  {
    const json* n = gegeben(koerper, "name");
    const auto falsch = [] {
      return ungueltig("Bitte einen Namen für das Gerät angeben (höchstens 60 Zeichen, keine Steuerzeichen).");
    };
    if (!n || !n->is_string()) throw falsch();
    try {
      a.name = detail::pruefe_geraetename(n->get_ref<const std::string&>());
    } catch (const EinrichtungsFehler&) {
      throw falsch();
    }
  }
  const json* r = gegeben(koerper, "rang");
  const std::optional<long long> rang = r ? ganzzahl(*r) : std::nullopt;
  if (!rang || *rang < 1 || *rang > 99) throw ungueltig("Der Rang muss eine Zahl von 1 bis 99 sein.");
  a.rang = *rang;
  const json* p = gegeben(koerper, "platzierung");
  a.platzierung = pruefe_api_platzierung(p ? *p : json());
  braucht_pc(*t.konfig);
  return [t, a](const Emit& emit, Stoppsignal&) { installation(t, a, emit); };
}

StromArbeit geraet_aktualisieren(const TvInstallationsTeile& t, const std::string& ip, const json& koerper) {
  if (!ipv4::gueltig(ip)) throw ungueltig("Ungültige IP-Adresse.");
  const ojson bekannt = t.geraete->bekannte();
  const auto eintrag = bekannt.find(ip);
  if (eintrag == bekannt.end())
    throw FehlerAntwort{404, "Dieses Gerät wurde mit diesem Programm noch nicht eingerichtet.", ojson::object()};
  braucht_pc(*t.konfig);
  Auftrag a;
  a.ip = ip;
  if (const json* p = gegeben(koerper, "platzierung")) {
    a.platzierung = pruefe_api_platzierung(*p);
    for (const char* feld : {"ecke", "groesse_prozent", "nachlauf_s", "mindestens_s", "hoechstens_s"})
      if (!a.platzierung.contains(feld))
        throw ungueltig("Platzierung beim Aktualisieren nur vollständig (alle fünf Felder).");
  }
  std::string bekannter_name;
  if (eintrag->is_object()) {
    if (const auto n = eintrag->find("name"); n != eintrag->end() && n->is_string()) bekannter_name = *n;
    if (const auto r = eintrag->find("rang"); r != eintrag->end()) a.rang = ganzzahl(json::parse(r->dump())).value_or(0);
    if (const auto g = eintrag->find("pin_gesetzt"); g != eintrag->end()) a.pin_behalten = *g == true;
  }
  return [t, a, bekannter_name](const Emit& emit, Stoppsignal&) mutable {
    a.name = name_vom_geraet(*t.zugang, a.ip, bekannter_name);
    installation(t, a, emit);
  };
}

ojson overlayrecht(const AdbFabrik& adb_fabrik, const std::string& ip) {
  if (!ipv4::gueltig(ip)) throw ungueltig("Ungültige IP-Adresse.");
  std::shared_ptr<AdbZugang> adb;
  auto schliesse = [&adb] {
    if (!adb) return;
    try {
      adb->schliesse();
    } catch (...) {
      log::verschluckt(log::Stufe::debug, L, "ADB-Verbindung nicht geschlossen");
    }
  };
  try {
    adb = adb_fabrik(ip);
    adb->verbinde({}, REPARATUR_FRIST_S);
    adb->shell(erlaubnis_befehl());
  } catch (const AdbFehler& f) {
    schliesse();
    throw FehlerAntwort{502, f.what(), ojson::object()};
  } catch (const std::exception& x) {
    schliesse();
    throw FehlerAntwort{502, "Recht konnte nicht gesetzt werden (" + art(x) + ")", ojson::object()};
  }
  schliesse();
  return ojson{{"ok", true}};
}

}  // namespace tarnello
