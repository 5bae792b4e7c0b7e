/*
 * Cuts a camera address into its parts by plain text search and offers percent-decoding as a
 * separate step. The split works from the outside in: scheme, authority after "//", fragment and
 * query, and last the user-info, host and port inside the authority. User name and password stay
 * encoded in the result, because decoding before the split could turn an escaped '@' or ':' into a
 * separator. A caller that needs the plain text passes them through prozent_dekodiert.
 */
#include "core/kamera/adresse.h"

#include "core/basis/ascii.h"
#include "core/basis/utf8.h"

namespace tarnello {

namespace {

using ascii::klein;

bool ziffer(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<RtspAdresse> zerlege_adresse(std::string_view a) {
  RtspAdresse r;
  std::size_t doppelpunkt = a.find(':');
  std::string_view rest = a;
  if (doppelpunkt != std::string_view::npos && doppelpunkt > 0) {
    std::string_view s = a.substr(0, doppelpunkt);
    bool gut = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (char c : s)
      gut = gut && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ziffer(c) || c == '+' ||
                    c == '-' || c == '.');
    if (gut) {
      r.schema = klein(s);
      rest = a.substr(doppelpunkt + 1);
    }
  }
  std::string_view netz;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t e = rest.find_first_of("/?#");
    netz = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  if ((netz.find('[') == std::string_view::npos) != (netz.find(']') == std::string_view::npos))
    return std::nullopt;
  std::size_t raute = rest.find('#');
  if (raute != std::string_view::npos) rest = rest.substr(0, raute);
  std::size_t frage = rest.find('?');
  if (frage != std::string_view::npos) {
    r.query = std::string(rest.substr(frage + 1));
    rest = rest.substr(0, frage);
  }
  r.pfad = std::string(rest);
  // The last '@' ends the user-info and the first ':' in it ends the name, so "u:p@ss@cam" gives
  // user "u", password "p@ss" and host "cam".
  std::size_t at = netz.rfind('@');
  std::string_view hostinfo = netz;
  if (at != std::string_view::npos) {
    std::string_view zugang = netz.substr(0, at);
    r.zugang = std::string(zugang);
    std::size_t d = zugang.find(':');
    r.benutzer_roh = std::string(zugang.substr(0, d));
    if (d != std::string_view::npos) r.passwort_roh = std::string(zugang.substr(d + 1));
    hostinfo = netz.substr(at + 1);
  }
  r.host_port = std::string(hostinfo);
  std::string_view host, port;
  std::size_t auf = hostinfo.find('[');
  // Colons inside the brackets belong to the IPv6 address, so the port is looked for only behind
  // ']': "[fe80::1]:554" gives host "fe80::1" and port 554.
  if (auf != std::string_view::npos) {
    std::string_view klammer = hostinfo.substr(auf + 1);
    std::size_t zu = klammer.find(']');
    host = klammer.substr(0, zu);
    std::string_view danach = zu == std::string_view::npos ? std::string_view() : klammer.substr(zu + 1);
    std::size_t d = danach.find(':');
    if (d != std::string_view::npos) port = danach.substr(d + 1);
  } else {
    std::size_t d = hostinfo.find(':');
    host = hostinfo.substr(0, d);
    if (d != std::string_view::npos) port = hostinfo.substr(d + 1);
  }
  r.host = klein(host);
  if (!port.empty()) {
    // Five digits reach at most 99999, so p cannot overflow before the range test. A colon with
    // nothing behind it leaves the port absent.
    if (port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (!ziffer(c)) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return std::nullopt;
    r.port = p;
  }
  return r;
}

std::string prozent_dekodiert(std::string_view s) {
  auto wert = [](char c) -> int {
    if (ziffer(c)) return c - '0';
    c = klein(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape counts only with two hex digits behind it: "%41" becomes 4 * 16 + 1 = 65, 'A',
    // while "%4" and "%zz" are copied as written.
    if (s[i] == '%' && i + 2 < s.size() && wert(s[i + 1]) >= 0 && wert(s[i + 2]) >= 0) {
      r += static_cast<char>(wert(s[i + 1]) * 16 + wert(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  // Repair has to wait for the whole text, since one character may span several escapes, as in
  // "%C3%A4".
  return utf8::repariere(r);
}

}  // namespace tarnello
