/*
 * Answers a camera's demand for a login: it reads the challenges from a 401 head, picks one,
 * computes the Authorization value and decides whether the request is sent again.
 * beurteile_antwort leads the way through www_authenticate_werte and lies_herausforderung, which
 * uses parameter, and puts the result into a new Anmeldung. That object's kopfzeile then builds
 * the header value per request, with digest_antwort for the hash. Two pieces of state matter: the
 * marks in Anfrage limit the repeats, and nc_ in Anmeldung counts the uses of one nonce.
 */
#include "overlay/rtsp_anmeldung.h"

#include <cstdio>

#include "core/basis/log.h"
#include "core/basis/ascii.h"

namespace tarnello {
namespace {

constexpr std::string_view LOGGER = "tarnello.vermittler";

using ascii::gleich_ohne_fall;
using ascii::klein;

// The white space of the header grammar: what a regular expression's \s covers in ASCII.
bool leer(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool namenszeichen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return s;
}

// Hash for the digest: absent for an unsupported algorithm.
std::optional<Bytes> hash(std::string_view algorithmus, std::string_view daten) {
  if (gleich_ohne_fall(algorithmus, "MD5")) return md5(daten);
  if (gleich_ohne_fall(algorithmus, "SHA-256")) return sha256(daten);
  return std::nullopt;
}

// Has to accept the same names as hash above: lies_herausforderung filters with it, so that
// digest_antwort does not end with its empty result.
bool unterstuetzt(std::string_view algorithmus) {
  return gleich_ohne_fall(algorithmus, "MD5") || gleich_ohne_fall(algorithmus, "SHA-256");
}

// Undoes what parameter did when it removed the backslashes, so a realm or nonce goes back with
// the same meaning: a"b becomes a\"b.
std::string zitiere(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  return r;
}

}  // namespace

namespace detail {

// Collects name=value pairs and skips whatever does not form one. From realm="a\"b", nonce=xy it
// gets realm with the value a"b and nonce with xy.
std::map<std::string, std::string> parameter(std::string_view t) {
  std::map<std::string, std::string> r;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    if (!namenszeichen(t[i])) {
      ++i;
      continue;
    }
    std::size_t name_anfang = i;
    while (i < n && namenszeichen(t[i])) ++i;
    std::string_view name = t.substr(name_anfang, i - name_anfang);
    std::size_t j = i;
    while (j < n && leer(t[j])) ++j;
    if (j >= n || t[j] != '=') continue;  // a bare word: no pair starts inside it either
    ++j;
    while (j < n && leer(t[j])) ++j;
    std::string wert;
    bool zitiert = false;
    if (j < n && t[j] == '"') {
      std::size_t k = j + 1;
      std::string roh;
      while (k < n && t[k] != '"') {
        if (t[k] == '\\') {
          // A backslash as the last character has nothing to escape; leaving the loop here makes
          // the quote count as unclosed.
          if (k + 1 >= n) break;
          roh += t[k + 1];
          k += 2;
        } else {
          roh += t[k++];
        }
      }
      if (k < n && t[k] == '"') {
        wert = std::move(roh);
        j = k + 1;
        zitiert = true;
      }
    }
    if (!zitiert) {
      // an unclosed quote is read as a token, quote included
      std::size_t k = j;
      while (k < n && t[k] != ',' && !leer(t[k])) ++k;
      wert.assign(t.substr(j, k - j));
      j = k;
    }
    // Names are stored in lower case for the lookup, values keep their case, and a repeated name
    // keeps its last value.
    r[klein(name)] = std::move(wert);
    i = j;
  }
  return r;
}

}  // namespace detail

std::vector<std::string> www_authenticate_werte(std::string_view kopf) {
  constexpr std::string_view NAME = "www-authenticate:";
  std::vector<std::string> r;
  std::size_t anfang = 0;
  while (anfang < kopf.size()) {
    std::size_t ende = kopf.find('\n', anfang);
    if (ende == std::string_view::npos) ende = kopf.size();
    std::string_view zeile = kopf.substr(anfang, ende - anfang);
    if (zeile.size() >= NAME.size() && gleich_ohne_fall(zeile.substr(0, NAME.size()), NAME)) {
      std::string_view wert = zeile.substr(NAME.size());
      while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t')) wert.remove_prefix(1);
      // Lines are cut at the line feed, so a CRLF head leaves the carriage return on the value.
      if (!wert.empty() && wert.back() == '\r') wert.remove_suffix(1);
      r.emplace_back(wert);
    }
    anfang = ende + 1;
  }
  return r;
}

// Returns the first usable digest challenge, even when a basic one stands before it. The first
// basic challenge is only kept as a fallback for when the loop ends without a digest.
std::optional<Herausforderung> lies_herausforderung(const std::vector<std::string>& werte) {
  std::optional<Herausforderung> basic;
  for (const auto& roh : werte) {
    std::string_view wert = strip(roh);
    if (wert.empty()) continue;
    std::size_t ende = 0;
    while (ende < wert.size() && !leer(wert[ende])) ++ende;
    std::string verfahren = klein(wert.substr(0, ende));
    auto p = detail::parameter(wert.substr(ende));
    // Keeps a missing parameter apart from an empty one: a digest without a nonce is skipped,
    // while nonce="" is accepted.
    auto feld = [&](const char* name) -> std::optional<std::string> {
      auto it = p.find(name);
      if (it == p.end()) return std::nullopt;
      return it->second;
    };
    if (verfahren == "digest") {
      auto algorithmus = feld("algorithm");
      // A challenge that names no algorithm means MD5. An unsupported one is passed over, so a
      // later value can still be chosen.
      if (!unterstuetzt(algorithmus.value_or("MD5"))) continue;
      auto nonce = feld("nonce");
      if (!nonce) continue;
      Herausforderung h;
      h.verfahren = "digest";
      h.realm = feld("realm").value_or("");
      h.nonce = *nonce;
      if (auto qop = feld("qop")) {
        // qop is a list, and its entries are compared whole: "auth-int, auth" sets qop_auth
        // through its second entry, while "auth-int" alone does not.
        std::string_view rest = *qop;
        while (true) {
          std::size_t komma = rest.find(',');
          if (klein(strip(rest.substr(0, komma))) == "auth") h.qop_auth = true;
          if (komma == std::string_view::npos) break;
          rest.remove_prefix(komma + 1);
        }
      }
      h.opaque = feld("opaque");
      h.algorithmus = algorithmus;
      h.stale = gleich_ohne_fall(feld("stale").value_or(""), "true");
      return h;
    }
    if (verfahren == "basic" && !basic) {
      Herausforderung h;
      h.verfahren = "basic";
      h.realm = feld("realm").value_or("");
      basic = std::move(h);
    }
  }
  return basic;
}

// Hashes user:realm:password and method:uri separately, then joins both hex digests around the
// nonce and hashes again. With qop, the text nc:cnonce:qop: stands between the nonce and the
// second digest. The result is empty for an unsupported algorithm.
std::string digest_antwort(std::string_view benutzer, std::string_view passwort,
                           std::string_view realm, std::string_view nonce,
                           std::string_view methode, std::string_view uri,
                           std::optional<std::string_view> qop, std::optional<std::string_view> nc,
                           std::optional<std::string_view> cnonce, std::string_view algorithmus) {
  auto h = [&](const std::string& s) -> std::optional<std::string> {
    auto d = hash(algorithmus, s);
    if (!d) return std::nullopt;
    return hex(*d);
  };
  std::string a1;
  a1.append(benutzer).append(":").append(realm).append(":").append(passwort);
  auto ha1 = h(a1);
  if (!ha1) return {};
  std::string a2;
  a2.append(methode).append(":").append(uri);
  // Needs no check: whether h yields a value depends on the algorithm alone, and ha1 has already
  // shown that it is supported.
  std::string ha2 = *h(a2);
  std::string schluss = *ha1 + ":" + std::string(nonce) + ":";
  if (qop) {
    schluss.append(nc.value_or("")).append(":").append(cnonce.value_or("")).append(":");
    schluss.append(*qop).append(":");
  }
  schluss += ha2;
  return *h(schluss);
}

namespace detail {

// An empty zufall falls back to zufall_bytes; passing a fixed source makes the cnonce, and with it
// the whole header, repeatable.
Anmeldung::Anmeldung(Herausforderung h, std::string benutzer, std::string passwort, Zufall zufall)
    : h_(std::move(h)),
      benutzer_(std::move(benutzer)),
      passwort_(std::move(passwort)),
      zufall_(zufall ? std::move(zufall) : Zufall(zufall_bytes)) {}

// The quoted fields are escaped for the header, but digest_antwort gets the raw values, because
// the hash covers the text without its quoting. methode and uri must be those of the request that
// carries the header, since both enter the hash.
std::string Anmeldung::kopfzeile(std::string_view methode, std::string_view uri) {
  if (h_.verfahren == "basic") return "Basic " + base64(benutzer_ + ":" + passwort_);
  std::string r = "Digest ";
  r += "username=\"" + zitiere(benutzer_) + "\"";
  r += ", realm=\"" + zitiere(h_.realm) + "\"";
  r += ", nonce=\"" + zitiere(h_.nonce) + "\"";
  r += ", uri=\"" + zitiere(uri) + "\"";
  // The algorithm is repeated only if the camera named one, in the camera's spelling; the MD5
  // default serves the calculation alone.
  if (h_.algorithmus) r += ", algorithm=" + *h_.algorithmus;
  const std::string algorithmus = h_.algorithmus.value_or("MD5");
  std::string antwort;
  if (h_.qop_auth) {
    // Counted up before use, so two headers for the same nonce differ in nc. It is written as
    // eight hex digits, 26 as 0000001a, and the same string goes into the header and the hash.
    ++nc_;
    char nc[16];
    std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(nc_));
    std::string cnonce = hex(zufall_(8));
    r += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
    antwort = digest_antwort(benutzer_, passwort_, h_.realm, h_.nonce, methode, uri, "auth",
                             std::string_view(nc), std::string_view(cnonce), algorithmus);
  } else {
    antwort = digest_antwort(benutzer_, passwort_, h_.realm, h_.nonce, methode, uri, std::nullopt,
                             std::nullopt, std::nullopt, algorithmus);
  }
  r += ", response=\"" + antwort + "\"";
  if (h_.opaque) r += ", opaque=\"" + zitiere(*h_.opaque) + "\"";
  return r;
}

// Names only the scheme, so neither user nor password gets into the text.
std::string Anmeldung::text() const {
  return h_.verfahren == "basic" ? "Anmeldung(Basic)" : "Anmeldung(Digest)";
}

// Only a 401, or a 403 to a request that carried a login, leads to a verdict of its own; other
// answers get the default Urteil. When the verdict is wiederholen, anmeldung holds the login for
// the repeat.
Urteil beurteile_antwort(int status, std::string_view kopf, Anfrage* a, bool schon_abgelehnt,
                         const std::string& benutzer, const std::string& passwort,
                         std::optional<Anmeldung>& anmeldung, const Anmeldung::Zufall& zufall) {
  if (status == 401) {
    const Urteil aufgeben{Urteil::ablehnen, "401"};
    if (!a || schon_abgelehnt) return aufgeben;
    auto h = lies_herausforderung(www_authenticate_werte(kopf));
    if (!h) {
      // Also reached when the head has no challenge at all, or only digests without a nonce or
      // with an unsupported algorithm.
      log::info(LOGGER, "Vermittler: Kamera verlangt ein unbekanntes Anmeldeverfahren");
      return aufgeben;
    }
    bool nochmal = false;
    // A request sent without a login gets one repeat. One sent with a login is repeated only if
    // the camera calls the nonce stale, and only once. At most two repeats follow: the first 401
    // raises versuche to 1, a stale 401 after the login raises it to 2, and the next one is
    // refused.
    if (!a->mit_anmeldung) {
      nochmal = a->versuche == 0;
    } else if (h->stale && !a->stale_wiederholt) {
      nochmal = true;
      a->stale_wiederholt = true;
    }
    if (!nochmal) return aufgeben;
    ++a->versuche;
    // Replaces any earlier Anmeldung, so the count in nc_ starts over together with the new nonce.
    // h is moved from here, so its stale mark has to be read before.
    anmeldung.emplace(std::move(*h), benutzer, passwort, zufall);
    return {Urteil::wiederholen, {}};
  }
  // The login was sent and access is still denied, so a repeat would not help. A 403 to a request
  // without a login falls through to the default.
  if (status == 403 && a && a->mit_anmeldung) return {Urteil::ablehnen, "403"};
  return {};
}

}  // namespace detail
}  // namespace tarnello
