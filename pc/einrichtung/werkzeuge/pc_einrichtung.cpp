#include "einrichtung/werkzeuge/pc_einrichtung.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/kamera/zugangsparameter.h"
#include "core/system/konsole.h"
#include "core/system/datei.h"
#include "core/system/pfade.h"
#include "einrichtung/werkzeuge/koppeln.h"

namespace tarnello {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOGGER = "tarnello.setup";
// Credentials and key files are a few lines; anything larger is not one.
constexpr std::size_t DATEI_MAX = 64 * 1024;

// Reading a small file the user named failed.
TARNELLO_FEHLERART(DateiFehler, Fehler);
// A key file that does not hold a 32-byte key in hex.
TARNELLO_FEHLERART(SchluesselFehler, Fehler);

bool leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimme(std::string_view s) {
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ohne_umrahmung(std::string_view s, char zeichen) {
  while (!s.empty() && s.front() == zeichen) s.remove_prefix(1);
  while (!s.empty() && s.back() == zeichen) s.remove_suffix(1);
  return s;
}

fs::path mit_heim(const fs::path& pfad) {
  const std::string s = pfad.string();
  if (s.empty() || s[0] != '~' || (s.size() > 1 && s[1] != '/')) return pfad;
  const auto heim = sys::heimordner();
  if (!heim) return pfad;
  return *heim / s.substr(s.size() > 1 ? 2 : 1);
}

// A small regular file as it is; DateiFehler (with the system reason only) otherwise.
std::string lies_roh(const fs::path& pfad, std::size_t hoechstens,
                     sys::Verweis verweis = sys::Verweis::folgen) {
  sys::Gelesen g = sys::lies_datei(pfad, hoechstens, verweis);
  switch (g.stand) {
    case sys::Gelesen::Stand::gelesen:
      return std::move(g.text);
    case sys::Gelesen::Stand::keine_datei:
      throw DateiFehler("keine gewoehnliche Datei");
    case sys::Gelesen::Stand::zu_gross:
      throw DateiFehler("Datei zu gross");
    case sys::Gelesen::Stand::fehlt:
    case sys::Gelesen::Stand::nicht_lesbar:
      break;
  }
  throw DateiFehler(std::generic_category().message(g.grund.value()));
}

// A small regular UTF-8 file; DateiFehler (with the system reason only) otherwise.
std::string lies_klein(const fs::path& pfad) {
  std::string text = lies_roh(pfad, DATEI_MAX);
  if (!utf8::gueltig(text)) throw DateiFehler("kein gueltiges UTF-8");
  return text;
}

// What a file held before this run, so that a failed run can put it back.
struct DateiStand {
  fs::path pfad;
  std::optional<std::string> inhalt;  // absent: there was no file
  unsigned modus = 0600;
  std::optional<fs::path> verweis;  // the file was a symbolic link to this
  ~DateiStand() {
    if (inhalt) vergiss(*inhalt);  // an old key file holds a group key
  }
};

// A file this run may replace; a file that is there but cannot be read could
// not be put back, so the run stops before its first write.
DateiStand merke_datei(const fs::path& pfad) {
  DateiStand s{pfad, std::nullopt, 0600, std::nullopt};
  std::error_code ec;
  const fs::file_status typ = fs::symlink_status(pfad, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return s;
  } else if (fs::is_symlink(typ)) {
    // The writes replace the link itself; putting it back means the link.
    s.verweis = fs::read_symlink(pfad, ec);
    if (!ec) return s;
  } else {
    try {
      // It was no link a moment ago; one put there since is not followed.
      s.inhalt = lies_roh(pfad, 4 * 1024 * 1024, sys::Verweis::nicht_folgen);
      const fs::file_status jetzt = fs::status(pfad, ec);
      if (!ec) s.modus = static_cast<unsigned>(jetzt.permissions() & fs::perms::mask);
      return s;
    } catch (const std::exception& e) {
      throw EinrichtungsFehler("Datei " + pfad.string() + " nicht lesbar (" + art(e) +
                               "); es wurde nichts gespeichert");
    }
  }
  throw EinrichtungsFehler("Datei " + pfad.string() +
                           " nicht lesbar (kein Zugriff); es wurde nichts gespeichert");
}

// Whether the file is as it was before the run: a write that failed before
// its rename (a full disk) leaves it so, and then nothing needs putting back.
bool unveraendert(const DateiStand& s) {
  std::error_code ec;
  const fs::file_status typ = fs::symlink_status(s.pfad, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory && !s.inhalt && !s.verweis;
  if (s.verweis) {
    if (!fs::is_symlink(typ)) return false;
    const fs::path ziel = fs::read_symlink(s.pfad, ec);
    return !ec && ziel == *s.verweis;
  }
  if (!s.inhalt || !fs::is_regular_file(typ)) return false;
  if (static_cast<unsigned>(typ.permissions() & fs::perms::mask) != s.modus) return false;
  try {
    std::string jetzt = lies_roh(s.pfad, s.inhalt->size() + 1, sys::Verweis::nicht_folgen);
    const bool gleich = jetzt == *s.inhalt;
    vergiss(jetzt);  // an old key file holds a group key
    return gleich;
  } catch (const std::exception&) {
    return false;
  }
}

using DateiHersteller = std::function<void(const fs::path&, std::string_view, unsigned)>;

void stelle_her(const DateiStand& s, const DateiHersteller& schreibe) {
  if (unveraendert(s)) return;
  try {
    if (s.verweis) {
      const fs::path temp = s.pfad.string() + "." + hex(zufall_bytes(8)) + ".tmp";
      fs::create_symlink(*s.verweis, temp);
      std::error_code ec;
      fs::rename(temp, s.pfad, ec);
      if (ec) {
        fs::remove(temp);
        throw fs::filesystem_error("Verweis nicht wiederhergestellt", s.pfad, ec);
      }
      return;
    }
    if (!s.inhalt) {
      sys::entferne_dauerhaft(s.pfad);
      return;
    }
    if (schreibe) {
      schreibe(s.pfad, *s.inhalt, s.modus);
      return;
    }
    sys::Dauerhaft wie;
    wie.modus = s.modus;
    sys::schreibe_dauerhaft(s.pfad, *s.inhalt, wie);
  } catch (const std::exception&) {
    // A put-back that failed before its rename left the file as it was.
    if (!unveraendert(s)) throw;
  }
}

// The folders above the file that do not exist yet, the deepest first.
std::vector<fs::path> fehlende_ordner(const fs::path& datei) {
  std::vector<fs::path> fehlend;
  std::error_code ec;
  for (fs::path p = datei.parent_path(); !p.empty() && !fs::exists(p, ec) && !ec; p = p.parent_path()) {
    fehlend.push_back(p);
    if (p == p.parent_path()) break;
  }
  return fehlend;
}

// A key file's content, read from a path or handed over in memory, holds
// one 32-byte key in hex with white space around it, and nothing else.
Bytes schluessel_im_text(std::string_view text) {
  if (text.size() > DATEI_MAX) throw DateiFehler("Datei zu gross");
  if (!utf8::gueltig(text)) throw DateiFehler("kein gueltiges UTF-8");
  auto b = von_hex(trimme(text));
  if (!b || b->size() != 32) {
    if (b) vergiss(*b);
    throw SchluesselFehler("kein Schluessel");
  }
  return std::move(*b);
}

[[noreturn]] void bund_fehler(const std::exception& e) {
  if (dynamic_cast<const SchluesselbundGesperrt*>(&e))
    throw EinrichtungsFehler("Schluesselbund ist gesperrt; " + std::string(ENTSPERR_HINWEIS) +
                             "; es wurde nichts gespeichert");
  throw EinrichtungsFehler("Schluesselbund nicht verfuegbar (" + art(e) +
                           "); es wurde nichts gespeichert");
}

void standard_ausgabe(const std::string& zeile) { std::cout << zeile << std::endl; }

// One line from standard input without its line end; absent at the end of input.
std::optional<std::string> lies_zeile() {
  std::string zeile;
  if (!std::getline(std::cin, zeile)) return std::nullopt;
  if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
  return zeile;
}

}  // namespace

// ---------------------------------------------------------------- key ring

Schluesselbund Schluesselbund::system() {
  return {hole_geheimnis, setze_geheimnis, loesche_geheimnis};
}

// ---------------------------------------------------------------- candidates and camera

std::vector<Kandidat> standard_kandidaten(const Profile& profile) {
  std::vector<Kandidat> liste;
  auto nimm = [&](int port, const std::string& pfad) {
    Kandidat k{port, pfad};
    if (std::find(liste.begin(), liste.end(), k) == liste.end()) liste.push_back(std::move(k));
  };
  for (const auto& p : profile)
    for (const auto& pfad : p.onvif_pfade) nimm(p.onvif_port, pfad);
  for (int port : GENERISCHE_PORTS)
    for (auto pfad : GENERISCHE_PFADE) nimm(port, std::string(pfad));
  return liste;
}

std::unique_ptr<OnvifKlient> standard_fabrik(const std::string& ip, const std::string& benutzer,
                                             const std::string& passwort, int port,
                                             const std::string& pfad) {
  return std::make_unique<OnvifKlient>(ip, benutzer, passwort, port, pfad);
}

Kamera ermittle_kamera(const std::string& ip, const std::string& benutzer, const std::string& passwort,
                       const Profile& profile, const KlientFabrik& klient_fabrik,
                       const std::optional<std::vector<Kandidat>>& kandidaten, const std::string& name,
                       const Ausgabe& ausgabe, double suche_timeout_s) {
  const KlientFabrik& fabrik = klient_fabrik ? klient_fabrik : KlientFabrik(standard_fabrik);
  const std::vector<Kandidat> liste = kandidaten ? *kandidaten : standard_kandidaten(profile);
  std::unique_ptr<OnvifKlient> klient;
  std::map<std::string, std::string> info;
  std::optional<Kandidat> treffer;
  // Each candidate gets exactly one request: a refused login is never tried
  // again, because cameras lock a client out after a few refusals.
  for (const auto& [port, pfad] : liste) {
    if (ausgabe) ausgabe("Probiere Port " + std::to_string(port) + " Pfad " + pfad + " ...");
    try {
      auto k = fabrik(ip, benutzer, passwort, port, pfad);
      info = k->geraeteinfo(suche_timeout_s);
      klient = std::move(k);
      treffer = Kandidat{port, pfad};
      break;
    } catch (const std::exception& e) {
      log::debug(LOGGER, "Kandidat Port " + std::to_string(port) + " ohne Antwort (" + art(e) + ")");
    }
  }
  if (!treffer)
    throw EinrichtungsFehler("Kamera " + ip +
                             " antwortet auf keinem bekannten ONVIF-Port/-Pfad (IP, Benutzer und "
                             "Passwort pruefen; ONVIF in der Kamera-App aktivieren)");

  const Profil& profil = waehle(profile, info["Manufacturer"]);
  klient->entdecke_dienste();
  const std::vector<MedienProfil> medien = klient->profile();
  if (medien.empty()) throw EinrichtungsFehler("Die Kamera meldet keine Stream-Profile");
  const MedienProfil* kleinstes = &medien.front();
  auto flaeche = [](const MedienProfil& m) {
    return static_cast<long long>(m.breite) * static_cast<long long>(m.hoehe);
  };
  for (const auto& m : medien)
    if (flaeche(m) < flaeche(*kleinstes)) kleinstes = &m;  // strict: the first of a tie stays

  Kamera kamera;
  kamera.stream_uri = detail::ohne_zugang(klient->stream_uri(kleinstes->token));
  kamera.id = kamera_id(info["SerialNumber"], ip);
  kamera.name = name;
  kamera.ip = ip;
  kamera.port = treffer->first;
  kamera.pfad = treffer->second;
  kamera.benutzer = benutzer;
  kamera.profil_id = profil.id;
  kamera.ohne_ereignisse = false;
  return kamera;
}

// ---------------------------------------------------------------- credentials file

std::pair<std::string, std::string> lies_zugangsdatei(const fs::path& pfad) {
  std::string text;
  try {
    text = lies_klein(mit_heim(pfad));
  } catch (const DateiFehler&) {
    throw EinrichtungsFehler("Zugangsdatei " + pfad.string() + " nicht lesbar");
  }
  std::map<std::string, std::string, std::less<>> werte;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t ende = rest.find('\n');
    std::string_view zeile = trimme(rest.substr(0, ende));
    rest = ende == std::string_view::npos ? std::string_view() : rest.substr(ende + 1);
    if (zeile.empty() || zeile.front() == '#') continue;
    std::size_t gleich = zeile.find('=');
    if (gleich == std::string_view::npos) continue;
    std::string_view wert = trimme(zeile.substr(gleich + 1));
    wert = ohne_umrahmung(ohne_umrahmung(wert, '"'), '\'');
    werte[std::string(trimme(zeile.substr(0, gleich)))] = std::string(wert);
  }
  auto erster = [&](const auto& schluessel) {
    for (auto k : schluessel)
      if (auto it = werte.find(k); it != werte.end() && !it->second.empty()) return it->second;
    return std::string();
  };
  std::string benutzer = erster(ZUGANG_BENUTZER);
  std::string passwort = erster(ZUGANG_PASSWORT);
  if (benutzer.empty() || passwort.empty())
    throw EinrichtungsFehler(
        "In der Zugangsdatei fehlen KAMERA_BENUTZER/TAPO_EMAIL oder KAMERA_PASSWORT/TAPO_PASSWORD");
  return {std::move(benutzer), std::move(passwort)};
}

// ---------------------------------------------------------------- console

std::string frage_konsole(const std::string& frage) {
  std::cout << frage << std::flush;
  auto zeile = lies_zeile();
  if (!zeile) throw EinrichtungsFehler("Keine Eingabe (Eingabe beendet)");
  return *zeile;
}

std::string frage_konsole_verdeckt(const std::string& frage) {
  std::optional<std::string> zeile;
  auto frage_und_lies = [&] {
    std::cout << frage << std::flush;
    zeile = lies_zeile();
  };
  if (!sys::ohne_echo(frage_und_lies)) frage_und_lies();
  if (!zeile) throw EinrichtungsFehler("Keine Eingabe (Eingabe beendet)");
  return *zeile;
}

// ---------------------------------------------------------------- helpers

namespace detail {

Gruppenwahl waehle_gruppe(const std::optional<fs::path>& gruppe_aus, const Schluesselbund& bund,
                          const std::optional<std::string>& gruppe_text) {
  std::optional<Bytes> gespeichert;
  try {
    if (auto text = bund.hole(std::string(GRUPPE_EINTRAG))) {
      // A stored value that is no key (empty, damaged) never made this PC a
      // group member: it counts as none, so that a usable key takes its place.
      auto b = von_hex(*text);
      if (b && b->size() == 32) gespeichert = std::move(b);
    }
  } catch (const std::exception& e) {
    bund_fehler(e);
  }
  Gruppenwahl w;
  if (gruppe_aus || gruppe_text) {
    const std::string herkunft =
        gruppe_aus ? "--gruppe-aus " + gruppe_aus->string() : std::string("Gruppenschluesseldatei");
    try {
      std::string text = gruppe_aus ? lies_klein(mit_heim(*gruppe_aus)) : std::string();
      w.schluessel = schluessel_im_text(gruppe_aus ? text : *gruppe_text);
      vergiss(text);
    } catch (const std::exception& e) {
      throw EinrichtungsFehler(herkunft + ": kein gueltiger Gruppenschluessel (64 Hex-Zeichen erwartet): " +
                               art(e));
    }
    w.ersetzt = gespeichert && *gespeichert != w.schluessel;
  } else if (gespeichert) {
    w.schluessel = *gespeichert;
  } else {
    w.schluessel = zufall_bytes(32);
    w.neu = true;
  }
  return w;
}

Bytes gruppenschluessel_aus_text(std::string_view text) {
  try {
    return schluessel_im_text(text);
  } catch (const std::exception& e) {
    throw EinrichtungsFehler("Gruppenschluesseldatei: kein gueltiger Gruppenschluessel (64 Hex-Zeichen "
                             "erwartet): " + art(e));
  }
}

void schreibe_privat(const fs::path& ziel, std::string_view text,
                     const std::function<void(const fs::path&)>& vor_umbenennen) {
  sys::Dauerhaft wie;
  wie.modus = 0600;
  wie.vor_umbenennen = vor_umbenennen;
  sys::schreibe_dauerhaft(ziel, text, wie);
}

std::string neue_uuid() {
  Bytes b = zufall_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string pruefe_geraetename(std::string_view name) {
  std::string_view n = trimme(name);
  if (!name_gueltig(n))
    throw EinrichtungsFehler(
        "Der Geraetename ist ungueltig: 1 bis 60 Zeichen, ohne Zeilenumbrueche und Steuerzeichen");
  return std::string(n);
}

std::string ohne_zugang(std::string_view uri) {
  const auto schema = uri.find("://");
  if (schema == std::string_view::npos) return std::string(uri);
  const std::size_t anfang = schema + 3;
  const std::size_t ende = std::min(uri.find_first_of("/?#", anfang), uri.size());
  const auto at = uri.substr(anfang, ende - anfang).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, anfang)) + std::string(uri.substr(anfang + at + 1));
}

}  // namespace detail

// ---------------------------------------------------------------- setup

Konfig richte_pc_ein(const PcArgs& args, PcUmgebung u) {
  const Ausgabe ausgabe = u.ausgabe ? u.ausgabe : Ausgabe(standard_ausgabe);
  const fs::path konfig_pfad = u.konfig_pfad ? *u.konfig_pfad : standard_pfad();
  const Schluesselbund bund = u.schluesselbund ? *u.schluesselbund : Schluesselbund::system();
  // The name goes into the status line that the setup program reads back
  // line by line: checked before anything else, above all before the camera.
  const std::string geraetename = detail::pruefe_geraetename(args.name);

  // 1. camera and password
  Kamera kamera;
  std::optional<std::string> passwort;
  if (u.kamera) {
    kamera = *u.kamera;
    passwort = u.kamera_passwort;
  } else {
    std::string benutzer;
    passwort.emplace();
    if (args.zugangsdatei) {
      std::tie(benutzer, *passwort) = lies_zugangsdatei(*args.zugangsdatei);
    } else {
      const Frage fb = u.frage_benutzer ? u.frage_benutzer : Frage(frage_konsole);
      const Frage fp = u.frage_passwort ? u.frage_passwort : Frage(frage_konsole_verdeckt);
      benutzer = std::string(trimme(fb("Kamera-Benutzer: ")));
      *passwort = fp("Kamera-Passwort: ");
    }
    const Profile profile = u.profile ? *u.profile : lade();
    const std::string name =
        args.kamera_name && !args.kamera_name->empty() ? *args.kamera_name : std::string("Kamera");
    kamera = ermittle_kamera(args.kamera_ip, benutzer, *passwort, profile, u.klient_fabrik,
                             u.kandidaten, name, ausgabe);
  }

  // 2. group key
  detail::Gruppenwahl gruppe = detail::waehle_gruppe(args.gruppe_aus, bund, args.gruppe_text);

  // 3. existing configuration
  Konfig k;
  std::optional<Konfig> bisher;
  try {
    bisher = Konfig::lade(konfig_pfad);
  } catch (const KonfigFehlt&) {
    // a first setup
  }
  if (bisher) {
    const Konfig& alt = *bisher;
    k.geraet_id = alt.geraet_id;
    k.kameras = alt.kameras;
    auto it = std::find_if(k.kameras.begin(), k.kameras.end(),
                           [&](const Kamera& c) { return c.id == kamera.id; });
    if (it != k.kameras.end())
      *it = kamera;
    else
      k.kameras.push_back(kamera);
    k.platzierung = alt.platzierung;
  } else {
    k.geraet_id = detail::neue_uuid();
    k.kameras = {kamera};
  }

  // 4. overrides, 5. placement check on the merged values (before they are
  // narrowed into the record)
  try {
    pruefe_platzierung(args.platzierung.ueber(Platzierungsangabe::von(k.platzierung)));
  } catch (const KoppeldatenFehler& e) {
    throw PlatzierungFehler(std::string("Platzierung ungueltig: ") + e.what());
  }
  k.platzierung = args.platzierung.auf(k.platzierung);

  // 6. the record
  k.name = geraetename;
  k.rang = args.rang;
  k.partner_ips = args.partner;
  k.panel = args.panel;
  k.pruefe();

  // 7. PIN
  const std::string pin = args.pin && !args.pin->empty() ? *args.pin : neue_pin();
  if (!pin_gueltig(pin)) throw EinrichtungsFehler("Die PIN muss aus 6 Ziffern bestehen");
  const std::string pin_hash = hash_pin(pin);

  // 8.-12. From the first write on, the run is one transaction: when any
  // later step fails (a key ring entry, the configuration, the key file, a
  // progress line), everything it wrote is put back as it was. Otherwise the
  // new PIN would be in force without having been shown, or a new group key
  // would stay stored without its key file, which later runs never write.
  // Only what this run changes is written: a kept password or PIN is not
  // touched, so a failed change cannot lose it either.
  bool pin_setzen = true;
  if (args.pin_behalten) {
    try {
      const auto gespeichert = bund.hole(std::string(PIN_EINTRAG));
      pin_setzen = !gespeichert || gespeichert->empty();
    } catch (const std::exception& e) {
      bund_fehler(e);
    }
  }
  std::vector<std::pair<std::string, std::string>> eintraege;
  if (passwort) eintraege.emplace_back(kamera_eintrag(kamera.id), *passwort);
  eintraege.emplace_back(std::string(GRUPPE_EINTRAG), hex(gruppe.schluessel));
  if (pin_setzen) eintraege.emplace_back(std::string(PIN_EINTRAG), pin_hash);
  std::vector<std::optional<std::string>> bund_vorher;
  try {
    for (const auto& eintrag : eintraege) bund_vorher.push_back(bund.hole(eintrag.first));
  } catch (const std::exception& e) {
    bund_fehler(e);
  }
  const fs::path schluessel_ziel = konfig_pfad.parent_path() / SCHLUESSELDATEI;
  // The key file goes with a new group, and also with a key that is stored
  // but never got its configuration: a first setup that was ended between
  // the key ring and konfig.json (the key file lies between the two, so it
  // may be missing too). Otherwise no later run would ever write the file the
  // other PCs need.
  const bool schluessel_schreiben = gruppe.neu || (!bisher && !args.gruppe_aus && !args.gruppe_text);
  const DateiStand konfig_vorher = merke_datei(konfig_pfad);
  const std::optional<DateiStand> schluessel_vorher =
      schluessel_schreiben ? std::optional<DateiStand>(merke_datei(schluessel_ziel)) : std::nullopt;
  const std::vector<fs::path> neue_ordner = fehlende_ordner(konfig_pfad);

  std::size_t eintraege_begonnen = 0;
  bool im_schluesselbund = true, konfig_begonnen = false, schluessel_begonnen = false;
  try {
    // 8. key ring, in this order
    for (const auto& [name, wert] : eintraege) {
      ++eintraege_begonnen;  // a failed write may still have stored the value
      bund.setze(name, wert);
    }
    im_schluesselbund = false;

    // 9. key file, before the configuration: a konfig.json on disk means the
    // key file was written too
    std::optional<fs::path> schluesseldatei;
    if (schluessel_schreiben) {
      const std::string text = hex(gruppe.schluessel) + "\n";
      schluessel_begonnen = true;
      if (u.schreibe_schluesseldatei)
        u.schreibe_schluesseldatei(schluessel_ziel, text);
      else
        detail::schreibe_privat(schluessel_ziel, text);
      schluesseldatei = schluessel_ziel;
    }

    // 10. configuration
    konfig_begonnen = true;
    if (u.speichere_konfig)
      u.speichere_konfig(k, konfig_pfad);
    else
      k.speichere(konfig_pfad);

    // 11. result
    if (u.ergebnis && pin_setzen) (*u.ergebnis)["pin"] = pin;

    // 12. progress lines
    ausgabe("Kamera erkannt: " + kamera.id + " (Profil " + kamera.profil_id + ", Port " +
            std::to_string(kamera.port) + ")");
    if (zugangsparameter::in_adresse(kamera.stream_uri))
      ausgabe("WARNUNG: Die Stream-Adresse der Kamera enthaelt Zugangsdaten als Parameter; sie gehen "
              "nur an die Kamera, stehen aber in der Konfigurationsdatei.");
    ausgabe("Konfiguration gespeichert: " + konfig_pfad.string());
    if (gruppe.ersetzt)
      ausgabe("WARNUNG: Gruppenschluessel ersetzt; dieses Geraet gehoert jetzt zur neuen Gruppe.");
    if (schluesseldatei)
      ausgabe("Neuer Gruppenschluessel liegt in " + schluesseldatei->string() +
              ". Fuer jedes weitere Geraet wird er gebraucht (--gruppe-aus DATEI); danach koennen Sie "
              "die Datei loeschen.");
  } catch (const std::exception& e) {
    if (u.ergebnis) u.ergebnis->erase("pin");
    std::vector<std::string> offen;  // what could not be put back
    auto zurueck = [&](const std::string& was, const std::function<void()>& tu) {
      try {
        tu();
      } catch (const std::exception& z) {
        log::warnung(LOGGER, was + " nicht zurueckgesetzt (" + art(z) + ")");
        offen.push_back(was);
      }
    };
    if (schluessel_begonnen)
      zurueck(schluessel_ziel.string(), [&] { stelle_her(*schluessel_vorher, u.stelle_datei_her); });
    if (konfig_begonnen) zurueck(konfig_pfad.string(), [&] { stelle_her(konfig_vorher, u.stelle_datei_her); });
    if (konfig_begonnen || schluessel_begonnen)
      for (const auto& o : neue_ordner) {
        std::error_code ec;
        fs::remove(o, ec);  // only while empty
      }
    bool pin_offen = false;
    for (std::size_t i = eintraege_begonnen; i-- > 0;) {
      const std::string& name = eintraege[i].first;
      const std::size_t vorher_offen = offen.size();
      zurueck(name, [&] {
        if (bund_vorher[i])
          bund.setze(name, *bund_vorher[i]);
        else
          bund.loesche(name);
      });
      if (name == PIN_EINTRAG && offen.size() > vorher_offen) pin_offen = true;
    }
    if (offen.empty()) {
      vergiss(gruppe.schluessel);
      if (im_schluesselbund) bund_fehler(e);
      throw;
    }
    // The new PIN may be the one in force now: then it is shown after all.
    bool pin_gilt = false;
    if (pin_offen) {
      try {
        pin_gilt = bund.hole(std::string(PIN_EINTRAG)) == pin_hash;
      } catch (const std::exception&) {
        pin_gilt = true;  // unknown: better shown once than lost
      }
    }
    if (pin_gilt && u.ergebnis) (*u.ergebnis)["pin"] = pin;
    std::string liste;
    for (const auto& o : offen) liste += (liste.empty() ? "" : ", ") + o;
    const std::string grund =
        im_schluesselbund ? "Schluesselbund nicht verfuegbar (" + art(e) + ")"
        : dynamic_cast<const EinrichtungsFehler*>(&e) ? std::string(e.what())
                                                       : "Einrichtung abgebrochen (" + art(e) + ")";
    vergiss(gruppe.schluessel);
    throw EinrichtungsFehler(grund + "; nicht alles liess sich zuruecksetzen: " + liste +
                             (pin_gilt ? "; die neue PIN gilt" : ""));
  }
  vergiss(gruppe.schluessel);
  return k;
}

}  // namespace tarnello
