/*
 * Talks SOAP over HTTP to one camera: device data, media profiles, stream and snapshot addresses,
 * and motion events through a pull subscription. Each request goes through post, which adds a
 * login header and turns failures into exceptions; the functions in detail then read the answer
 * tag by tag and give absent or empty results for what they cannot find. entdecke_dienste replaces
 * the service addresses that later calls use. abonnieren stores the pull address that verlaengern
 * and ziehe need, and abbestellen clears it. The client takes no lock around this state.
 */
#include "core/kamera/onvif.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <thread>

#include "core/basis/utf8.h"
#include "core/basis/uhr.h"
#include "core/kamera/xml_scan.h"
#include "core/system/zeit.h"

namespace tarnello {

namespace {

constexpr std::string_view NS_SOAP = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view NS_ADRESSE = "http://www.w3.org/2005/08/addressing";
constexpr std::string_view NS_WSSE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view NS_WSU =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view TYP_DIGEST =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view TYP_BASE64 =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// A hostile camera could fill a pull answer with items; far more than any
// real answer (20 messages of a few items each) is dropped.
constexpr std::size_t EREIGNISSE_MAX = 1000;
// Bounds the profile list in the same way.
constexpr std::size_t PROFILE_MAX = 1000;

std::string s(std::string_view v) { return std::string(v); }

using xml::ist_leer;
using xml::lokal;
using xml::schlichter_text;
using xml::Scanner;
using xml::Tag;
using xml::trimme;

bool nur_leer(std::string_view v) {
  return std::all_of(v.begin(), v.end(), ist_leer);
}

// The raw value of an attribute (any prefix) in a tag's attribute text.
std::optional<std::string_view> attribut(std::string_view a, std::string_view name) {
  // Walks name, '=' and quoted value in turn instead of searching for the name, so text inside
  // another value is not mistaken for an attribute: in a="token=1" token="x" the token is x. The
  // first malformed attribute ends the search with absent. References in the value are still
  // undecoded; callers pass it through xml_text.
  std::size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && ist_leer(a[i])) ++i;
    std::size_t n0 = i;
    while (i < a.size() && a[i] != '=' && !ist_leer(a[i])) ++i;
    std::string_view n = a.substr(n0, i - n0);
    while (i < a.size() && ist_leer(a[i])) ++i;
    if (i >= a.size() || a[i] != '=') return std::nullopt;
    ++i;
    while (i < a.size() && ist_leer(a[i])) ++i;
    if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) return std::nullopt;
    char q = a[i++];
    std::size_t w0 = i;
    std::size_t w1 = a.find(q, i);
    if (w1 == std::string_view::npos) return std::nullopt;
    if (lokal(n) == name) return a.substr(w0, w1 - w0);
    i = w1 + 1;
  }
  return std::nullopt;
}

template <class Passt>
std::optional<std::string> erstes_feld(std::string_view xml, Passt passt) {
  // A matching element without plain text is passed over and the search goes on to the next match.
  // The result may be an empty string, which differs from absent, so callers that need a value
  // test for both. Decoding comes before trimming, so blanks written as references are trimmed
  // too.
  Scanner sc(xml);
  while (auto t = sc.naechster()) {
    if (t->art != Tag::auf || !passt(t->name)) continue;
    if (auto text = schlichter_text(sc, *t)) return s(trimme(detail::xml_text(*text)));
  }
  return std::nullopt;
}

// Whole non-negative number; digit runs saturate, anything else gives 0.
int ganz(std::string_view v) {
  v = trimme(v);
  if (v.empty()) return 0;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // n is at most INT_MAX before each step, so n * 10 + 9 fits a long long. "1920" gives 1920,
    // "99999999999" stops at 2147483647, and "-5" or "12px" gives 0.
    n = std::min<long long>(INT_MAX, n * 10 + (c - '0'));
  }
  return static_cast<int>(n);
}

bool gleich_ohne_fall(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// An ISO 8601 duration in seconds: 60 gives "PT60S".
std::string laufzeit_text(int s) { return "PT" + std::to_string(s) + "S"; }

}  // namespace

// ---- texts ------------------------------------------------------------------

namespace detail {

// Decodes references in a single pass, so nothing is decoded twice: "&amp;lt;" gives "&lt;", not
// "<". When a reference is unknown or malformed, only its '&' is copied and reading resumes right
// behind it, which leaves the text as it was written.
std::string xml_text(std::string_view roh) {
  std::string out;
  out.reserve(roh.size());
  std::size_t i = 0;
  while (i < roh.size()) {
    char c = roh[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // The longest reference is "&#x10FFFF;" or a few more leading zeros.
    // Look for the ';' only as far as a reference can reach: a search to the
    // end for every '&' would be quadratic on a text full of them.
    std::size_t semi = roh.substr(i + 1, 16).find(';');
    // The hit counts from i + 1, where the slice began, and is turned into an index into roh here.
    // For a '&' at the very end the slice is empty, so the character is simply copied.
    if (semi != std::string_view::npos) semi += i + 1;
    if (semi == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    std::string_view ref = roh.substr(i + 1, semi - i - 1);
    bool ok = true;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view ziffern = ref.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      ok = !ziffern.empty();
      for (char z : ziffern) {
        int w;
        if (z >= '0' && z <= '9') w = z - '0';
        else if (hex && z >= 'a' && z <= 'f') w = z - 'a' + 10;
        else if (hex && z >= 'A' && z <= 'F') w = z - 'A' + 10;
        else {
          ok = false;
          break;
        }
        // The cap is one past the highest code point, so a long digit run stays out of range and
        // is rejected below instead of wrapping round to a valid character.
        cp = std::min<unsigned long>(0x110000, cp * (hex ? 16 : 10) + w);
      }
      // XML allows no NUL and no surrogates; such references stay as written.
      if (ok && (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) utf8::haenge_an(out, static_cast<char32_t>(cp));
    } else {
      ok = false;
    }
    if (!ok) {
      out += c;
      ++i;
      continue;
    }
    i = semi + 1;
  }
  // The raw bytes around the references may be invalid UTF-8 as well, so the repair covers the
  // whole result.
  return utf8::repariere(out);
}

// Escapes both kinds of quotes too, so the result fits element text as well as attribute values.
// xml_text reverses it for valid UTF-8.
std::string xml_maskiere(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the WS-Security login header, which proves knowledge of the password without carrying it.
// The digest is Base64(SHA-1(nonce + created + password)) over the raw nonce bytes, while the
// header carries the nonce in Base64. The camera repeats the calculation from the nonce and time
// it reads there, so both must be the very values that were hashed, in this order.
std::string sicherheitskopf(std::string_view benutzer, std::string_view passwort,
                            const Bytes& nonce, std::string_view created) {
  std::string roh = als_text(nonce);
  roh += created;
  roh += passwort;
  std::string digest = base64(als_text(sha1(roh)));
  std::fill(roh.begin(), roh.end(), '\0');
  std::string k;
  k += "<wsse:Security xmlns:wsse=\"" + s(NS_WSSE) + "\" xmlns:wsu=\"" + s(NS_WSU) + "\">";
  k += "<wsse:UsernameToken>";
  k += "<wsse:Username>" + xml_maskiere(benutzer) + "</wsse:Username>";
  k += "<wsse:Password Type=\"" + s(TYP_DIGEST) + "\">" + digest + "</wsse:Password>";
  k += "<wsse:Nonce EncodingType=\"" + s(TYP_BASE64) + "\">" + base64(als_text(nonce)) + "</wsse:Nonce>";
  // The time goes in unescaped: post passes the output of utc_text, which holds only digits and
  // fixed punctuation.
  k += "<wsu:Created>" + s(created) + "</wsu:Created>";
  k += "</wsse:UsernameToken></wsse:Security>";
  return k;
}

std::string utc_text(double sekunden) {
  // NaN, infinite and negative times become 0, which prints as "1970-01-01T00:00:00.000Z". The
  // upper bound below keeps the year at four digits. Fractions of a second are cut off, and the
  // ".000" is fixed text.
  if (!std::isfinite(sekunden) || sekunden < 0) sekunden = 0;
  std::time_t t = static_cast<std::time_t>(std::min(sekunden, 253402300799.0));  // 9999-12-31
  std::tm tm{};
  sys::weltzeit(t, tm);  // the range above always converts
  char b[80];  // room for any int fields, so the text is never cut
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

std::string zahl_text(double x) {
  if (!std::isfinite(x) || x < 0) x = 0;
  char b[64];
  // to_chars ignores the locale, so the decimal sign is always a point, and it writes the shortest
  // text that reads back as the same number: 5.0 gives "5", 2.5 gives "2.5".
  auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::general);
  return std::string(b, r.ptr);
}

// ---- parsers ----------------------------------------------------------------

std::optional<std::string> feld(std::string_view xml, std::string_view name) {
  return erstes_feld(xml, [name](std::string_view n) { return n == name; });
}

std::optional<std::string> feld_endet(std::string_view xml, std::string_view endung) {
  return erstes_feld(xml, [endung](std::string_view n) {
    // The length test must come first, since the subtraction would wrap round for a name shorter
    // than the ending.
    return n.size() >= endung.size() && n.substr(n.size() - endung.size()) == endung;
  });
}

// All four keys are present in the result; a field the camera leaves out has an empty value.
std::map<std::string, std::string> parse_geraeteinfo(std::string_view xml) {
  std::map<std::string, std::string> info;
  for (const char* k : {"Manufacturer", "Model", "FirmwareVersion", "SerialNumber"})
    info[k] = utf8::ohne_formatzeichen(feld(xml, k).value_or(""));  // shown on pages, from the device
  return info;
}

// Takes the known addresses as bisher and overwrites only those the answer names, so a partial or
// unreadable answer leaves the others usable.
Dienste parse_dienste(std::string_view xml, Dienste bisher) {
  auto adresse = [xml](std::string_view dienst) -> std::optional<std::string> {
    Scanner sc(xml);
    while (auto t = sc.naechster()) {
      if (t->art != Tag::auf || t->name != dienst) continue;
      // Looks ahead on a copy of the scanner. If the service tag is not directly followed by a
      // readable XAddr, the outer loop continues right behind that tag and misses none of the tags
      // in between.
      Scanner vor = sc;
      auto x = vor.naechster();
      if (!x || x->art != Tag::auf || x->name != "XAddr" || !nur_leer(sc.zwischen(*t, *x))) continue;
      auto text = schlichter_text(vor, *x);
      if (!text) continue;
      std::string a = s(trimme(xml_text(*text)));
      // An empty address would make every later request fail; keep the old one.
      if (a.empty()) return std::nullopt;
      return a;
    }
    return std::nullopt;
  };
  if (auto m = adresse("Media")) bisher.media = *m;
  if (auto e = adresse("Events")) bisher.events = *e;
  return bisher;
}

std::vector<MedienProfil> parse_profile(std::string_view xml) {
  std::vector<MedienProfil> liste;
  Scanner sc(xml);
  std::optional<MedienProfil> p;
  std::optional<std::string> name;
  // Plain values with a flag: GCC 12 takes an optional<int> read after reset() for uninitialised.
  int breite = 0, hoehe = 0;
  bool breite_da = false, hoehe_da = false;
  while (auto t = sc.naechster()) {
    // While p is empty the scan is outside a profile and waits for an opening tag with a token.
    // Without a token the element is skipped, because later requests name a profile by it.
    if (!p) {
      if (t->art != Tag::auf || t->name != "Profiles") continue;
      auto token = attribut(t->attribute, "token");
      if (!token || token->empty()) continue;
      p = MedienProfil{};
      p->token = xml_text(*token);
      name.reset();
      breite = hoehe = 0;
      breite_da = hoehe_da = false;
      continue;
    }
    // A profile enters the list only at its closing tag, so one cut off at the end of the answer
    // is dropped.
    if (t->art == Tag::zu && t->name == "Profiles") {
      p->name = name && !name->empty() ? *name : p->token;
      p->breite = breite;
      p->hoehe = hoehe;
      liste.push_back(std::move(*p));
      // A moved-from optional still counts as filled; without the reset the scan would believe it
      // was still inside this profile.
      p.reset();
      if (liste.size() >= PROFILE_MAX) break;
      continue;
    }
    if (t->art != Tag::auf) continue;
    // The first readable Name, Width and Height win. The configurations nested in an ONVIF profile
    // carry names of their own, which must not replace the profile's.
    if (!name && t->name == "Name") {
      if (auto text = schlichter_text(sc, *t)) name = s(trimme(xml_text(*text)));
    } else if (!breite_da && t->name == "Width") {
      if (auto text = schlichter_text(sc, *t)) breite = ganz(*text), breite_da = true;
    } else if (!hoehe_da && t->name == "Height") {
      if (auto text = schlichter_text(sc, *t)) hoehe = ganz(*text), hoehe_da = true;
    }
  }
  return liste;
}

std::optional<std::string> parse_uri(std::string_view xml) {
  auto uri = feld(xml, "Uri");
  if (!uri || uri->empty()) return std::nullopt;
  return uri;
}

Zeiten parse_zeiten(std::string_view xml) {
  return Zeiten{feld(xml, "CurrentTime"), feld(xml, "TerminationTime")};
}

// Turns each notification message into one event per true or false value in its Data element, all
// under the message's topic: a topic with two such items gives two events. Values are collected
// first and added only at the closing tag, so a message that is cut off adds nothing.
std::vector<Ereignis> parse_ereignisse(std::string_view xml) {
  std::vector<Ereignis> liste;
  Scanner sc(xml);
  bool in_nachricht = false;
  std::optional<std::string> thema;
  // Moves only forward, from keine through offen to fertig, so just the first Data element of a
  // message is read and items outside it, such as those naming the source, are ignored.
  enum { keine, offen, fertig } daten = keine;
  std::vector<bool> werte;
  while (auto t = sc.naechster()) {
    if (!in_nachricht) {
      if (t->art == Tag::auf && t->name == "NotificationMessage") {
        in_nachricht = true;
        thema.reset();
        daten = keine;
        werte.clear();
      }
      continue;
    }
    if (t->art == Tag::zu && t->name == "NotificationMessage") {
      in_nachricht = false;
      // Needs a topic and a finished Data element; an element that was opened but not closed
      // within the message does not count.
      if (thema && !thema->empty() && daten == fertig)
        for (bool w : werte) {
          if (liste.size() >= EREIGNISSE_MAX) return liste;
          liste.emplace_back(*thema, w);
        }
      continue;
    }
    if (!thema && t->art == Tag::auf && t->name.find("Topic") != std::string_view::npos)
      thema = s(trimme(xml_text(sc.text_nach(*t))));
    if (daten == keine && t->art == Tag::auf && t->name == "Data") {
      daten = offen;
    } else if (daten == keine && t->art == Tag::leer && t->name == "Data") {
      // An empty element has no closing tag to wait for, so it is finished at once, without
      // values.
      daten = fertig;
    } else if (daten == offen && t->art == Tag::zu && t->name == "Data") {
      daten = fertig;
    } else if (daten == offen && (t->art == Tag::auf || t->art == Tag::leer) &&
               t->name == "SimpleItem") {
      if (auto v = attribut(t->attribute, "Value")) {
        std::string w = s(trimme(xml_text(*v)));
        // Other values, such as a number or an identifier, are skipped and do not count as off.
        if (gleich_ohne_fall(w, "true")) werte.push_back(true);
        else if (gleich_ohne_fall(w, "false")) werte.push_back(false);
        // Keeps the first EREIGNISSE_MAX values, so a single message cannot grow the buffer
        // without bound before the limit on liste applies.
        if (werte.size() > EREIGNISSE_MAX) werte.pop_back();
      }
    }
  }
  return liste;
}

// A plain text search finds the code under any namespace prefix. post asks only when the status is
// not 200, so an ordinary answer containing the word is not taken for a refusal.
bool ist_anmeldefehler(std::string_view xml) {
  // ONVIF's NotAuthorized subcode and WS-Security's FailedAuthentication.
  return xml.find("NotAuthorized") != std::string_view::npos ||
         xml.find("FailedAuthentication") != std::string_view::npos;
}

bool ist_abofehler(std::string_view xml) {
  // WS-ResourceFramework's ResourceUnknownFault (wsrf-r, wsrf-rw), and
  // WS-Addressing's DestinationUnreachable for an address nobody serves.
  return xml.find("ResourceUnknown") != std::string_view::npos ||
         xml.find("DestinationUnreachable") != std::string_view::npos;
}

}  // namespace detail

// ---- the client -------------------------------------------------------------

OnvifKlient::OnvifKlient(std::string ip, std::string benutzer, std::string passwort, int port,
                         std::string pfad)
    : ip_(std::move(ip)), benutzer_(std::move(benutzer)), passwort_(std::move(passwort)) {
  std::string host = ip_;
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port: "fe80::1"
  // becomes "[fe80::1]", and one already in brackets stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  if (pfad.empty() || pfad.front() != '/') pfad = "/" + pfad;
  basis_ = "http://" + host + ":" + std::to_string(port) + pfad;
  // Media and events start at the device address, so requests have a target before
  // entdecke_dienste has run or when the camera names no other.
  dienste_ = Dienste{basis_, basis_};
  // Subscription ages are measured with the monotonic clock, so setting the computer's time does
  // not disturb renewal. The login header needs the wall clock.
  uhr = monoton_jetzt;
  wanduhr = wand_jetzt;
  schlafe = [](double sek) { std::this_thread::sleep_for(std::chrono::duration<double>(sek)); };
}

// Sends one request and returns the body of a 200 answer; any other status throws. inhalt and
// extra_kopf go into the envelope as they are, so callers must escape the values they put there.
std::string OnvifKlient::post(const std::string& ziel, const std::string& inhalt,
                              std::string_view aktion, const std::string& extra_kopf,
                              double timeout_s) {
  std::string umschlag;
  umschlag += "<s:Envelope xmlns:s=\"" + s(NS_SOAP) + "\" xmlns:a=\"" + s(NS_ADRESSE) + "\">";
  umschlag += "<s:Header>";
  // Nonce and time are made anew for each request, so each one carries its own digest.
  umschlag += detail::sicherheitskopf(benutzer_, passwort_, zufall(16), detail::utc_text(wanduhr()));
  umschlag += extra_kopf;
  umschlag += "</s:Header><s:Body>" + inhalt + "</s:Body></s:Envelope>";

  HttpAnfrage a;
  a.methode = "POST";
  a.url = ziel;
  a.kopf = {{"Content-Type", "application/soap+xml; charset=utf-8; action=\"" + s(aktion) + "\""},
            {"Connection", "close"}};
  a.inhalt = std::move(umschlag);
  a.verbindung_s = timeout_s;
  a.gesamt_s = timeout_s;
  HttpAntwort antwort = http(a);
  if (antwort.status == 200) return std::move(antwort.inhalt);
  std::string text = "HTTP " + std::to_string(antwort.status);
  // The body is checked as well as the status, since a SOAP fault can report a refused login under
  // another status such as 400 or 500. This test precedes the subscription test, so a refusal wins
  // if both match; abbestellen relies on the two kinds being told apart.
  if (antwort.status == 401 || antwort.status == 403 || detail::ist_anmeldefehler(antwort.inhalt))
    throw AnmeldungAbgelehnt(text);
  if (detail::ist_abofehler(antwort.inhalt)) throw AboUnbekannt(text);
  throw OnvifFehler(text);
}

// The addressing headers for requests to the subscription itself. verlaengern, ziehe and
// abbestellen pass the same action here and to post, so the envelope and the HTTP header agree.
std::string OnvifKlient::adressiert(const std::string& ziel, std::string_view aktion) const {
  return "<a:To s:mustUnderstand=\"1\">" + detail::xml_maskiere(ziel) + "</a:To><a:Action>" +
         s(aktion) + "</a:Action>";
}

// Returns a reference into pullpoint_, which abbestellen empties, so callers take a copy before
// they send.
const std::string& OnvifKlient::abo() const {
  if (!pullpoint_) throw OnvifFehler("Kein Abonnement");
  return *pullpoint_;
}

std::map<std::string, std::string> OnvifKlient::geraeteinfo(double timeout_s) {
  std::string antwort = post(basis_, "<GetDeviceInformation xmlns=\"" + s(NS_DEVICE) + "\"/>",
                             s(NS_DEVICE) + "/GetDeviceInformation", "", timeout_s);
  return detail::parse_geraeteinfo(antwort);
}

Dienste OnvifKlient::entdecke_dienste() {
  std::string antwort =
      post(basis_,
           "<GetCapabilities xmlns=\"" + s(NS_DEVICE) + "\"><Category>All</Category></GetCapabilities>",
           s(NS_DEVICE) + "/GetCapabilities", "", 15);
  // Handing in the current addresses keeps those the answer does not name.
  dienste_ = detail::parse_dienste(antwort, dienste_);
  return dienste_;
}

std::vector<MedienProfil> OnvifKlient::profile() {
  std::string antwort = post(dienste_.media, "<GetProfiles xmlns=\"" + s(NS_MEDIA) + "\"/>",
                             s(NS_MEDIA) + "/GetProfiles", "", 15);
  return detail::parse_profile(antwort);
}

// The token was decoded when the profiles were read, so it is escaped again for the request. An
// empty address in the answer counts as missing and throws, as in snapshot_uri.
std::string OnvifKlient::stream_uri(std::string_view token) {
  std::string inhalt = "<GetStreamUri xmlns=\"" + s(NS_MEDIA) + "\"><StreamSetup><Stream xmlns=\"" +
                       s(NS_SCHEMA) + "\">RTP-Unicast</Stream><Transport xmlns=\"" + s(NS_SCHEMA) +
                       "\"><Protocol>RTSP</Protocol></Transport></StreamSetup><ProfileToken>" +
                       detail::xml_maskiere(token) + "</ProfileToken></GetStreamUri>";
  auto uri = detail::parse_uri(post(dienste_.media, inhalt, s(NS_MEDIA) + "/GetStreamUri", "", 15));
  if (!uri) throw OnvifFehler("Keine URI");
  return *uri;
}

std::string OnvifKlient::snapshot_uri(std::string_view token) {
  std::string inhalt = "<GetSnapshotUri xmlns=\"" + s(NS_MEDIA) + "\"><ProfileToken>" +
                       detail::xml_maskiere(token) + "</ProfileToken></GetSnapshotUri>";
  auto uri = detail::parse_uri(post(dienste_.media, inhalt, s(NS_MEDIA) + "/GetSnapshotUri", "", 15));
  if (!uri) throw OnvifFehler("Keine URI");
  return *uri;
}

Zeiten OnvifKlient::abonnieren(int laufzeit_s) {
  // Gives up the old subscription before asking for a new one. If the new request then fails, none
  // is stored, and ziehe throws instead of polling the old address.
  abbestellen();
  std::string antwort =
      post(dienste_.events,
           "<CreatePullPointSubscription xmlns=\"" + s(NS_EVENTS) + "\"><InitialTerminationTime>" +
               laufzeit_text(laufzeit_s) + "</InitialTerminationTime></CreatePullPointSubscription>",
           s(NS_EVENTS) + "/EventPortType/CreatePullPointSubscriptionRequest", "", 15);
  auto adresse = detail::feld_endet(antwort, "Address");
  if (!adresse || adresse->empty()) throw OnvifFehler("Keine PullPoint-Adresse");
  pullpoint_ = *adresse;
  laufzeit_s_ = laufzeit_s;
  // Stored only after a usable answer, so the age counts from its arrival.
  erneuert_ = uhr();
  return detail::parse_zeiten(antwort);
}

bool OnvifKlient::braucht_verlaengerung() const {
  // Due once more than half the lifetime has passed, which leaves the other half for further
  // tries. For 60 seconds that is after 30; dividing by 2.0 keeps the half second of odd
  // lifetimes.
  return pullpoint_.has_value() && uhr() - erneuert_ > laufzeit_s_ / 2.0;
}

Zeiten OnvifKlient::verlaengern() {
  const std::string ziel = abo();
  const std::string aktion = s(WSN_AKTION) + "/RenewRequest";
  std::string antwort =
      post(ziel,
           "<Renew xmlns=\"" + s(NS_WSN) + "\"><TerminationTime>" + laufzeit_text(laufzeit_s_) +
               "</TerminationTime></Renew>",
           aktion, adressiert(ziel, aktion), 5);
  // Reached only when the camera accepted. A failed renewal throws before this line, so
  // braucht_verlaengerung stays true and the caller can try again.
  erneuert_ = uhr();
  return detail::parse_zeiten(antwort);
}

std::vector<Ereignis> OnvifKlient::ziehe(double timeout_s) {
  const std::string ziel = abo();
  // An unusable wait becomes 0, which asks the camera for what it has ready.
  if (!std::isfinite(timeout_s) || timeout_s < 0) timeout_s = 0;
  const std::string aktion = s(NS_EVENTS) + "/PullPointSubscription/PullMessagesRequest";
  // The camera may hold the request for the full wait, so the HTTP limit must be longer: a wait of
  // 20 seconds gets 28.
  std::string antwort =
      post(ziel,
           "<PullMessages xmlns=\"" + s(NS_EVENTS) + "\"><Timeout>PT" + detail::zahl_text(timeout_s) +
               "S</Timeout><MessageLimit>20</MessageLimit></PullMessages>",
           aktion, adressiert(ziel, aktion), timeout_s + 8);
  return detail::parse_ereignisse(antwort);
}

void OnvifKlient::abbestellen() {
  if (!pullpoint_) return;
  // The address is taken out before anything is sent, so no subscription remains here whatever the
  // camera answers. The reset is needed because a moved-from optional still counts as filled.
  const std::string ziel = std::move(*pullpoint_);
  pullpoint_.reset();
  const std::string aktion = s(WSN_AKTION) + "/UnsubscribeRequest";
  // Makes up to three attempts with a pause after the first two. Two outcomes end the loop early
  // besides success: a refused login and a subscription the camera no longer knows. Other failures
  // are swallowed, so a dead camera does not keep abonnieren from trying anew, but it can delay it
  // by about 3 * 5 + 2 * 0.5 = 16 seconds.
  for (int versuch = 0; versuch < 3; ++versuch) {
    try {
      post(ziel, "<Unsubscribe xmlns=\"" + s(NS_WSN) + "\"/>", aktion, adressiert(ziel, aktion), 5);
      return;
    } catch (const AnmeldungAbgelehnt&) {
      // Asking again with the same refused login only brings a lock-out closer.
      return;
    } catch (const AboUnbekannt&) {
      return;  // gone already
    } catch (...) {
    }
    if (versuch < 2) {
      try {
        // A pause that throws is ignored, so the remaining attempts still take place.
        schlafe(0.5);
      } catch (...) {
      }
    }
  }
}

}  // namespace tarnello
