#include "core/system/zeit.h"

#include <chrono>

namespace tarnello::sys {

// Computed here on every platform: Windows' gmtime_s refuses every time after
// the year 3000, and UTC needs no time zone data from the system.
bool weltzeit(std::time_t t, std::tm& ergebnis) {
  using namespace std::chrono;
  constexpr long long TAG_S = 86400;
  long long tage = static_cast<long long>(t) / TAG_S;
  long long rest = static_cast<long long>(t) % TAG_S;
  if (rest < 0) {  // before 1970: the day starts earlier, the rest stays positive
    rest += TAG_S;
    --tage;
  }
  if (tage > 11'000'000 || tage < -11'000'000) return false;  // past the calendar's years
  const sys_days tag{days{tage}};
  const year_month_day datum{tag};
  if (!datum.ok()) return false;
  ergebnis = std::tm{};
  ergebnis.tm_year = static_cast<int>(datum.year()) - 1900;
  ergebnis.tm_mon = static_cast<int>(static_cast<unsigned>(datum.month())) - 1;
  ergebnis.tm_mday = static_cast<int>(static_cast<unsigned>(datum.day()));
  ergebnis.tm_hour = static_cast<int>(rest / 3600);
  ergebnis.tm_min = static_cast<int>(rest / 60 % 60);
  ergebnis.tm_sec = static_cast<int>(rest % 60);
  ergebnis.tm_wday = static_cast<int>(weekday{tag}.c_encoding());
  ergebnis.tm_yday = static_cast<int>((tag - sys_days{datum.year() / January / 1}).count());
  ergebnis.tm_isdst = 0;
  return true;
}

}  // namespace tarnello::sys
