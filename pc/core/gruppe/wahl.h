#pragma once
// Choosing the poller of a camera without election messages: every device
// applies the same pure rule to what it knows of the group, so devices that
// have heard the same heartbeats agree.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello {

// After this long without a `hallo` a device no longer counts.
inline constexpr double STILLE_S = 15.0;

// One group member as the election sees it.
struct Partner {
  std::string id;                  // device id (ASCII)
  long long rang = 0;              // lower is preferred
  bool wach = false;               // declares itself ready to poll
  double zuletzt = 0;              // monotonic seconds of its last `hallo` (own record: now)
  std::set<std::string> erreicht;  // camera ids it can reach over TCP
};

// The id of the candidate with the smallest rank, ties to the smallest id in
// byte order; a candidate is awake, reaches `kamera` and was heard at most
// `stille_s` before `jetzt`. Absent when nobody qualifies.
std::optional<std::string> abrufer(const std::vector<Partner>& partner, std::string_view kamera,
                                   double jetzt, double stille_s = STILLE_S);

}  // namespace tarnello
