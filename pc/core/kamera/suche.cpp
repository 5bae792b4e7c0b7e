#include "core/kamera/suche.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <thread>

#include "core/basis/ascii.h"
#include "core/basis/faden.h"
#include "core/basis/ipv4.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/basis/utf8.h"
#include "core/kamera/adresse.h"
#include "core/kamera/onvif.h"
#include "core/kamera/xml_scan.h"
#include "core/system/netz.h"

namespace tarnello {

namespace {

constexpr std::string_view L = "tarnello.kamera";

constexpr std::string_view NS_SOAP = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view NS_ADRESSIERUNG = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr std::string_view NS_DISCOVERY = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr std::string_view NS_NETZ = "http://www.onvif.org/ver10/network/wsdl";
constexpr std::string_view DISCOVERY_URN = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr std::string_view PROBE_AKTION = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
constexpr std::string_view SCOPE_PRAEFIX = "onvif://www.onvif.org/";

constexpr std::size_t DATAGRAMM_MAX = 65535;

std::string s(std::string_view v) { return std::string(v); }

// The whitespace that a trim removes after the control characters are gone
// (what Unicode counts as white space).
bool ist_weiss(char32_t c) {
  return c == U' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t zeichen(std::string_view t) {
  return static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whitespace-separated entries of the first element of that local name.
std::vector<std::string> eintraege(std::string_view inhalt, std::string_view name) {
  std::vector<std::string> liste;
  xml::Scanner sc(inhalt);
  while (auto t = sc.naechster()) {
    if (t->art != xml::Tag::auf || t->name != name) continue;
    auto roh = xml::schlichter_text(sc, *t);
    if (!roh) continue;
    const std::string text = utf8::kuerze(xml::trimme(detail::xml_text(*roh)), detail::MAX_TEXT);
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t a = 0;
      while (a < rest.size() && xml::ist_leer(rest[a])) ++a;
      std::size_t e = a;
      while (e < rest.size() && !xml::ist_leer(rest[e])) ++e;
      if (e > a) liste.emplace_back(rest.substr(a, e - a));
      rest.remove_prefix(e);
    }
    break;
  }
  return liste;
}

// The first RelatesTo in the envelope's Header, as text.
std::optional<std::string> bezug(std::string_view text) {
  xml::Scanner sc(text);
  bool im_kopf = false;
  while (auto t = sc.naechster()) {
    if (t->name == "Header") {
      if (t->art == xml::Tag::auf) im_kopf = true;
      if (t->art == xml::Tag::zu) return std::nullopt;
      continue;
    }
    if (t->name == "Body") return std::nullopt;
    if (!im_kopf || t->art != xml::Tag::auf || t->name != "RelatesTo") continue;
    const auto roh = xml::schlichter_text(sc, *t);
    if (!roh) return std::nullopt;
    return std::string(xml::trimme(detail::xml_text(utf8::kuerze(*roh, detail::MAX_TEXT))));
  }
  return std::nullopt;
}

std::optional<sys::Adresse> adresse(const std::string& ip, std::uint16_t port) {
  const std::optional<std::uint32_t> a = ipv4::lies(ip);
  if (!a) return std::nullopt;
  return sys::Adresse::v4(*a, port);
}

}  // namespace

// ---- messages ---------------------------------------------------------------

namespace detail {

std::string neue_message_id() {
  Bytes b = zufall_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = hex(b);
  return "uuid:" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string probe(bool typisiert, std::string_view message_id) {
  std::string p = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  p += "<e:Envelope xmlns:e=\"" + s(NS_SOAP) + "\" xmlns:w=\"" + s(NS_ADRESSIERUNG) + "\" xmlns:d=\"" +
       s(NS_DISCOVERY) + "\" xmlns:dn=\"" + s(NS_NETZ) + "\">";
  p += "<e:Header><w:MessageID>" + xml_maskiere(message_id) + "</w:MessageID><w:To>" + s(DISCOVERY_URN) +
       "</w:To><w:Action>" + s(PROBE_AKTION) + "</w:Action></e:Header>";
  p += typisiert ? "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
                 : "<e:Body><d:Probe/></e:Body>";
  p += "</e:Envelope>";
  return p;
}

// ---- parsing ----------------------------------------------------------------

std::optional<std::string> scope_wert(std::string_view scope, std::string_view art) {
  const std::string praefix = s(SCOPE_PRAEFIX) + s(art) + "/";
  if (scope.size() <= praefix.size() || !ascii::gleich_ohne_fall(scope.substr(0, praefix.size()), praefix))
    return std::nullopt;
  const auto cps = utf8::dekodiere(prozent_dekodiert(scope.substr(praefix.size())));
  if (!cps) return std::nullopt;  // cannot happen: the decoding repairs
  std::u32string w;
  // Format characters hide text or turn the text after the name around on a page.
  for (char32_t c : *cps)
    if (c >= 32 && c != 127 && !utf8::ist_formatzeichen(c)) w += c;
  std::size_t a = 0, e = w.size();
  while (a < e && ist_weiss(w[a])) ++a;
  while (e > a && ist_weiss(w[e - 1])) --e;
  w = w.substr(a, std::min(e - a, MAX_FELD));
  if (w.empty()) return std::nullopt;
  return utf8::kodiere(w);
}

std::vector<Fund> parse_antwort(std::string_view datagramm, const Empfang& empfang) {
  std::vector<Fund> funde;
  const std::string text = utf8::repariere(datagramm);
  const std::optional<std::string> zu = bezug(text);
  if (!zu || !empfang.probe_ids.count(*zu)) return funde;
  xml::Scanner sc(text);
  // Where the open match's content begins (npos: none open); a plain index,
  // since GCC 12 takes an optional<Tag> read after reset() for uninitialised.
  std::size_t offen = std::string::npos;
  while (auto t = sc.naechster()) {
    if (t->name != "ProbeMatch") continue;
    if (t->art == xml::Tag::auf) {
      // A nested one belongs to the outer match, which ends at the first close.
      if (offen == std::string::npos) offen = t->ende;
      continue;
    }
    if (t->art != xml::Tag::zu || offen == std::string::npos) continue;
    const std::string_view inhalt = std::string_view(text).substr(offen, t->anfang - offen);
    offen = std::string::npos;
    Fund f;
    f.xaddrs = eintraege(inhalt, "XAddrs");
    f.scopes = eintraege(inhalt, "Scopes");
    if (f.xaddrs.empty() && f.scopes.empty()) continue;
    f.ip = empfang.absender;
    for (const auto& x : f.xaddrs) {
      const auto teile = zerlege_adresse(x);
      const auto a = teile ? ipv4::lies(teile->host) : std::nullopt;
      if (a && std::any_of(empfang.netze.begin(), empfang.netze.end(),
                           [&](const ipv4::Netz& n) { return ipv4::host_in(*a, n); })) {
        f.ip = teile->host;
        break;
      }
    }
    for (const auto& scope : f.scopes) {
      if (!f.name) f.name = scope_wert(scope, "name");
      if (!f.hardware) f.hardware = scope_wert(scope, "hardware");
    }
    funde.push_back(std::move(f));
  }
  return funde;
}

void Fundkarte::fuege_ein(Fund f) {
  auto it = index_.find(f.ip);
  if (it == index_.end()) {
    for (const auto& x : f.xaddrs) {
      const auto bekannt = nach_xaddr_.find(x);
      if (bekannt == nach_xaddr_.end()) continue;
      it = index_.find(funde_[bekannt->second].ip);
      break;
    }
  }
  if (it == index_.end()) {
    if (funde_.size() >= MAX_FUNDE) return;
    it = index_.emplace(f.ip, funde_.size()).first;
    funde_.push_back(Fund{f.ip, {}, {}, std::nullopt, std::nullopt});
    gesehen_.emplace_back();
  }
  Fund& ziel = funde_[it->second];
  Gesehen& g = gesehen_[it->second];
  auto haenge_an = [](std::vector<std::string>& liste, std::set<std::string>& schon, std::size_t& summe,
                      std::vector<std::string>& neue) {
    for (auto& e : neue) {
      const std::size_t n = zeichen(e);
      if (summe + n > MAX_TEXT || schon.count(e)) continue;
      summe += n;
      schon.insert(e);
      liste.push_back(std::move(e));
    }
  };
  const std::size_t vorher = ziel.xaddrs.size();
  haenge_an(ziel.xaddrs, g.xaddrs, g.xaddrs_zeichen, f.xaddrs);
  for (std::size_t i = vorher; i < ziel.xaddrs.size(); ++i) nach_xaddr_.emplace(ziel.xaddrs[i], it->second);
  haenge_an(ziel.scopes, g.scopes, g.scopes_zeichen, f.scopes);
  if (!ziel.name) ziel.name = std::move(f.name);
  if (!ziel.hardware) ziel.hardware = std::move(f.hardware);
}

// ---- one search on one interface ----------------------------------------------

std::vector<Fund> suche_auf(const std::optional<std::string>& schnittstelle, const Suchziel& ziel,
                            double timeout_s, const std::function<void(const Fund&)>& bei_fund) {
  Fundkarte karte;
  const std::optional<sys::Adresse> an = adresse(ziel.ip, ziel.port);
  const std::optional<sys::Adresse> hier = adresse(schnittstelle.value_or("0.0.0.0"), 0);
  if (!an || !hier) return {};
  sys::Ergebnis<sys::Socket> neu = sys::Socket::udp();
  if (!neu) return {};
  const sys::Socket& sock = neu.wert;
  if (!sock.multicast_ttl(1)) return {};
  if (!sock.binde(*hier)) return {};
  if (schnittstelle && !sock.multicast_schnittstelle(hier->ipv4)) return {};

  Empfang empfang;
  empfang.netze = ipv4::lokale_netze(schnittstelle ? std::optional(hier->ipv4) : std::nullopt);
  const std::string id_mit = neue_message_id(), id_ohne = neue_message_id();
  empfang.probe_ids = {id_mit, id_ohne};
  auto sende = [&](bool typisiert) {
    const std::string p = probe(typisiert, typisiert ? id_mit : id_ohne);
    // A refused send is no reason to stop listening for the other Probe's answers.
    (void)sock.sende_an(p.data(), p.size(), *an);
  };
  const double start = monoton_jetzt();
  const double ende = start + timeout_s;
  const double nachprobe = start + NACHPROBE_S;
  bool nachprobe_gesendet = false;
  sende(true);

  std::string puffer(DATAGRAMM_MAX, '\0');
  for (double jetzt = monoton_jetzt(); jetzt < ende; jetzt = monoton_jetzt()) {
    if (!nachprobe_gesendet && jetzt >= nachprobe) {
      sende(false);
      nachprobe_gesendet = true;
    }
    const double bis = nachprobe_gesendet ? ende : std::min(nachprobe, ende);
    const double warte_s = std::max(0.01, bis - jetzt);
    sys::Posten p(sock, true);
    const sys::Ergebnis<int> r = sys::warte(std::span(&p, 1), warte_s);
    if (r && r.wert == 0) continue;
    if (!r) {
      if (r.fehler->art != sys::Fehlerart::unterbrochen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const sys::Ergebnis<sys::Empfangen> n = sock.empfange_von(puffer.data(), puffer.size());
    if (!n) {
      const sys::Fehlerart a = n.fehler->art;
      if (a != sys::Fehlerart::unterbrochen && a != sys::Fehlerart::blockiert)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    empfang.absender = ipv4::text(n.wert.von.ipv4);
    for (auto& f : parse_antwort(std::string_view(puffer.data(), n.wert.laenge), empfang)) {
      if (bei_fund) bei_fund(f);
      karte.fuege_ein(std::move(f));
    }
  }
  return karte.nimm();
}

}  // namespace detail

// ---- the search ---------------------------------------------------------------

std::vector<Fund> suche(double timeout_s, std::optional<std::string> schnittstelle, const Suchziel& ziel,
                        std::optional<std::vector<std::string>> schnittstellen) {
  if (!std::isfinite(timeout_s) || timeout_s < 0) timeout_s = 0;
  timeout_s = std::min(timeout_s, 3600.0);
  std::vector<std::optional<std::string>> wo;
  if (schnittstelle) {
    wo.push_back(std::move(schnittstelle));
  } else {
    for (auto& ip : schnittstellen ? std::move(*schnittstellen) : ipv4::lokale()) wo.push_back(std::move(ip));
  }
  if (wo.empty()) wo.push_back(std::nullopt);

  // Each search ends by its own deadline, so the threads are simply joined.
  std::vector<std::vector<Fund>> funde(wo.size());
  std::vector<std::thread> faeden;
  for (std::size_t i = 0; i < wo.size(); ++i) {
    try {
      // Named by the interface's place in the list: an address would be cut.
      faeden.emplace_back([&funde, i, s = wo[i], ziel, timeout_s] {
        try {
          setze_fadenname("suche-" + std::to_string(i));
          funde[i] = detail::suche_auf(s, ziel, timeout_s);
        } catch (...) {
          log::verschluckt(log::Stufe::warnung, L, "Kamerasuche auf einer Schnittstelle gescheitert");
        }
      });
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Kamerasuche: Faden startet nicht");
    }
  }
  for (auto& t : faeden) t.join();
  detail::Fundkarte alle;
  for (auto& liste : funde)
    for (auto& f : liste) alle.fuege_ein(std::move(f));
  return alle.nimm();
}

}  // namespace tarnello
