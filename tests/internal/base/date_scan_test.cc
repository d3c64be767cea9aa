// The one conversion from a calendar date to seconds since the epoch, which
// both the control file's "MTime" and HTTP dates go through.
#include "internal/base/date_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace deltamend {
namespace {

TEST(EpochSecondsTest, CivilDates) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t hour, minute, second;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {1970, 1, 1, 0, 0, 0, 0},
      {1969, 12, 31, 23, 59, 59, -1},
      {1994, 11, 6, 8, 49, 37, 784111777},
      {2000, 2, 29, 12, 0, 0, 951825600},   // leap day of a 400-year
      {2000, 3, 1, 0, 0, 0, 951868800},     // the day after it
      {2100, 3, 1, 0, 0, 0, 4107542400},    // 2100 has no leap day
      {2038, 1, 19, 3, 14, 8, 2147483648},  // beyond 32 bits
      {0, 1, 1, 0, 0, 0, -62167219200},     // year 0, before every era
      {9999, 12, 31, 23, 59, 59, 253402300799},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpochSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace deltamend
