/*
 * Decides requests to the webhook and to the local test show, from the Host check to the finished
 * text answer. Both handlers run the same chain: Host, token, method, body length, target, then
 * the callback that does the showing. The first failing step answers and the later ones do not
 * run, so a caller without the token learns nothing about paths or parameters. Wrong tokens go
 * into a counter that both handlers can share, so that failures on either route lead to one
 * lock-out.
 */
#include "core/web/webhook.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "core/basis/fehler.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/log.h"
#include "core/basis/uhr.h"

namespace tarnello::webhook {

namespace {

constexpr std::string_view LOGGER = "tarnello.web";

ZielErgebnis fehler(int status) { return ZielErgebnis{std::nullopt, status}; }

// 1 to 4 ASCII digits, leading zeros allowed.
std::optional<int> dauer_aus(std::string_view s) {
  // Four digits cap the value at 9999, so the sum below cannot overflow and an overlong number
  // fails before any arithmetic.
  if (s.empty() || s.size() > 4) return std::nullopt;
  int wert = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    wert = wert * 10 + (c - '0');
  }
  return wert;
}

Antwort antwort(int status, std::string text,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
  Antwort a{status, "text/plain; charset=utf-8", std::move(text),
            {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}};
  for (auto& p : extra) a.kopf.push_back(std::move(p));
  return a;
}

// The token check both routes share: absent when it is the group's.
std::optional<Antwort> token_abgelehnt(std::optional<std::string_view> token, const std::string& richtig,
                                       Fehlzaehler& zaehler) {
  // The right token passes before the lock is looked at, so wrong guesses by others cannot shut
  // out the real caller.
  if (token_gleich(token, richtig)) return std::nullopt;
  // Asked before counting: during a lock-out further failures are refused uncounted and do not
  // prolong it.
  const int rest = zaehler.rest_s();
  if (rest > 0)
    return antwort(429, "zu viele falsche Token", {{"Retry-After", std::to_string(rest < 1 ? 1 : rest)}});
  zaehler.falsch();
  return antwort(403, "abgelehnt");
}

// The decoded name=value pairs of a query (`&`-separated, empty parts
// skipped); absent when a part does not decode.
std::optional<std::vector<std::pair<std::string, std::string>>> abfrage_paare(std::string_view anfrage) {
  std::vector<std::pair<std::string, std::string>> paare;
  std::size_t i = 0;
  // The bound includes the end, so an empty query or a trailing separator yields one empty part,
  // which is skipped. After the last part i is size + 1 and the loop ends.
  while (i <= anfrage.size()) {
    std::size_t ende = anfrage.find('&', i);
    if (ende == std::string_view::npos) ende = anfrage.size();
    const std::string_view stueck = anfrage.substr(i, ende - i);
    i = ende + 1;
    if (stueck.empty()) continue;
    const std::size_t gleich = stueck.find('=');
    // Decoding comes after the splitting, so %26 or %3D inside a value stays part of it. A part
    // without an equals sign becomes a name with an empty value.
    auto name = einstellungen::detail::dekodiere(stueck.substr(0, gleich));
    auto wert = einstellungen::detail::dekodiere(
        gleich == std::string_view::npos ? std::string_view() : stueck.substr(gleich + 1));
    if (!name || !wert) return std::nullopt;
    paare.emplace_back(std::move(*name), std::move(*wert));
  }
  return paare;
}

// The path before `?` and the query after it.
std::pair<std::string_view, std::string_view> teile_ziel(std::string_view ziel) {
  const std::size_t frage = ziel.find('?');
  // Without the npos case, npos + 1 would wrap to 0 and return the whole target as its own query.
  // Both views point into ziel and live no longer than it does.
  return {ziel.substr(0, frage), frage == std::string_view::npos ? std::string_view() : ziel.substr(frage + 1)};
}

}  // namespace

std::optional<int> lies_probe_dauer(std::string_view ziel) {
  const auto [pfad, anfrage] = teile_ziel(ziel);
  if (pfad != PROBE_PFAD) return std::nullopt;
  const auto paare = abfrage_paare(anfrage);
  if (!paare) return std::nullopt;
  std::optional<std::string> dauer;
  for (const auto& [name, wert] : *paare) {
    if (name != "dauer") continue;
    // A second dauer is refused even when both values agree, so the order of the parameters never
    // decides.
    if (dauer) return std::nullopt;
    dauer = wert;
  }
  if (!dauer) return PROBE_DAUER_STANDARD;
  const auto wert = dauer_aus(*dauer);
  if (!wert || *wert < 1 || *wert > PROBE_DAUER_MAX) return std::nullopt;
  return *wert;
}

ZielErgebnis lies_ziel(std::string_view ziel) {
  const auto [pfad, anfrage] = teile_ziel(ziel);
  // The raw path is compared, without decoding and with regard to case.
  if (pfad != PFAD) return fehler(404);
  const auto paare = abfrage_paare(anfrage);
  if (!paare) return fehler(400);

  std::optional<std::string> kamera;
  std::optional<std::string> dauer;
  for (const auto& [name, wert] : *paare) {
    if (name == "kamera") {
      if (kamera) return fehler(400);
      kamera = wert;
    } else if (name == "dauer") {
      if (dauer) return fehler(400);
      dauer = wert;
    }
  }
  // Missing and empty ids give the same 400; whether the camera exists is left to the callback.
  if (!kamera || kamera->empty()) return fehler(400);
  int d = DAUER_STANDARD;
  if (dauer) {
    const auto wert = dauer_aus(*dauer);
    if (!wert || *wert < DAUER_MIN || *wert > DAUER_MAX) return fehler(400);
    d = *wert;
  }
  return ZielErgebnis{Ziel{std::move(*kamera), d}, 200};
}

Fehlzaehler::Fehlzaehler(Uhr uhr) : uhr_(uhr ? std::move(uhr) : Uhr(monoton_jetzt)) {}

int Fehlzaehler::rest_s() const {
  std::lock_guard<std::mutex> g(m_);
  const double rest = bis_ - uhr_();
  // Also covers a lock that has never been set or has run out.
  if (!(rest > 0)) return 0;
  return static_cast<int>(std::ceil(rest));
}

// Does not look at a running lock itself: a caller that wants failures during the lock-out left
// out has to ask rest_s first, as token_abgelehnt does.
void Fehlzaehler::falsch() {
  bool gesperrt = false;
  {
    std::lock_guard<std::mutex> g(m_);
    const double jetzt = uhr_();
    // Added before the old entries are dropped, so the new one counts itself. An entry exactly
    // FENSTER_S old stays.
    zeiten_.push_back(jetzt);
    while (!zeiten_.empty() && jetzt - zeiten_.front() > FENSTER_S) zeiten_.pop_front();
    if (zeiten_.size() >= MAX_FEHLVERSUCHE) {
      bis_ = jetzt + SPERRE_S;
      // Counting restarts from zero after the lock; otherwise the old failures could bring on the
      // next one early.
      zeiten_.clear();
      gesperrt = true;
    }
  }
  // Logged after the mutex is released, so other requests do not wait for the log.
  if (gesperrt) log::warnung(LOGGER, "Webhook: zu viele falsche Token, Sperre fuer 60 s");
}

// Without a counter the handler gets one of its own; for joint counting the same one must be
// passed to both handlers.
Webhook::Webhook(std::string token, Zeige zeige, std::shared_ptr<Fehlzaehler> zaehler)
    : token_(std::move(token)),
      zeige_(std::move(zeige)),
      zaehler_(zaehler ? std::move(zaehler) : std::make_shared<Fehlzaehler>()) {}

Antwort Webhook::verarbeite(std::string_view methode, std::string_view ziel,
                            std::optional<std::string_view> host,
                            std::optional<std::string_view> token, long long laenge,
                            bool chunked) const {
  if (!host_erlaubt(host)) return antwort(403, "abgelehnt");
  if (auto nein = token_abgelehnt(token, token_, *zaehler_)) return std::move(*nein);
  if (methode != "POST") return antwort(405, "nur POST", {{"Allow", "POST"}});
  if (chunked || laenge < 0) return antwort(411, "Content-Length fehlt oder ist ungueltig");
  if (laenge > MAX_RUMPF) return antwort(413, "zu gross");
  const ZielErgebnis z = lies_ziel(ziel);
  // The parser's status keeps a foreign path (404) apart from a bad query (400).
  if (z.status == 404) return antwort(404, "unbekannt");
  if (!z.ziel) return antwort(400, "Parameter ungueltig");

  // Stays empty when the callback is missing or throws, which leads to the 503 below.
  std::optional<bool> ergebnis;
  try {
    ergebnis = zeige_ ? zeige_(z.ziel->kamera, z.ziel->dauer) : std::nullopt;
  } catch (...) {
    // The node could not take it now: the caller may retry like during a restart.
    log::verschluckt(log::Stufe::warnung, LOGGER, "Webhook: Anzeigen fehlgeschlagen");
  }
  if (!ergebnis) return antwort(503, "Gerät startet gerade neu", {{"Retry-After", "5"}});
  if (!*ergebnis) return antwort(404, "Kamera unbekannt");
  return antwort(200, "ok dauer=" + std::to_string(z.ziel->dauer));
}

Probe::Probe(std::string token, Zeige zeige, std::shared_ptr<Fehlzaehler> zaehler)
    : token_(std::move(token)),
      zeige_(std::move(zeige)),
      zaehler_(zaehler ? std::move(zaehler) : std::make_shared<Fehlzaehler>()) {}

Antwort Probe::verarbeite(std::string_view methode, std::string_view ziel, std::optional<std::string_view> host,
                          std::optional<std::string_view> token, long long laenge, bool chunked, bool lokal) const {
  // Another device of the LAN never shows anything on this screen alone.
  if (!lokal || !host_erlaubt(host)) return antwort(403, "abgelehnt");
  if (auto nein = token_abgelehnt(token, token_, *zaehler_)) return std::move(*nein);
  if (methode != "POST") return antwort(405, "nur POST", {{"Allow", "POST"}});
  if (chunked || laenge < 0) return antwort(411, "Content-Length fehlt oder ist ungueltig");
  if (laenge > MAX_RUMPF) return antwort(413, "zu gross");
  // A wrong path and a bad duration are both just absent here, so either gives 400, unlike in the
  // webhook.
  const std::optional<int> dauer = lies_probe_dauer(ziel);
  if (!dauer) return antwort(400, "Parameter ungueltig");
  std::optional<bool> ergebnis;
  try {
    ergebnis = zeige_ ? zeige_(*dauer) : std::nullopt;
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, LOGGER, "Probe: Anzeigen fehlgeschlagen");
  }
  // No camera is involved, so false has no 404 of its own and is answered like an absent result:
  // try again in 5 s.
  if (!ergebnis || !*ergebnis) return antwort(503, "Gerät startet gerade neu", {{"Retry-After", "5"}});
  return antwort(200, "ok dauer=" + std::to_string(*dauer));
}

}  // namespace tarnello::webhook
