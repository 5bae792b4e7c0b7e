#pragma once
// The setup program ends by itself after a period without use: no sign of
// life from the page (its heartbeat, any request) and no running work (an
// open event stream, an installation that runs on after the page closed).
#include <functional>
#include <mutex>
#include <optional>

namespace tarnello {

class LeerlaufWaechter {
 public:
  static constexpr double LUECKE_S = 60.0;

  // frist_s absent: never due. luecke_s absent: no sleep detection.
  explicit LeerlaufWaechter(std::optional<double> frist_s, std::function<double()> uhr = {},
                            std::optional<double> luecke_s = LUECKE_S);

  // Counts as one running work while it lives; its start and its end are
  // signs of life.
  class Arbeit {
   public:
    explicit Arbeit(LeerlaufWaechter& w);
    ~Arbeit();
    Arbeit(const Arbeit&) = delete;
    Arbeit& operator=(const Arbeit&) = delete;

   private:
    LeerlaufWaechter& w_;
  };

  Arbeit arbeit() { return Arbeit(*this); }
  void lebenszeichen();
  int aktiv() const;
  // True when the program should end. A gap since the last check longer than
  // the sleep gap means the machine slept: the idle time starts anew.
  bool faellig();

 private:
  const std::optional<double> frist_s_;
  const std::function<double()> uhr_;
  const std::optional<double> luecke_s_;
  mutable std::mutex lock_;
  double zuletzt_leben_;
  double zuletzt_geprueft_;
  int aktiv_ = 0;
};

}  // namespace tarnello
