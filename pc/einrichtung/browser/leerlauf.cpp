/*
 * Decides when the setup program has been idle long enough. Arbeit objects count running work and,
 * like lebenszeichen, renew the last sign of life; faellig weighs both against the limit, all
 * under one mutex.
 */
#include "einrichtung/browser/leerlauf.h"

#include <utility>

#include "core/basis/uhr.h"

namespace tarnello {

LeerlaufWaechter::LeerlaufWaechter(std::optional<double> frist_s, std::function<double()> uhr,
                                   std::optional<double> luecke_s)
    : frist_s_(frist_s), uhr_(uhr ? std::move(uhr) : monoton_jetzt), luecke_s_(luecke_s) {
  zuletzt_leben_ = zuletzt_geprueft_ = uhr_();
}

LeerlaufWaechter::Arbeit::Arbeit(LeerlaufWaechter& w) : w_(w) {
  std::lock_guard<std::mutex> g(w_.lock_);
  ++w_.aktiv_;
  w_.zuletzt_leben_ = w_.uhr_();
}

LeerlaufWaechter::Arbeit::~Arbeit() {
  std::lock_guard<std::mutex> g(w_.lock_);
  --w_.aktiv_;
  w_.zuletzt_leben_ = w_.uhr_();
}

void LeerlaufWaechter::lebenszeichen() {
  std::lock_guard<std::mutex> g(lock_);
  zuletzt_leben_ = uhr_();
}

int LeerlaufWaechter::aktiv() const {
  std::lock_guard<std::mutex> g(lock_);
  return aktiv_;
}

bool LeerlaufWaechter::faellig() {
  if (!frist_s_) return false;
  std::lock_guard<std::mutex> g(lock_);
  const double jetzt = uhr_();
  const double luecke = jetzt - zuletzt_geprueft_;
  zuletzt_geprueft_ = jetzt;
  // Checks at 100 and 400 s exceed the 60 s gap, so a 120 s limit ends at 520 at the earliest.
  // Checks always further apart than the gap would never come due.
  if (luecke_s_ && luecke > *luecke_s_) {
    zuletzt_leben_ = jetzt;
    return false;
  }
  return aktiv_ == 0 && jetzt - zuletzt_leben_ >= *frist_s_;
}

}  // namespace tarnello
