#include "einrichtung/browser/tv_installation.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "core/basis/json_text.h"
#include "core/basis/log.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/api_platzierung.h"
#include "core/basis/ipv4.h"
#include "einrichtung/browser/ipv4_feld.h"
#include "einrichtung/browser/tv_suche.h"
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

// A failure event: the tools' message, its kind and the household's sentence.
ojson fehler_ereignis(const std::string& meldung) {
  const TvFehlerbild b = tv_fehlerbild(meldung);
  return ojson{{"schritt", "fehler"}, {"meldung", meldung}, {"code", b.code}, {"erklaerung", b.erklaerung}};
}

// Learns what the device calls itself over the connection the setup opens
// anyway: two getprop commands once it is logged in, never a connection of
// their own (a new one could make the TV ask the household again). A
// failure to read them leaves the model unknown and the setup as it was.
class MerktModell : public AdbZugang {
 public:
  MerktModell(std::shared_ptr<AdbZugang> innen, std::optional<std::string>& modell)
      : innen_(std::move(innen)), modell_(modell) {}
  void verbinde(const Bestaetigung& auf_bestaetigung, double frist_s) override {
    innen_->verbinde(auf_bestaetigung, frist_s);
    if (gefragt_) return;
    gefragt_ = true;
    try {
      const std::string hersteller = innen_->shell("getprop ro.product.manufacturer", MODELL_FRIST_S, MODELL_FRIST_S);
      modell_ = geraete_modell(hersteller, innen_->shell("getprop ro.product.model", MODELL_FRIST_S, MODELL_FRIST_S));
    } catch (...) {
      log::verschluckt(log::Stufe::info, L, "Gerätemodell nicht lesbar");
    }
  }
  std::string shell(const std::string& befehl, double lese_frist_s, double transport_frist_s) override {
    return innen_->shell(befehl, lese_frist_s, transport_frist_s);
  }
  void installiere(const std::string& apk_pfad) override { innen_->installiere(apk_pfad); }
  std::string getprop(const std::string& name) override { return innen_->getprop(name); }
  std::string modell() override { return innen_->modell(); }
  void schliesse() override { innen_->schliesse(); }

 private:
  static constexpr double MODELL_FRIST_S = 5;
  std::shared_ptr<AdbZugang> innen_;
  std::optional<std::string>& modell_;
  bool gefragt_ = false;
};

void installation(const TvInstallationsTeile& t, const Auftrag& a, const Emit& emit) {
  if (!t.geraete->installation_beginnt(a.ip)) {
    emit("schritt", fehler_ereignis("Für dieses Gerät läuft bereits eine Einrichtung."));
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
  std::optional<std::string> modell;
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
    // The confirmation step carries its time so that the page counts it down.
    // (Its step name stays the last field, as in every other step event.)
    u.fortschritt = [&emit](const std::string& s) {
      ojson d = ojson::object();
      if (s == "bestaetigen") d["frist_s"] = BESTAETIGUNG_FRIST_S;
      d["schritt"] = s;
      emit("schritt", d);
    };
    u.ergebnis = &ergebnis;
    if (auto adb = t.zugang->adb_fabrik(a.ip)) u.adb_objekt = std::make_shared<MerktModell>(std::move(adb), modell);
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
      t.geraete->merke_geraet(a.ip, a.name, a.rang, a.platzierung, modell);
    } catch (const std::exception& x) {
      meldung = "Einrichtung fehlgeschlagen (" + art(x) + ")";
    }
  }
  const auto neue = ergebnis.find("pin");
  ojson d;
  if (meldung) {
    d = fehler_ereignis(*meldung);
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

TvFehlerbild tv_fehlerbild(const std::string& meldung) {
  // The tools' messages are fixed texts: their beginnings tell the kind.
  struct Art {
    std::string_view anfang;
    const char* code;
    const char* erklaerung;
  };
  static constexpr const char* NICHT_ERREICHT =
      "Der Fernseher antwortet nicht. Bitte prüfen: Ist er eingeschaltet und im selben Heimnetz wie dieser PC, "
      "stimmt die Adresse, und ist „Netzwerk-Debugging“ (oder „ADB-Debugging“) in den Entwickleroptionen "
      "eingeschaltet? Die Anleitung oben zeigt, wo das geht.";
  static constexpr const char* APP_STILL =
      "Die Tarnello-App auf dem Fernseher hat die Einstellungen nicht angenommen. Bitte den Fernseher einmal aus- "
      "und wieder einschalten und es dann noch einmal versuchen.";
  static const Art ARTEN[] = {
      {"Keine Bestaetigung am Fernseher", "keine_bestaetigung",
       "Am Fernseher wurde die Frage „USB-Debugging zulassen?“ nicht rechtzeitig beantwortet. Bitte „Noch einmal "
       "versuchen“ wählen, am Fernseher den Haken bei „Immer von diesem Computer zulassen“ setzen und "
       "„Zulassen“ wählen."},
      {"APK nicht gefunden", "app_fehlt",
       "Die Fernseh-App fehlt in diesem Programm. Bitte Tarnello aus dem vollständigen Paket installieren (es "
       "bringt die Fernseh-App mit) oder dieses Programm mit der App-Datei starten: tarnello-einrichtung --apk "
       "PFAD."},
      {"adb connect zu ", "nicht_erreichbar", NICHT_ERREICHT},
      {"Verbindung zu ", "nicht_erreichbar", NICHT_ERREICHT},
      {"ADB antwortet nicht", "nicht_erreichbar", NICHT_ERREICHT},
      {"ADB-Client fehlgeschlagen", "nicht_erreichbar", NICHT_ERREICHT},
      {"ADB-Schluessel nicht nutzbar", "abgelehnt",
       "Der Fernseher hat diesen PC nicht zugelassen. Bitte noch einmal versuchen und am Fernseher „Zulassen“ "
       "wählen. Wurde früher „Ablehnen“ gewählt, hilft in den Entwickleroptionen „USB-Debugging-Autorisierungen "
       "zurückziehen“."},
      {"ADB-Schluessel", "schluessel",
       "Der Schlüssel dieses PCs für die Verbindung zum Fernseher ist nicht nutzbar. Bitte dieses Programm neu "
       "starten und es noch einmal versuchen."},
      {"Installation fehlgeschlagen", "installation",
       "Die App ließ sich nicht auf dem Fernseher installieren. Bitte prüfen, ob auf dem Fernseher genug Speicher "
       "frei ist, und es noch einmal versuchen."},
      {"APK-Upload fehlgeschlagen", "installation",
       "Die App ließ sich nicht auf den Fernseher übertragen. Bitte die Verbindung prüfen und es noch einmal "
       "versuchen."},
      {"Overlay-Recht", "recht",
       "Die App ist installiert, darf sich aber noch nicht über andere Bilder legen. Bitte es noch einmal "
       "versuchen oder später „Recht reparieren“ wählen."},
      {"Broadcast an die App", "app_still", APP_STILL},
      {"Stick hat den Code abgelehnt", "app_still", APP_STILL},
      {"Unerwartete Antwort des Sticks", "app_still", APP_STILL},
      {"Der Dienst auf dem Stick antwortet nicht", "app_still", APP_STILL},
      {"Der Stick hat die Kopplung abgelehnt", "kopplung_abgelehnt",
       "Der Fernseher hat die Einstellungen abgelehnt. Bitte 5 Minuten warten und es dann noch einmal versuchen."},
      {"Der Stick meldet nach 30 s nicht", "nicht_gekoppelt",
       "Die Einstellungen wurden gesendet, aber der Fernseher meldet sich nicht als eingerichtet. Bitte die "
       "Tarnello-App am Fernseher einmal öffnen und es noch einmal versuchen."},
      {"Für dieses Gerät läuft bereits", "laeuft_bereits",
       "Für dieses Gerät läuft schon eine Einrichtung. Bitte warten, bis sie fertig ist."},
  };
  for (const Art& a : ARTEN)
    if (meldung.rfind(a.anfang, 0) == 0) return {a.code, a.erklaerung};
  return {"unbekannt",
          "Die Einrichtung des Fernsehers ist fehlgeschlagen. Bitte es noch einmal versuchen; die Details unten "
          "nennen den Grund."};
}

std::filesystem::path tv_app_paket(const TvZugang& z) { return z.apk ? *z.apk : standard_apk(); }

bool paket_lesbar(const std::filesystem::path& pfad) {
  std::error_code f;
  if (!std::filesystem::is_regular_file(pfad, f)) return false;
  std::ifstream d(pfad, std::ios::binary);
  return d.good() && d.peek() != std::ifstream::traits_type::eof();
}

bool tv_app_vorhanden(const TvZugang& z) { return paket_lesbar(tv_app_paket(z)); }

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
