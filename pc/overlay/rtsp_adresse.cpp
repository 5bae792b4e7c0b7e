/*
 * Swaps address prefixes in RTSP text so that ffmpeg keeps talking to the loopback base while the
 * camera sees its own address. The constructor fixes the lower-case search prefixes and the pair
 * of stream paths, and the const methods only read them. A head for the camera passes through
 * ersetze_lokal and then loses its Authorization lines; an answer passes through ersetze_kamera,
 * after which the length header is matched to the new body. Searches run on a lower-cased copy,
 * but the output is cut from the original text, so its letter case survives.
 */
#include "overlay/rtsp_adresse.h"

#include <algorithm>
#include <cstddef>

#include "core/basis/ascii.h"
#include "core/basis/utf8.h"
#include "core/kamera/zugangsparameter.h"
#include "overlay/rtsp_kopfzeilen.h"

namespace tarnello {

namespace {

using ascii::klein;
using rtsp_kopf::beginnt_ohne_fall;
using rtsp_kopf::je_zeile;
using rtsp_kopf::ziffer;
using rtsp_kopf::ziffern_nach;

// Where a stream path or query ends inside a longer address: a further path
// piece or the end of the address, not a longer name or value.
bool pfad_ende(std::string_view text, std::size_t i) {
  if (i >= text.size()) return true;
  char c = text[i];
  // With the path "/s?ch=1", the text "/s?ch=1/trackID=0" matches because '/' ends the piece,
  // while "/s?ch=10" does not, since the '0' would make it another value.
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ziffer(c) || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '%' || c == '=' || c == '&' || c == '+');
}

// text[pos...] starts with pfad, ending where an address piece ends.
bool folgt_pfad(std::string_view text, std::size_t pos, std::string_view pfad) {
  // An empty pfad, meaning no parameter is kept back, never matches. pos must not exceed
  // text.size(), or substr throws.
  return !pfad.empty() && text.substr(pos, pfad.size()) == pfad && pfad_ende(text, pos + pfad.size());
}

}  // namespace

// ---------------------------------------------------------------- addresses

bool hat_zugang(std::string_view adresse) {
  if (adresse.empty()) return false;
  // An "@" anywhere counts: a password with an unencoded "/", "?" or "#"
  // ends the authority early, and such an address must still never reach
  // ffmpeg's command line as it stands.
  if (adresse.find('@') != std::string_view::npos) return true;
  auto a = zerlege_adresse(adresse);
  // An address that cannot be parsed counts as carrying a login, so the doubtful case falls on the
  // careful side.
  return !a || a->zugang.has_value() || zugangsparameter::in_query(a->query);
}

// ---------------------------------------------------------------- rewriting

Umschreiber::Umschreiber(std::string kamera_basis, std::string host, int port, int lokaler_port,
                         std::string_view schema, std::string lokal_pfad, std::string kamera_pfad)
    : kamera_basis_(std::move(kamera_basis)),
      lokal_("rtsp://127.0.0.1:" + std::to_string(lokaler_port)),
      kamera_praefix_(klein(schema) + "://" +
                      (ist_ipv6(host) ? std::string("[").append(klein(host)).append("]") : klein(host))),
      port_(port),
      standard_port_(klein(schema) == "rtsps" ? RTSPS_PORT : RTSP_PORT),
      lokal_praefix_(lokal_) {
  // Equal paths leave both members empty, which switches off the path exchange in both directions
  // and in fuer_log.
  if (lokal_pfad != kamera_pfad) {
    lokal_pfad_ = std::move(lokal_pfad);
    kamera_pfad_ = std::move(kamera_pfad);
  }
}

std::string Umschreiber::fuer_log(std::string_view text) const {
  std::string t(text);
  // Searching for an empty pattern would match at every position without moving pos, so the loop
  // below would not end.
  if (kamera_pfad_.empty()) return t;
  std::string r;
  std::size_t pos = 0;
  for (std::size_t f = t.find(kamera_pfad_); f != std::string::npos; f = t.find(kamera_pfad_, pos)) {
    r.append(t, pos, f - pos).append(lokal_pfad_);
    pos = f + kamera_pfad_.size();
  }
  r.append(t, pos, std::string::npos);
  return r;
}

std::string Umschreiber::ersetze_lokal(std::string_view text) const {
  std::string k = klein(text);
  std::string r;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = k.find(lokal_praefix_, pos);
    while (f != std::string::npos) {
      std::size_t e = f + lokal_praefix_.size();
      if (e >= k.size() || !ziffer(k[e])) break;
      f = k.find(lokal_praefix_, f + 1);
    }
    if (f == std::string::npos) break;
    r.append(text.substr(pos, f - pos)).append(kamera_basis_);
    pos = f + lokal_praefix_.size();
    // the stream's own address gets back what ffmpeg was never given
    if (folgt_pfad(text, pos, lokal_pfad_)) {
      r.append(kamera_pfad_);
      pos += lokal_pfad_.size();
    }
  }
  // Each replacement moves pos past a non-empty prefix, so 0 here means nothing matched.
  if (pos == 0) return std::string(text);
  r.append(text.substr(pos));
  return r;
}

std::string Umschreiber::ersetze_kamera(std::string_view text) const {
  std::string k = klein(text);
  // Tells whether the host or port goes on at i, as in "kamera2", "kamera.local" or ":5540" when
  // ":554" was meant. Capitals need no test because k is lower-cased.
  auto folgt_zeichen = [&](std::size_t i) {
    if (i >= k.size()) return false;
    char c = k[i];
    return (c >= 'a' && c <= 'z') || ziffer(c) || c == '_' || c == '.' || c == ':' || c == '-';
  };
  const std::string mit_port = std::string(":").append(std::to_string(port_));
  std::string r;
  std::size_t pos = 0;
  bool geaendert = false;
  std::size_t f = k.find(kamera_praefix_, 0);
  while (f != std::string::npos) {
    std::size_t q = f + kamera_praefix_.size();
    std::optional<std::size_t> ende;
    if (k.compare(q, mit_port.size(), mit_port) == 0 && !folgt_zeichen(q + mit_port.size()))
      ende = q + mit_port.size();
    else if (port_ == standard_port_ && !folgt_zeichen(q))
      ende = q;
    if (ende) {
      r.append(text.substr(pos, f - pos)).append(lokal_);
      pos = *ende;
      if (folgt_pfad(text, pos, kamera_pfad_)) {
        r.append(lokal_pfad_);
        pos += kamera_pfad_.size();
      }
      geaendert = true;
      f = k.find(kamera_praefix_, pos);
    } else {
      f = k.find(kamera_praefix_, f + 1);
    }
  }
  if (!geaendert) return std::string(text);
  r.append(text.substr(pos));
  return r;
}

std::string Umschreiber::zur_kamera(std::string_view kopf) const {
  std::string t = ersetze_lokal(kopf);
  std::string r;
  r.reserve(t.size());
  je_zeile(t, [&](std::size_t a, std::size_t e) {
    if (beginnt_ohne_fall(t, a, "authorization:")) return;  // never pass ffmpeg's own login on
    r.append(t, a, std::min(e + 1, t.size()) - a);
  });
  return r;
}

void Umschreiber::nach_lokal(std::string& kopf, std::string& rumpf) const {
  kopf = ersetze_kamera(kopf);
  if (rumpf.empty()) return;
  std::string neu = ersetze_kamera(rumpf);
  if (neu == rumpf) return;
  rumpf = std::move(neu);
  const std::string laenge = std::to_string(rumpf.size());
  std::string r;
  r.reserve(kopf.size() + 8);
  je_zeile(kopf, [&](std::size_t a, std::size_t e) {
    std::size_t ende = std::min(e + 1, kopf.size());
    if (auto z = ziffern_nach(kopf, a, "content-length:")) {
      r.append(kopf, a, z->first - a).append(laenge);
      r.append(kopf, z->first + z->second, ende - (z->first + z->second));
    } else {
      r.append(kopf, a, ende - a);
    }
  });
  kopf = std::move(r);
}

}  // namespace tarnello
