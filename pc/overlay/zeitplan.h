#pragma once
// When the overlay is visible and where it sits. Both answers are pure: the
// schedule runs on an injected monotonic clock, the place is plain geometry;
// neither touches the window or any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnello {

struct Konfig;

// Width in pixels of the copper frame around the video area.
inline constexpr int LINIE = 3;

// A rectangle in whole pixels: a work area, or a window place with the size
// of its video area.
struct Rechteck {
  int x = 0;
  int y = 0;
  int breite = 0;
  int hoehe = 0;
  bool operator==(const Rechteck&) const = default;
};

namespace detail {
// Rank of a reason while a showing runs: a report replaces the shown reason
// only when its rank is at least as high.
int anlass_rang(std::string_view anlass);
}  // namespace detail

// Turns motion reports into showings with an after-run, a minimum duration
// and an emergency stop after the maximum duration. Runs on the UI thread.
class Zeitplan {
 public:
  using Uhr = std::function<double()>;

  // Empty clock: the monotonic clock in seconds.
  explicit Zeitplan(Uhr uhr = {});

  // New durations in seconds (fractions allowed). A planned end keeps its
  // time; the maximum applies at the next check, the other two from the
  // next motion-off report.
  void setze_zeiten(double nachlauf_s, double mindestens_s, double hoechstens_s);

  // A motion report; an absent or empty reason counts as "bewegung".
  void bewegung(bool an, std::optional<std::string_view> anlass = std::nullopt);

  // These run the time check first, so their answers are always current.
  bool soll_sichtbar();
  std::optional<std::string> anlass();
  std::optional<double> seit();

  double nachlauf_s() const { return nachlauf_s_; }
  double mindestens_s() const { return mindestens_s_; }
  double hoechstens_s() const { return hoechstens_s_; }

 private:
  void pruefe_zeit(double jetzt);
  void beende();

  double nachlauf_s_ = 10;
  double mindestens_s_ = 15;
  double hoechstens_s_ = 600;
  Uhr uhr_;
  std::optional<double> seit_;
  std::optional<double> ende_;
  std::optional<std::string> anlass_;
  // Set when the maximum ended a showing; further motion is ignored until
  // the camera reports motion off, so a stuck sensor cannot keep it open.
  bool gesperrt_ = false;
};

// A schedule with the configuration's three durations.
Zeitplan zeitplan_aus_konfig(const Konfig& konfig, Zeitplan::Uhr uhr = {});

// Place of the overlay in the work area `bereich`: (x, y) is the outer
// top-left corner including the frame, breite x hoehe the 16:9 video area
// inside it. A corner that is not recognised lands bottom right.
Rechteck fenster_platz(const Rechteck& bereich, std::string_view ecke, int groesse_prozent,
                       int linie = LINIE);

}  // namespace tarnello
