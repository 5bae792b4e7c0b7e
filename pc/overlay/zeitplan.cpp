/*
 * Keeps one showing as a start, an optional planned end and a reason, and separately computes
 * where the window sits. No timer runs here: a showing ends when a motion report or a query runs
 * the time check, which compares the clock with both limits. A cut at the maximum also sets a
 * lock, which the next motion-off report releases.
 */
#include "overlay/zeitplan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/konfig/konfig.h"
#include "core/basis/uhr.h"

namespace tarnello {

namespace detail {
// Unknown reasons rank with plain motion; equal ranks replace each other, so "klingel" takes over
// from "fahrzeug".
int anlass_rang(std::string_view anlass) {
  if (anlass == "person") return 2;
  if (anlass == "fahrzeug" || anlass == "klingel") return 1;
  return 0;
}
}  // namespace detail

namespace {
}  // namespace

Zeitplan::Zeitplan(Uhr uhr) : uhr_(uhr ? std::move(uhr) : Uhr(monoton_jetzt)) {}

void Zeitplan::setze_zeiten(double nachlauf_s, double mindestens_s, double hoechstens_s) {
  nachlauf_s_ = nachlauf_s;
  mindestens_s_ = mindestens_s;
  hoechstens_s_ = hoechstens_s;
}

void Zeitplan::beende() {
  seit_.reset();
  ende_.reset();
  anlass_.reset();
}

void Zeitplan::pruefe_zeit(double jetzt) {
  if (!seit_) return;
  // The maximum comes first: it also cuts a showing whose end is planned later.
  if (jetzt - *seit_ >= hoechstens_s_) {
    beende();
    gesperrt_ = true;
  } else if (ende_ && jetzt >= *ende_) {
    beende();
  }
}

void Zeitplan::bewegung(bool an, std::optional<std::string_view> anlass) {
  const double jetzt = uhr_();
  // Expired showings must end first: motion after a planned end then starts a new showing with its
  // own start time.
  pruefe_zeit(jetzt);
  if (an) {
    if (gesperrt_) return;
    const std::string_view neu = anlass && !anlass->empty() ? *anlass : std::string_view("bewegung");
    // Renewed motion cancels the planned end but keeps seit_, so the maximum still counts from the
    // first report.
    ende_.reset();
    if (!seit_) {
      seit_ = jetzt;
      anlass_ = std::string(neu);
    } else if (detail::anlass_rang(neu) >= detail::anlass_rang(anlass_ ? *anlass_ : "bewegung")) {
      anlass_ = std::string(neu);
    }
    return;
  }
  gesperrt_ = false;
  // With 10 s after-run and 15 s minimum, a start at 100 and motion off at 102 give 102 + max(10,
  // 13) = 115; off at 110 gives 120.
  if (seit_) ende_ = jetzt + std::max(nachlauf_s_, *seit_ + mindestens_s_ - jetzt);
}

bool Zeitplan::soll_sichtbar() {
  pruefe_zeit(uhr_());
  return seit_.has_value();
}

std::optional<std::string> Zeitplan::anlass() {
  pruefe_zeit(uhr_());
  return anlass_;
}

std::optional<double> Zeitplan::seit() {
  pruefe_zeit(uhr_());
  return seit_;
}

Zeitplan zeitplan_aus_konfig(const Konfig& konfig, Zeitplan::Uhr uhr) {
  Zeitplan z(std::move(uhr));
  z.setze_zeiten(konfig.platzierung.nachlauf_s, konfig.platzierung.mindestens_s, konfig.platzierung.hoechstens_s);
  return z;
}

Rechteck fenster_platz(const Rechteck& bereich, std::string_view ecke, int groesse_prozent,
                       int linie) {
  // 64-bit steps: a hostile work area or percentage must not overflow.
  auto gerade = [](std::int64_t v) { return v - v % 2; };
  // For a 1920x1080 area at 20 percent and a 3 pixel frame: video 384x216, margin 32, outer size
  // 390x222, so bottom right is (1498, 826).
  const std::int64_t breite = gerade(std::int64_t{bereich.breite} * groesse_prozent / 100);
  const std::int64_t hoehe = gerade(breite * 9 / 16);
  const std::int64_t rand = std::max<std::int64_t>(12, bereich.breite / 60);
  const std::int64_t voll_b = breite + 2 * std::int64_t{linie};
  const std::int64_t voll_h = hoehe + 2 * std::int64_t{linie};
  const std::int64_t x = ecke.ends_with("links") ? bereich.x + rand : bereich.x + bereich.breite - voll_b - rand;
  const std::int64_t y = ecke.starts_with("oben") ? bereich.y + rand : bereich.y + bereich.hoehe - voll_h - rand;
  auto eng = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return {eng(x), eng(y), eng(breite), eng(hoehe)};
}

}  // namespace tarnello
