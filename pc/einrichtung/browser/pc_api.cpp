#include "einrichtung/browser/pc_api.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/basis/json_text.h"
#include "core/basis/utf8.h"
#include "core/konfig/geraeteregeln.h"
#include "core/system/datei.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

FehlerAntwort ungueltig(std::string meldung) { return FehlerAntwort{400, std::move(meldung), ojson::object()}; }

// A field that is there and not null.
const json* gegeben(const json& objekt, const char* feld) {
  if (!objekt.is_object()) return nullptr;
  const auto it = objekt.find(feld);
  return it == objekt.end() || it->is_null() ? nullptr : &*it;
}

// What tells a newly written key file from the one before: its time, and
// its identity (the file is replaced by a rename), since the file system's
// clock may not move between two writes close together.
std::optional<sys::Dateistempel> stempel(const fs::path& p) { return sys::stempel(p); }

// One PC setup at a time: two at once would each choose a group key and
// could leave the key ring with one and the key file with the other; and the
// second must see that the first has used up the camera session.
std::mutex& pc_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

ojson pc_testen(Einrichtung& e, const json&) {
  const auto nicht_eingerichtet = [] {
    return FehlerAntwort{409, "Bitte zuerst diesen PC einrichten.", ojson{{"code", "nicht_eingerichtet"}}};
  };
  const std::optional<Konfig> konfig = e.konfiguration().lade();
  if (!konfig || konfig->kameras.empty()) throw nicht_eingerichtet();
  const std::optional<std::string> token = e.konfiguration().webhook_token();
  if (!token) throw nicht_eingerichtet();
  const Klientstand s = e.klient().zeige(*token);
  return s.ok ? ojson{{"gezeigt", true}, {"dauer_s", TEST_DAUER_S}} : ojson{{"gezeigt", false}, {"grund", s.grund}};
}

ojson pc_einrichten(Einrichtung& e, const json& koerper) {
  return detail::pc_einrichten(e, koerper,
                               [](const PcArgs& a, PcUmgebung u) { return richte_pc_ein(a, std::move(u)); });
}

namespace detail {

ojson pc_einrichten(Einrichtung& e, const json& koerper, const PcEinrichter& einrichten) {
  // 1. the body, field by field in this order
  std::string name;
  {
    const json* n = gegeben(koerper, "name");
    const auto falsch = [] {
      return ungueltig("Bitte einen Namen für diesen PC angeben (höchstens 60 Zeichen, keine Steuerzeichen).");
    };
    if (!n || !n->is_string()) throw falsch();
    try {
      name = pruefe_geraetename(n->get_ref<const std::string&>());
    } catch (const EinrichtungsFehler&) {
      throw falsch();
    }
  }
  const json* r = gegeben(koerper, "rang");
  const std::optional<long long> rang = r ? ganzzahl(*r) : std::nullopt;
  if (!rang || *rang < PC_RANG_MIN || *rang > PC_RANG_MAX)
    throw ungueltig("Der Rang muss eine Zahl von 1 bis 99 sein.");

  std::vector<std::string> partner;
  if (const json* p = gegeben(koerper, "partner")) {
    const auto falsch = [] { return ungueltig("Partner muss eine Liste von IPv4-Adressen sein."); };
    if (!p->is_array() || p->size() > PARTNER_MAX) throw falsch();
    for (const auto& ip : *p) {
      if (!ist_ipv4(ip)) throw falsch();
      partner.push_back(ip.get<std::string>());
    }
  }
  std::optional<std::string> panel;
  if (const json* p = gegeben(koerper, "panel")) {
    const auto zeichen = p->is_string() ? utf8::dekodiere(p->get_ref<const std::string&>()) : std::nullopt;
    if (!zeichen || zeichen->size() > PANEL_MAX) throw ungueltig("Panel muss ein Text sein.");
    panel = p->get<std::string>();
  }
  const json* roh_platzierung = gegeben(koerper, "platzierung");
  const ojson platzierung = pruefe_api_platzierung(roh_platzierung ? *roh_platzierung : json());
  const json* kamera_id = gegeben(koerper, "kamera_id");
  if (kamera_id && !kamera_id->is_string()) throw ungueltig("Kamera-ID ungültig.");
  // The other PC's key file, read in the page: the same rule as the command
  // line's --gruppe-aus, checked before anything is touched.
  std::optional<std::string> gruppe_text;
  if (const json* g = gegeben(koerper, "gruppenschluessel")) {
    const auto falsch = [] {
      return FehlerAntwort{400,
                           "Diese Datei ist kein Gruppenschlüssel von Tarnello. Bitte die Datei "
                           "„gruppe.schluessel“ vom anderen PC wählen.",
                           ojson{{"code", "gruppenschluessel"}}};
    };
    if (!g->is_string()) throw falsch();
    try {
      Bytes geprueft = gruppenschluessel_aus_text(g->get_ref<const std::string&>());
      gruppe_text = hex(geprueft);
      vergiss(geprueft);
    } catch (const EinrichtungsFehler&) {
      throw falsch();
    }
  }
  struct VergissText {
    std::optional<std::string>& t;
    ~VergissText() {
      if (t) vergiss(*t);
    }
  } vergiss_text{gruppe_text};

  std::lock_guard<std::mutex> nur_eine(pc_lock());
  // 2., 3. the checked camera: the named one, or the only one checked
  const std::optional<Sitzungen::Sitzung> sitzung =
      kamera_id ? e.sitzungen().sitzung(*kamera_id) : e.sitzungen().einzige();
  // Without one, a PC that is set up keeps its stored camera: changing the
  // corner must not need the camera's password again. Its key ring entry
  // and the PIN in use stay as they are. Several checked cameras without a
  // choice still mean none.
  std::optional<Kamera> gespeichert;
  if (!sitzung && (kamera_id || e.sitzungen().stempel().empty()))
    if (const auto k = e.konfiguration().lade())
      for (const auto& c : k->kameras)
        if (!kamera_id || c.id == kamera_id->get_ref<const std::string&>()) {
          gespeichert = c;
          break;
        }
  if (!sitzung && !gespeichert)
    throw FehlerAntwort{409, "Bitte zuerst die Kamera prüfen.", ojson{{"code", "keine_kamera"}}};
  const Kamera& kamera = sitzung ? sitzung->kamera : *gespeichert;

  // 4. the key file as it is before
  const fs::path schluesseldatei = e.konfiguration().pfad().parent_path() / SCHLUESSELDATEI;
  const auto vorher = stempel(schluesseldatei);

  // 5. a fresh PIN, redacted from every message while the setup runs
  const std::string pin = neue_pin();
  e.schwaerzung().pin_merken(pin);
  struct Vergiss {
    Einrichtung& e;
    const std::string& pin;
    ~Vergiss() { e.schwaerzung().pin_vergessen(pin); }
  } vergiss_pin{e, pin};
  // The given group key is redacted the same way while the setup runs.
  std::optional<Vergiss> vergiss_schluessel;
  if (gruppe_text) {
    e.schwaerzung().pin_merken(*gruppe_text);
    vergiss_schluessel.emplace(Vergiss{e, *gruppe_text});
  }

  // 6. the same setup as the command line's, with the checked camera
  PcArgs a;
  a.kamera_ip = kamera.ip;
  a.kamera_name = kamera.name;
  a.name = name;
  a.rang = *rang;
  a.partner = partner;
  a.panel = panel;
  a.platzierung = als_platzierungsangabe(platzierung);
  a.pin = pin;
  a.gruppe_text = gruppe_text;
  a.pin_behalten = !sitzung;
  std::map<std::string, std::string> ergebnis;
  PcUmgebung u;
  u.konfig_pfad = e.konfiguration().pfad();
  u.profile = e.kamera().profile;
  u.klient_fabrik = e.kamera().klient_fabrik;
  u.kandidaten = e.kamera().kandidaten;
  u.ausgabe = [](const std::string&) {};
  u.kamera = kamera;
  if (sitzung) u.kamera_passwort = sitzung->passwort;
  u.ergebnis = &ergebnis;
  u.schluesselbund = e.konfiguration().schluesselbund();

  // 7. failures; the messages are redacted here, while the PIN is still known
  const auto gescheitert = [&](const std::string& meldung) {
    FehlerAntwort f{502, e.schwaerzung().sauber(meldung), ojson::object()};
    // A setup that could not put the PIN hash back leaves the new PIN in
    // force and says so: then this is the one time it is shown.
    if (auto gilt = ergebnis.find("pin"); gilt != ergebnis.end()) f.extra["pin"] = gilt->second;
    return f;
  };
  Konfig konfig;
  try {
    konfig = einrichten(a, std::move(u));
  } catch (const PlatzierungFehler&) {
    throw ungueltig("Platzierung ungültig (Mindest- und Höchstdauer oder Bereich passen nicht).");
  } catch (const EinrichtungsFehler& x) {
    throw gescheitert(x.what());
  } catch (const std::exception& x) {
    throw gescheitert("Einrichtung fehlgeschlagen (" + art(x) + ")");
  }

  // 8. the password now lives in the key ring
  if (sitzung) e.sitzungen().entfernen(sitzung->kamera.id);

  // 9. the answer; a change that kept the PIN in use shows none
  const auto gezeigt = ergebnis.find("pin");
  ojson aus{{"ok", true}, {"konfig", konfig_oeffentlich(konfig)}};
  if (gezeigt != ergebnis.end())
    aus["pin"] = gezeigt->second;
  else if (sitzung)
    aus["pin"] = pin;
  const auto nachher = stempel(schluesseldatei);
  if (nachher && nachher != vorher) {
    aus["schluesseldatei"] = schluesseldatei.string();
    // The new key file's content, this once, so that the page can hand it
    // over as a download: the file itself lies in a hidden folder.
    sys::Gelesen inhalt = sys::lies_datei(schluesseldatei, 4096, sys::Verweis::nicht_folgen);
    if (inhalt.stand == sys::Gelesen::Stand::gelesen) aus["schluesseldatei_inhalt"] = inhalt.text;
    vergiss(inhalt.text);
  }
  // 10. the client on what was just written; a client that does not start
  // leaves the setup done all the same
  const Klientstand klient = e.klient().starte(e.konfiguration().pfad(), e.halt());
  aus["klient"] = klient.ok ? ojson{{"laeuft", true}} : ojson{{"laeuft", false}, {"grund", klient.grund}};
  return aus;
}

}  // namespace detail

}  // namespace tarnello
