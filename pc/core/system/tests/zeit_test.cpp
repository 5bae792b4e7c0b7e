#include "core/system/zeit.h"

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace tarnello::sys {
namespace {

// The UTC fields that HTTP dates and ONVIF time stamps are written from,
// including the week day (HTTP names it) and the edges the callers clamp to.
TEST(Weltzeit, KalenderfelderInUtc) {
  struct Fall {
    std::time_t t;
    int jahr, monat, tag, stunde, minute, sekunde, wochentag, jahrestag;
  };
  const Fall faelle[] = {
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},         // the second before 1970
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},                 // Thursday
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},       // leap day of a century year
      {1700000000, 2023, 11, 14, 22, 13, 20, 2, 317},
      {4102444799, 2099, 12, 31, 23, 59, 59, 4, 364},  // past 2038
      {32535215999, 3000, 12, 31, 23, 59, 59, 3, 364},
      {32535216000, 3001, 1, 1, 0, 0, 0, 4, 0},        // past the end of Windows' gmtime_s
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},  // the largest stamp written
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(static_cast<long long>(f.t));
    std::tm tm{};
    tm.tm_isdst = 7;
    ASSERT_TRUE(weltzeit(f.t, tm));
    EXPECT_EQ(tm.tm_year + 1900, f.jahr);
    EXPECT_EQ(tm.tm_mon + 1, f.monat);
    EXPECT_EQ(tm.tm_mday, f.tag);
    EXPECT_EQ(tm.tm_hour, f.stunde);
    EXPECT_EQ(tm.tm_min, f.minute);
    EXPECT_EQ(tm.tm_sec, f.sekunde);
    EXPECT_EQ(tm.tm_wday, f.wochentag);
    EXPECT_EQ(tm.tm_yday, f.jahrestag);
    EXPECT_EQ(tm.tm_isdst, 0);  // UTC has no summer time
  }
}

// A time past any calendar year the fields can hold is no date, never a
// wrapped one.
TEST(Weltzeit, JenseitsDesKalendersKeinDatum) {
  std::tm tm{};
  EXPECT_FALSE(weltzeit(std::numeric_limits<std::time_t>::max(), tm));
  EXPECT_FALSE(weltzeit(std::numeric_limits<std::time_t>::min(), tm));
}

}  // namespace
}  // namespace tarnello::sys
