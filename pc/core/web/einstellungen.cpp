/*
 * Serves the settings page and takes its form back: it checks the request's headers, decodes and
 * validates the fields, checks the PIN and hands changed settings to the owner's callback. A post
 * passes through vorab(), lies() and pruefe() before the PIN is compared, and anwenden_ runs only
 * after a right PIN and a real change. Versuchssperre counts the attempts under its own mutex and
 * may be shared between objects. Two further mutexes allow one PIN check and one save at a time.
 */
#include "core/web/einstellungen.h"

#include <chrono>
#include <cmath>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/konfig.h"
#include "core/basis/ipv4.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/basis/uhr.h"
#include "core/basis/ascii.h"

namespace tarnello {

namespace {

constexpr std::string_view LOGGER = "tarnello.web";

bool ist_ziffer(char c) { return c >= '0' && c <= '9'; }

using ascii::klein;

bool ist_hex(char c) {
  return ist_ziffer(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that ist_hex accepts: 'F' becomes 'f' - 'a' + 10 = 15.
int hex_wert(char c) {
  if (ist_ziffer(c)) return c - '0';
  return klein(c) - 'a' + 10;
}

// ":" followed by 1 to 5 ASCII digits.
bool ist_port(std::string_view s) {
  if (s.size() < 2 || s.size() > 6 || s[0] != ':') return false;
  for (char c : s.substr(1))
    if (!ist_ziffer(c)) return false;
  return true;
}

// One part of a host name: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end.
bool ist_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    const bool ok = ist_ziffer(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tests each part between the dots. Two dots in a row yield an empty part, which ist_label
// refuses.
bool alle_labels(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    const std::size_t p = s.find('.', i);
    if (!ist_label(s.substr(i, p == std::string_view::npos ? std::string_view::npos : p - i)))
      return false;
    if (p == std::string_view::npos) return true;
    i = p + 1;
  }
}

using ascii::gleich_ohne_fall;

std::string_view trimme_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts IP addresses, localhost, names without a dot and names under LOKALE_ENDUNGEN, each with
// an optional port. Any other domain name is refused, even if it resolves to this device.
bool host_erlaubt(std::optional<std::string_view> host_opt) {
  if (!host_opt) return false;
  std::string_view host = *host_opt;
  if (host.empty() || host.size() > HOST_MAX) return false;

  // An IPv6 address in brackets: "[::1]:8080" splits into "::1" and ":8080". Only length and
  // characters are checked, not the address's structure; 45 characters is the longest textual
  // form, with an embedded IPv4 address.
  if (host.front() == '[') {
    const std::size_t zu = host.find(']');
    if (zu == std::string_view::npos) return false;
    const std::string_view rest = host.substr(zu + 1);
    if (!rest.empty() && !ist_port(rest)) return false;
    const std::string_view innen = host.substr(1, zu - 1);
    if (innen.size() < 2 || innen.size() > 45) return false;
    for (char c : innen)
      if (!ist_hex(c) && c != ':' && c != '.') return false;
    return true;
  }

  std::string_view name = host;
  const std::size_t doppelpunkt = host.rfind(':');
  if (doppelpunkt != std::string_view::npos) {
    if (!ist_port(host.substr(doppelpunkt))) return false;
    name = host.substr(0, doppelpunkt);
  }
  if (ipv4::gueltig(name)) return true;

  std::string n(name);
  for (char& c : n) c = klein(c);
  if (n == "localhost") return true;
  if (n.size() > HOSTNAME_MAX) return false;
  if (n.find('.') == std::string::npos) return ist_label(n);
  for (std::string_view endung : LOKALE_ENDUNGEN) {
    // The name must be longer than the ending, so the bare ending is no host.
    if (n.size() > endung.size() && n.ends_with(endung)) return alle_labels(n);
  }
  return false;
}

bool herkunft_erlaubt(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  const std::string erwartet = "http://" + std::string(host.value_or(""));
  return gleich_ohne_fall(*origin, erwartet);
}

namespace einstellungen {

namespace detail {

std::optional<std::string> dekodiere(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must still lie inside the text: "%4" at the end is refused, while "%41"
      // gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= s.size() || !ist_hex(s[i + 1]) || !ist_hex(s[i + 2])) return std::nullopt;
      r += static_cast<char>(hex_wert(s[i + 1]) * 16 + hex_wert(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      r += ' ';
    } else {
      r += c;
    }
  }
  // Checked only on the whole result, because one character may span several escapes, such as
  // "%C3%A4".
  if (!utf8::gueltig(r)) return std::nullopt;
  return r;
}

std::optional<int> zahl(const std::optional<std::string>& roh, int lo, int hi) {
  if (!roh) return std::nullopt;
  const std::string_view s = trimme_blanks(*roh);
  // At most five digits keep the sum below at 99999 or less, so it cannot overflow an int. Signs
  // are refused as non-digits; " 07 " reads as 7.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int wert = 0;
  for (char c : s) {
    if (!ist_ziffer(c)) return std::nullopt;
    wert = wert * 10 + (c - '0');
  }
  if (wert < lo || wert > hi) return std::nullopt;
  return wert;
}

}  // namespace detail

// The keys are the form's field names as pruefe() reads them, so stored settings and echoed input
// reach the page in the same shape.
Felder als_text(const Einstellungen& e) {
  const Platzierung& p = e.platzierung;
  return {{"name", e.name},
          {"ecke", p.ecke},
          {"groesse_prozent", std::to_string(p.groesse_prozent)},
          {"nachlauf_s", std::to_string(p.nachlauf_s)},
          {"mindestens_s", std::to_string(p.mindestens_s)},
          {"hoechstens_s", std::to_string(p.hoechstens_s)}};
}

// Splits the body at '&' into decoded pairs. One bad piece discards the whole form, so the caller
// never sees a partly read one; an empty body gives an empty map.
std::optional<Felder> lies(std::string_view rumpf) {
  if (rumpf.size() > MAX_RUMPF) return std::nullopt;
  // Text beyond ASCII has to arrive percent-encoded; a raw byte above 127 is refused.
  for (char c : rumpf)
    if (static_cast<unsigned char>(c) > 127) return std::nullopt;
  Felder felder;
  std::size_t i = 0;
  // With i equal to the size, one last empty piece is skipped and i moves past the end, which
  // stops the loop.
  while (i <= rumpf.size()) {
    std::size_t ende = rumpf.find('&', i);
    if (ende == std::string_view::npos) ende = rumpf.size();
    const std::string_view stueck = rumpf.substr(i, ende - i);
    i = ende + 1;
    if (stueck.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c". Without one, the whole piece is
    // the key and the value is empty.
    const std::size_t gleich = stueck.find('=');
    auto schluessel = detail::dekodiere(stueck.substr(0, gleich));
    auto wert = detail::dekodiere(gleich == std::string_view::npos ? std::string_view()
                                                                   : stueck.substr(gleich + 1));
    if (!schluessel || !wert) return std::nullopt;
    // Compared after decoding, so "name" and "%6Eame" count as the same key. A repeated field is
    // refused rather than letting one of the two win.
    if (felder.count(*schluessel)) return std::nullopt;
    if (felder.size() >= MAX_FELDER) return std::nullopt;
    felder.emplace(std::move(*schluessel), std::move(*wert));
  }
  return felder;
}

// Collects the errors of all fields instead of stopping at the first, so the page can mark them
// together. werte is set only when there is no error.
Pruefung pruefe(const Felder& felder) {
  auto feld = [&](const char* name) -> std::optional<std::string> {
    auto it = felder.find(name);
    if (it == felder.end()) return std::nullopt;
    return it->second;
  };
  Pruefung p;
  Einstellungen e;

  const auto name = feld("name");
  // A view into name, which therefore has to outlive it.
  const std::string_view getrimmt = name ? trimme_blanks(*name) : std::string_view();
  if (!name || !name_gueltig(getrimmt))
    p.fehler["name"] = "Bitte einen Namen mit 1 bis " + std::to_string(NAME_MAX) + " Zeichen angeben.";
  else
    e.name = std::string(getrimmt);

  // Every field is required: a missing or malformed one is refused like one
  // out of range, so each number goes to the check without the range.
  auto zahl = [&](const char* feldname) -> long long {
    const auto z = detail::zahl(feld(feldname), 0, 99999);
    return z ? *z : KEINE_ZAHL;  // not value_or: that would narrow KEINE_ZAHL to int
  };
  const Platzierungsangabe angabe{feld("ecke").value_or(""), zahl("groesse_prozent"), zahl("nachlauf_s"),
                                  zahl("mindestens_s"), zahl("hoechstens_s")};
  for (Platzierungsmangel m : platzierungsmaengel(angabe)) {
    switch (m) {
      case Platzierungsmangel::ecke:
        p.fehler["ecke"] = "Bitte eine der vier Ecken wählen.";
        break;
      case Platzierungsmangel::groesse_prozent:
        // The limits in these texts are written out by hand; the check itself lies in
        // platzierungsmaengel, so both must change together.
        p.fehler["groesse_prozent"] = "Bitte eine ganze Zahl von 20 bis 50 angeben.";
        break;
      case Platzierungsmangel::nachlauf_s:
        p.fehler["nachlauf_s"] = "Bitte eine ganze Zahl von 0 bis 600 angeben.";
        break;
      case Platzierungsmangel::mindestens_s:
        p.fehler["mindestens_s"] = "Bitte eine ganze Zahl von 0 bis 600 angeben.";
        break;
      case Platzierungsmangel::hoechstens_s:
        p.fehler["hoechstens_s"] = "Bitte eine ganze Zahl von 1 bis 3600 angeben.";
        break;
      case Platzierungsmangel::reihenfolge:
        // The conflict concerns two fields but is shown at mindestens_s. It uses that field's key,
        // so the defect listed last determines the text.
        p.fehler["mindestens_s"] = "Die Mindestdauer darf die Höchstdauer nicht übersteigen.";
        break;
    }
  }

  if (p.fehler.empty()) {
    e.platzierung = angabe.auf(e.platzierung);
    p.werte = std::move(e);
  }
  return p;
}

bool ist_formular(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters such as "; charset=utf-8" are cut off before the comparison; without a semicolon
  // the whole value remains.
  std::string_view s = content_type->substr(0, content_type->find(';'));
  auto leer = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return gleich_ohne_fall(s, "application/x-www-form-urlencoded");
}

// --- Versuchssperre ---

Versuchssperre::Versuchssperre(Uhr uhr) : uhr_(uhr ? std::move(uhr) : Uhr(monoton_jetzt)) {}

// Rounded up, so a lock with 0.2 seconds left still reports 1 and 0 means that no lock is running.
// An expired lock is only read here; beginne() clears it.
int Versuchssperre::rest_s() const {
  std::lock_guard<std::mutex> g(m_);
  if (!gesperrt_) return 0;
  const double rest = bis_ - uhr_();
  if (!(rest > 0)) return 0;
  return static_cast<int>(std::ceil(rest));
}

// Counts the attempt before the PIN is compared, so one that fails with an exception counts too.
// The attempt that reaches MAX_VERSUCHE sets the lock but may still go ahead; if its PIN is right,
// erfolg() lifts the lock again.
bool Versuchssperre::beginne() {
  std::lock_guard<std::mutex> g(m_);
  const double jetzt = uhr_();
  if (gesperrt_) {
    if (jetzt < bis_) return false;
    gesperrt_ = false;
    zaehler_ = 0;
  }
  ++zaehler_;
  if (zaehler_ >= MAX_VERSUCHE) {
    gesperrt_ = true;
    bis_ = jetzt + SPERRE_S;
  }
  return true;
}

void Versuchssperre::erfolg() {
  std::lock_guard<std::mutex> g(m_);
  zaehler_ = 0;
  gesperrt_ = false;
}

int Versuchssperre::verbleibend() const {
  std::lock_guard<std::mutex> g(m_);
  if (gesperrt_) return 0;
  // Meant to be asked after beginne(), which has already counted the current attempt.
  return zaehler_ >= MAX_VERSUCHE ? 0 : MAX_VERSUCHE - zaehler_;
}

// --- WebEinstellungen ---

std::optional<std::string> pin_hash_aus_schluesselbund() {
  try {
    auto h = hole_geheimnis(std::string(PIN_EINTRAG));
    // A stored text that is not a valid hash is treated like a missing one.
    if (h && hash_gueltig(*h)) return h;
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "PIN-Hash nicht lesbar");
  }
  return std::nullopt;
}

namespace {

Antwort text_antwort(int status, std::string text) {
  return Antwort{status, "text/plain; charset=utf-8", std::move(text),
                 {{"X-Content-Type-Options", "nosniff"}}};
}

std::string falsche_pin_text(int rest) {
  // Zero means that this very attempt has set the lock. The 5 minutes are fixed text and not
  // derived from SPERRE_S.
  if (rest <= 0) return "Die PIN stimmt nicht. Die Eingabe ist jetzt für 5 Minuten gesperrt.";
  return "Die PIN stimmt nicht. Es bleiben noch " + std::to_string(rest) +
         (rest == 1 ? " Versuch." : " Versuche.");
}

}  // namespace

// An empty pin_hash, sperre or pruefer is replaced by a default; lies and anwenden have none.
// Passing the same sperre to several objects makes them count attempts together.
WebEinstellungen::WebEinstellungen(Leser lies, PinQuelle pin_hash, Anwender anwenden,
                                   std::shared_ptr<Versuchssperre> sperre, Pruefer pruefer)
    : lies_(std::move(lies)),
      pin_hash_(pin_hash ? std::move(pin_hash) : PinQuelle(pin_hash_aus_schluesselbund)),
      anwenden_(std::move(anwenden)),
      sperre_(sperre ? std::move(sperre) : std::make_shared<Versuchssperre>()),
      pruefer_(pruefer ? std::move(pruefer)
                       : Pruefer([](std::string_view pin, std::string_view hash) {
                           return pruefe_pin(pin, hash);
                         })),
      csp_(csp()) {}

std::optional<std::string> WebEinstellungen::hole_pin_hash() const {
  // The owner's source should already give absent for a malformed text; a
  // hash that cannot be checked is treated as none stored either way, so the
  // page says so instead of refusing every PIN.
  try {
    auto h = pin_hash_();
    if (h && hash_gueltig(*h)) return h;
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "PIN-Hash nicht lesbar");
  }
  return std::nullopt;
}

// The HTML answers are all built here, so they carry the same protective headers. The remaining
// lock time is read while the page is rendered, not passed in.
Antwort WebEinstellungen::seite_antwort(int status, const Felder& werte,
                                        const std::optional<std::string>& meldung,
                                        std::string_view art,
                                        const std::optional<Felder>& feldfehler, bool pin_gesetzt,
                                        std::vector<std::pair<std::string, std::string>> extra) const {
  Antwort a{status, "text/html; charset=utf-8",
            seite(werte, meldung, art, feldfehler, pin_gesetzt, sperre_->rest_s()),
            {{"Content-Security-Policy", csp_},
             {"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"},
             {"Referrer-Policy", "no-referrer"},
             {"Cache-Control", "no-store"}}};
  for (auto& p : extra) a.kopf.push_back(std::move(p));
  return a;
}

Antwort WebEinstellungen::get(std::optional<std::string_view> host) const {
  if (!host_erlaubt(host)) return text_antwort(403, "abgelehnt");
  try {
    const Felder werte = als_text(lies_());
    const bool pin_gesetzt = hole_pin_hash().has_value();
    return seite_antwort(200, werte, std::nullopt, "keine", std::nullopt, pin_gesetzt);
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, LOGGER, "Einstellungsseite nicht erstellbar");
  }
  return text_antwort(500, "interner Fehler");
}

// Needs only headers and the announced length, so it can refuse a request before its body is read.
// Absent means go on; a negative length stands for a missing one.
std::optional<Antwort> WebEinstellungen::vorab(std::optional<std::string_view> host,
                                               std::optional<std::string_view> origin,
                                               std::optional<std::string_view> content_type,
                                               long long laenge) const {
  if (!host_erlaubt(host) || !herkunft_erlaubt(origin, host)) return text_antwort(403, "abgelehnt");
  if (!ist_formular(content_type)) return text_antwort(415, "nur application/x-www-form-urlencoded");
  if (laenge < 0) return text_antwort(411, "Content-Length fehlt");
  if (laenge > static_cast<long long>(MAX_RUMPF)) return text_antwort(413, "zu gross");
  return std::nullopt;
}

Antwort WebEinstellungen::post(std::optional<std::string_view> host,
                               std::optional<std::string_view> origin,
                               std::optional<std::string_view> content_type,
                               std::optional<std::string_view> rumpf) {
  try {
    return post_ohne_ausnahme(host, origin, content_type, rumpf);
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, LOGGER, "Einstellungen nicht verarbeitbar");
  }
  return text_antwort(500, "interner Fehler");
}

Antwort WebEinstellungen::post_ohne_ausnahme(std::optional<std::string_view> host,
                                             std::optional<std::string_view> origin,
                                             std::optional<std::string_view> content_type,
                                             std::optional<std::string_view> rumpf) {
  // A missing body becomes -1, which vorab() answers with 411, so rumpf is present wherever it is
  // dereferenced below.
  const long long laenge = rumpf ? static_cast<long long>(rumpf->size()) : -1;
  if (auto a = vorab(host, origin, content_type, laenge)) return *a;

  // This snapshot is what the new values are compared with later, for "nothing changed" and for a
  // new name.
  const Einstellungen aktuell = lies_();
  const auto hash = hole_pin_hash();
  const auto felder = lies(*rumpf);

  Felder echo;
  if (!felder) {
    echo = als_text(aktuell);
  } else {
    // The user gets the typed values back after an error. The PIN is not in this list and so is
    // never sent back in the page.
    for (const char* k :
         {"name", "ecke", "groesse_prozent", "nachlauf_s", "mindestens_s", "hoechstens_s"}) {
      auto it = felder->find(k);
      echo[k] = it == felder->end() ? std::string() : it->second;
    }
  }

  // Without a usable hash no PIN could match, so the request ends here without touching the
  // attempt counter.
  if (!hash) return seite_antwort(403, als_text(aktuell), std::nullopt, "fehler", std::nullopt, false);

  const auto gesperrt = [&]() {
    const int rest = sperre_->rest_s();
    // The lock may run out between the check and this call; Retry-After still says at least 1.
    return seite_antwort(429, echo, std::nullopt, "fehler", std::nullopt, true,
                         {{"Retry-After", std::to_string(rest < 1 ? 1 : rest)}});
  };
  if (sperre_->rest_s() > 0) return gesperrt();
  if (!felder)
    return seite_antwort(400, echo, std::string("Das Formular konnte nicht gelesen werden."),
                         "fehler", std::nullopt, true);
  // Faulty fields and a malformed PIN are answered before beginne(), so a typing error costs no
  // attempt.
  Pruefung p = pruefe(*felder);
  if (!p.werte)
    return seite_antwort(400, echo, std::string("Bitte korrigieren Sie die markierten Felder."),
                         "fehler", p.fehler, true);
  const auto pin_it = felder->find("pin");
  if (pin_it == felder->end() || !pin_gueltig(pin_it->second))
    return seite_antwort(400, echo, std::string("Die PIN besteht aus 6 Ziffern."), "fehler",
                         std::nullopt, true);

  {
    // Does not wait: a second request during a check gets 503 at once and costs no attempt.
    // Holding the mutex through the block keeps counting, comparing and resetting together for
    // this object.
    std::unique_lock<std::mutex> pruef(pruef_m_, std::try_to_lock);
    if (!pruef.owns_lock())
      return seite_antwort(503, echo,
                           std::string("Das Gerät prüft gerade eine andere Eingabe. Bitte versuchen "
                                       "Sie es gleich erneut."),
                           "fehler", std::nullopt, true, {{"Retry-After", "1"}});
    // Asked again although rest_s() was zero above, since another request may have set the lock in
    // the meantime.
    if (!sperre_->beginne()) return gesperrt();
    bool passt = false;
    try {
      // If the checker throws, passt stays false and the answer is the one for a wrong PIN.
      passt = pruefer_(pin_it->second, *hash);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, LOGGER, "PIN-Pruefung fehlgeschlagen");
    }
    if (!passt)
      return seite_antwort(403, echo, falsche_pin_text(sperre_->verbleibend()), "fehler",
                           std::nullopt, true);
    sperre_->erfolg();
  }

  const Einstellungen& neu = *p.werte;
  // Compared only after the PIN check, so even an unchanged form needs the right PIN; anwenden_ is
  // then not called.
  if (neu == aktuell)
    return seite_antwort(200, als_text(neu), std::string("Es gab nichts zu ändern."), "erfolg",
                         std::nullopt, true);
  bool gespeichert = false;
  {
    // The PIN mutex is already released here, so a slow save does not hold up other PIN checks,
    // while saves still run one after another.
    std::lock_guard<std::mutex> g(speicher_m_);
    try {
      gespeichert = anwenden_(neu);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, LOGGER, "Einstellungen speichern fehlgeschlagen");
    }
  }
  // A false result and an exception end alike: the input is echoed so that the user can send it
  // again.
  if (!gespeichert)
    return seite_antwort(500, echo,
                         std::string("Speichern fehlgeschlagen. Bitte versuchen Sie es später erneut."),
                         "fehler", std::nullopt, true);
  std::string meldung = "Gespeichert. Die Änderungen gelten ab sofort.";
  if (neu.name != aktuell.name)
    meldung += " Das Gerät meldet sich mit dem neuen Namen in der Gruppe neu an; das dauert einige "
               "Sekunden.";
  return seite_antwort(200, als_text(neu), meldung, "erfolg", std::nullopt, true);
}

}  // namespace einstellungen
}  // namespace tarnello
