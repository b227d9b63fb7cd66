// FDATE/FTIME stamps and POSIX times, in a fixed time zone.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"

namespace {

class TimeZone : public ::testing::Test {
 protected:
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool hadTz_ = false;
  std::string savedTz_;
};

constexpr FDATE date_of(int y, int m, int d) { return static_cast<FDATE>(((y - 1980) << 9) | (m << 5) | d); }
constexpr FTIME time_of(int h, int m, int s) { return static_cast<FTIME>((h << 11) | (m << 5) | (s / 2)); }

TEST_F(TimeZone, VectorsInUtc) {
  use("UTC0");
  struct Case {
    int64_t unixTime;
    FDATE date;
    FTIME time;
  };
  const Case cases[] = {
      {315532800, date_of(1980, 1, 1), time_of(0, 0, 0)},      // the first stamp
      {315532801, date_of(1980, 1, 1), time_of(0, 0, 0)},      // odd seconds round down
      {315532799, date_of(1980, 1, 1), time_of(0, 0, 0)},      // 1979 becomes the first stamp
      {0, date_of(1980, 1, 1), time_of(0, 0, 0)},
      {-86400, date_of(1980, 1, 1), time_of(0, 0, 0)},
      {951782400, date_of(2000, 2, 29), time_of(0, 0, 0)},     // leap day
      {1700000000, date_of(2023, 11, 14), time_of(22, 13, 20)},
      {1700000001, date_of(2023, 11, 14), time_of(22, 13, 20)},
      {1700000059, date_of(2023, 11, 14), time_of(22, 14, 18)},
      {4354819199, date_of(2107, 12, 31), time_of(23, 59, 58)},  // the last stamp
      {4354819200, date_of(2107, 12, 31), time_of(23, 59, 58)},  // 2108 stays at it
  };
  for (const Case& c : cases) {
    FDATE date;
    FTIME time;
    platform_time_to_fdate(c.unixTime, &date, &time);
    EXPECT_EQ(date, c.date) << c.unixTime;
    EXPECT_EQ(time, c.time) << c.unixTime;
  }
  EXPECT_EQ(platform_fdate_to_time(date_of(1980, 1, 1), 0), 315532800);
  EXPECT_EQ(platform_fdate_to_time(date_of(2023, 11, 14), time_of(22, 13, 20)), 1700000000);
  EXPECT_EQ(platform_fdate_to_time(date_of(2107, 12, 31), time_of(23, 59, 58)), 4354819198);
  FDATE date;
  FTIME time;
  for (int64_t t = 315532800; t < 4354819199; t += 86413 * 97) {
    platform_time_to_fdate(t, &date, &time);
    EXPECT_EQ(platform_fdate_to_time(date, time), t - (t & 1)) << t;
  }
}

TEST_F(TimeZone, LocalTimeRoundTrip) {
  use("CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe, with daylight saving time
  // 2023-07-01 12:00:00 local is 10:00:00 UTC (summer), 2023-01-01 12:00 is 11:00 UTC.
  FDATE date;
  FTIME time;
  platform_time_to_fdate(1688205600, &date, &time);
  EXPECT_EQ(date, date_of(2023, 7, 1));
  EXPECT_EQ(time, time_of(12, 0, 0));
  EXPECT_EQ(platform_fdate_to_time(date_of(2023, 7, 1), time_of(12, 0, 0)), 1688205600);
  EXPECT_EQ(platform_fdate_to_time(date_of(2023, 1, 1), time_of(12, 0, 0)), 1672570800);
  // Every even second maps back to itself, an odd one to the second before,
  // also across the change to summer time (the autumn hour is ambiguous).
  for (int64_t t = 1679792400 - 7200; t < 1679792400 + 7200; t += 997) {  // around a change
    platform_time_to_fdate(t, &date, &time);
    EXPECT_EQ(platform_fdate_to_time(date, time), t - (t & 1)) << t;
  }
}

}  // namespace
