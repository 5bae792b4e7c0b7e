#pragma once
// A stop signal for background threads: set once, waited on with a time-out.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnello {

class Stoppsignal {
 public:
  void setze() {
    {
      std::lock_guard<std::mutex> g(lock_);
      gesetzt_ = true;
    }
    cv_.notify_all();
  }
  bool gesetzt() const {
    std::lock_guard<std::mutex> g(lock_);
    return gesetzt_;
  }
  // True when the signal was set before the time ran out.
  bool warte(double sekunden) {
    std::unique_lock<std::mutex> g(lock_);
    if (sekunden <= 0) return gesetzt_;
    return cv_.wait_for(g, std::chrono::duration<double>(sekunden), [this] { return gesetzt_; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool gesetzt_ = false;
};

}  // namespace tarnello
