// FDATE/FTIME stamps and POSIX times, and the FILESTATUS3 form of a stat
// record.
//
// The stamps are local time with 2-second resolution, years 1980 to 2107
// (a builder may also write them in UTC, platform_time_to_fdate_utc).
// A time before 1980 becomes 1980-01-01 00:00:00 (the earliest stamp); a
// time after 2107 becomes 2107-12-31 23:59:58 (the latest), so that a file
// from a clock gone wrong still gets a stamp in range rather than a wrapped
// year.
#include <time.h>

#include "platform/internal.h"

namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = kFirstYear + 127;  // 7 bits of years
constexpr FDATE kEarliestDate = (1 << 5) | 1;  // 1980-01-01
constexpr FDATE kLatestDate = (127 << 9) | (12 << 5) | 31;
constexpr FTIME kLatestTime = (23 << 11) | (59 << 5) | 29;

FDATE make_date(int year, int month, int day) {
  return static_cast<FDATE>(((year - kFirstYear) << 9) | (month << 5) | day);
}

FTIME make_time(int hour, int minute, int second) {
  return static_cast<FTIME>((hour << 11) | (minute << 5) | (second / 2));
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

namespace {

// The stamp of a time broken down by localtime_r or gmtime_r; broken is
// nullptr when the C library cannot represent the time.
void fdate_of(int64_t unixTime, const struct tm* broken, FDATE* date, FTIME* time) {
  FDATE d;
  FTIME f;
  if (broken == nullptr) {
    d = unixTime < 0 ? kEarliestDate : kLatestDate;
    f = unixTime < 0 ? 0 : kLatestTime;
  } else if (broken->tm_year + 1900 < kFirstYear) {
    d = kEarliestDate;
    f = 0;
  } else if (broken->tm_year + 1900 > kLastYear) {
    d = kLatestDate;
    f = kLatestTime;
  } else {
    d = make_date(broken->tm_year + 1900, broken->tm_mon + 1, broken->tm_mday);
    // A leap second (60) counts as the second before it.
    f = make_time(broken->tm_hour, broken->tm_min, broken->tm_sec > 59 ? 59 : broken->tm_sec);
  }
  if (date != nullptr) *date = d;
  if (time != nullptr) *time = f;
}

}  // namespace

void platform_time_to_fdate(int64_t unixTime, FDATE* date, FTIME* time) {
  const time_t t = static_cast<time_t>(unixTime);
  struct tm tm;
  fdate_of(unixTime, localtime_r(&t, &tm), date, time);
}

void platform_time_to_fdate_utc(int64_t unixTime, FDATE* date, FTIME* time) {
  const time_t t = static_cast<time_t>(unixTime);
  struct tm tm;
  fdate_of(unixTime, gmtime_r(&t, &tm), date, time);
}

int64_t platform_fdate_to_time(FDATE date, FTIME time) {
  // Fields out of range are carried over as mktime does (day 32 is the
  // first of the next month); fdate_valid tells such stamps apart.
  struct tm tm = {};
  tm.tm_year = kFirstYear - 1900 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;  // whether daylight saving time applies is the zone's to say
  return static_cast<int64_t>(mktime(&tm));
}

namespace platform_detail {

bool fdate_valid(FDATE date, FTIME time) {
  static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = kFirstYear + (date >> 9);
  const int month = (date >> 5) & 0x0F;
  const int day = date & 0x1F;
  if (month < 1 || month > 12 || day < 1) return false;
  const int days = kDaysInMonth[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > days) return false;
  return (time >> 11) <= 23 && ((time >> 5) & 0x3F) <= 59 && (time & 0x1F) <= 29;
}

APIRET status_from_stat(const struct stat& st, FILESTATUS3& status) {
  status = FILESTATUS3{};
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir) {
    if (st.st_size < 0) return ERROR_INVALID_PARAMETER;
    status.cbFile = static_cast<ULONGLONG>(st.st_size);
    status.cbFileAlloc = static_cast<ULONGLONG>(st.st_blocks) * 512;
  }
  platform_time_to_fdate(st.st_ctim.tv_sec, &status.fdateCreation, &status.ftimeCreation);
  platform_time_to_fdate(st.st_atim.tv_sec, &status.fdateLastAccess, &status.ftimeLastAccess);
  platform_time_to_fdate(st.st_mtim.tv_sec, &status.fdateLastWrite, &status.ftimeLastWrite);
  if (dir) {
    status.attrFile = FILE_DIRECTORY;
  } else if (!S_ISREG(st.st_mode)) {
    status.attrFile = FILE_SYSTEM;
  }
  if ((st.st_mode & S_IWUSR) == 0) status.attrFile |= FILE_READONLY;
  return NO_ERROR;
}

}  // namespace platform_detail
