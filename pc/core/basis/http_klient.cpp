/*
 * Performs one blocking HTTP exchange per call over libcurl and turns the outcome into an answer
 * or a typed exception. Each call builds its own easy handle, header list and collector, so calls
 * share only the one-time library initialisation. While the transfer runs, libcurl feeds header
 * lines and body pieces to two callbacks that fill the collector and stop the transfer at the
 * caps. Afterwards the collector's flags are read before libcurl's result code, because a stop by
 * a callback looks like a plain write error there.
 */
#include "core/basis/http_klient.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/basis/ascii.h"
#include "core/system/netz.h"

#include <curl/curl.h>

namespace tarnello {

namespace {

constexpr std::size_t KOPF_MAX = 64 * 1024;

// State of one transfer, reached by both callbacks through their user pointer. The two flags keep
// the reason for a deliberate stop, which libcurl's result code cannot tell.
struct Sammler {
  HttpAntwort antwort;
  std::size_t inhalt_max = 0;
  bool abschneiden = false;
  std::size_t kopf_bytes = 0;
  bool zu_gross = false;
  bool abgeschnitten = false;
};

// Line ends are stripped only at the back, since libcurl hands over each header line with its CR
// LF.
std::string_view trimme(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t schreibe_inhalt(char* p, size_t groesse, size_t anzahl, void* nutzer) {
  auto* s = static_cast<Sammler*>(nutzer);
  const size_t n = groesse * anzahl;
  // A body of exactly inhalt_max bytes still passes.
  if (s->antwort.inhalt.size() + n > s->inhalt_max) {
    if (s->abschneiden) {
      try {
        // Fills up to the cap: with a cap of 10, 8 bytes held and 5 arriving, 2 are kept. The
        // inner min keeps the unsigned subtraction from wrapping.
        s->antwort.inhalt.append(p, s->inhalt_max - std::min(s->inhalt_max, s->antwort.inhalt.size()));
      } catch (...) {
      }
      s->abgeschnitten = true;
    } else {
      s->zu_gross = true;
    }
    return 0;  // makes libcurl stop with a write error
  }
  try {
    s->antwort.inhalt.append(p, n);
  } catch (...) {
    return 0;  // no exception may cross libcurl's C frames
  }
  return n;
}

size_t schreibe_kopf(char* p, size_t groesse, size_t anzahl, void* nutzer) {
  auto* s = static_cast<Sammler*>(nutzer);
  const size_t n = groesse * anzahl;
  // Counts across all answers of the exchange; a new status line drops the collected lines but not
  // this count.
  s->kopf_bytes += n;
  if (s->kopf_bytes > KOPF_MAX) {
    s->zu_gross = true;
    return 0;
  }
  std::string_view zeile(p, n);
  if (zeile.rfind("HTTP/", 0) == 0) {
    // A new status line: an earlier answer (a 401 before a Digest retry, a
    // 100 Continue) ends here, and only the final answer's lines count.
    s->antwort.kopf.clear();
    return n;
  }
  auto dp = zeile.find(':');
  // The blank line ending the head has no colon. It must still be reported as consumed, or libcurl
  // would abort.
  if (dp == std::string_view::npos) return n;
  try {
    // Splits at the first colon only, so a value such as "a:b" stays whole.
    s->antwort.kopf.emplace_back(ascii::klein(trimme(zeile.substr(0, dp))),
                                 std::string(trimme(zeile.substr(dp + 1))));
  } catch (...) {
    return 0;
  }
  return n;
}

// Never yields 0, which libcurl reads as no limit or as its own default. Thus 0.0004 s rounds to 0
// and becomes 1 ms; NaN and infinity also give 1 ms, and more than a day is held at a day.
long ms(double s) {
  if (!std::isfinite(s) || s <= 0) return 1;
  if (s > 24 * 3600) return 24L * 3600 * 1000;
  return std::max(1L, static_cast<long>(std::llround(s * 1000)));
}

// Sockets are opened close-on-exec so that no child process (ffmpeg, adb)
// inherits a camera connection.
curl_socket_t oeffne_socket(void*, curlsocktype, curl_sockaddr* a) {
  return static_cast<curl_socket_t>(sys::roher_socket(a->family, a->socktype, a->protocol));
}

struct CurlLoeschen {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListeLoeschen {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::once_flag curl_einmal;

}  // namespace

std::optional<std::string> HttpAntwort::kopfwert(std::string_view name) const {
  std::string gesucht = ascii::klein(name);
  for (const auto& [n, w] : kopf)
    if (n == gesucht) return w;
  return std::nullopt;
}

void http_vorbereiten() {
  // If the initialisation throws, the flag stays unset and the next call tries again.
  std::call_once(curl_einmal, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpFehler("HTTP-Bibliothek nicht verfuegbar");
  });
}

HttpAntwort http_sende(const HttpAnfrage& a) {
  http_vorbereiten();
  std::unique_ptr<CURL, CurlLoeschen> c(curl_easy_init());
  if (!c) throw HttpFehler("HTTP-Bibliothek nicht verfuegbar");
  CURL* h = c.get();

  Sammler s;
  s.inhalt_max = a.inhalt_max;
  s.abschneiden = a.abschneiden;

  // libcurl does not copy this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, ListeLoeschen> kopf;
  auto fuege_an = [&kopf](const std::string& zeile) {
    curl_slist* neu = curl_slist_append(kopf.get(), zeile.c_str());
    if (!neu) throw HttpFehler("Speicher erschoepft");
    // The append returns the head of the same list, so ownership is released first; a bare reset
    // would free the nodes just extended. On failure the old list is still owned and gets freed.
    kopf.release();
    kopf.reset(neu);
  };
  for (const auto& [n, w] : a.kopf) {
    // Header lines come from code, but a value taken from elsewhere must not
    // be able to add lines of its own.
    if (n.find_first_of("\r\n:") != std::string::npos || w.find_first_of("\r\n") != std::string::npos)
      throw HttpFehler("ungueltige Kopfzeile");
    fuege_an(n + ": " + w);
  }
  // Some camera servers answer "Expect: 100-continue" badly or not at all.
  fuege_an("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, a.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, oeffne_socket);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Cameras live in the home network: a proxy from the environment would
  // only see their logins.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(a.verbindung_s, a.gesamt_s)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(a.gesamt_s));
  // Refuses early when the server announces too large a body. Not set when cutting, because the
  // transfer would then fail instead of being shortened.
  if (!a.abschneiden) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(a.inhalt_max));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, schreibe_inhalt);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, schreibe_kopf);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, kopf.get());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (a.methode == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer; the caller's request outlives the transfer. The explicit
    // size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, a.inhalt.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.inhalt.size()));
  } else if (a.methode != "GET") {
    throw HttpFehler("ungueltige HTTP-Methode");
  }
  if (a.benutzer) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, a.benutzer->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, a.passwort ? a.passwort->c_str() : "");
  }

  CURLcode rc = curl_easy_perform(h);
  // Must precede the switch, where a stop by a callback would end as a general HttpFehler. An
  // oversized head lands here even when bodies may be cut.
  if (s.zu_gross || rc == CURLE_FILESIZE_EXCEEDED) throw HttpZuGross("Antwort zu gross");
  if (s.abgeschnitten && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpZeitFehler("Zeitueberschreitung");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      // curl_easy_strerror gives a fixed text per code, never the address.
      throw HttpVerbindungsFehler(std::string("keine Verbindung: ") + curl_easy_strerror(rc));
    default:
      throw HttpFehler(std::string("HTTP-Fehler: ") + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  s.antwort.status = status;
  // The move is needed because a member is not moved implicitly on return; the body would be
  // copied.
  return std::move(s.antwort);
}

}  // namespace tarnello
