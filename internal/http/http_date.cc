/*
 * Converts between time_t and the date text HTTP headers carry. Formatting breaks the time down in
 * UTC and writes English names by hand. Parsing tries three layouts in turn with a DateScanner:
 * the IMF-fixdate, the older dashed form with long day names, and the asctime form. Each try
 * clears the tm first, so a partial earlier try leaves nothing behind. The result is then
 * range-checked before EpochSeconds turns it into seconds.
 */
#include "internal/http/http_date.h"

#include <span>
#include <string_view>

#include "internal/base/date_scan.h"

namespace deltamend {
namespace {

const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kZones[] = {"GMT", "UTC"};

void scanClock(DateScanner& s, struct tm* t) {
  t->tm_hour = static_cast<int>(s.Digits(2, 2));
  s.Lit(":");
  t->tm_min = static_cast<int>(s.Digits(2, 2));
  s.Lit(":");
  t->tm_sec = static_cast<int>(s.Digits(2, 2));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"; with long day names, "-" and a two-digit
// year (69 to 99 are 19xx), the older "Sunday, 06-Nov-94 08:49:37 GMT".
bool scanZonedDate(std::string_view value, std::span<const char* const> dayNames,
                   std::string_view sep, size_t yearDigits, struct tm* t) {
  *t = {};
  DateScanner s(value);
  s.Word(dayNames);
  s.Lit(", ");
  t->tm_mday = static_cast<int>(s.Digits(2, 2));
  s.Lit(sep);
  t->tm_mon = s.Word(kMonthNames);
  s.Lit(sep);
  int year = static_cast<int>(s.Digits(yearDigits, yearDigits));
  // For example, "94" gives 1994, "69" gives 1969 and "68" gives 2068.
  if (yearDigits == 2) year += year >= 69 ? 1900 : 2000;
  t->tm_year = year - 1900;
  s.Lit(" ");
  scanClock(s, t);
  s.Lit(" ");
  s.Word(kZones);
  return s.Done();
}

// "Sun Nov  6 08:49:37 1994"
bool scanAsctimeDate(std::string_view value, struct tm* t) {
  *t = {};
  DateScanner s(value);
  s.Word(kDayNames);
  s.Lit(" ");
  t->tm_mon = s.Word(kMonthNames);
  s.Lit(" ");
  // asctime pads a one-digit day with a space ("Nov  6"). When that extra space is skipped,
  // exactly one digit follows; otherwise two digits are read.
  t->tm_mday = static_cast<int>(s.Skip(" ") ? s.Digits(1, 1) : s.Digits(2, 2));
  s.Lit(" ");
  scanClock(s, t);
  s.Lit(" ");
  t->tm_year = static_cast<int>(s.Digits(4, 4)) - 1900;
  return s.Done();
}

// The scanners check only digit counts, so ranges are checked here. "31 Feb" fails through
// DaysInMonth, whose month is one-based (tm_mon + 1). A seconds value of 60 is rejected too.
bool validDate(const struct tm& t) {
  return t.tm_hour <= 23 && t.tm_min <= 59 && t.tm_sec <= 59 && t.tm_mday >= 1 &&
         t.tm_mday <= DaysInMonth(t.tm_mon + 1, t.tm_year + 1900);
}

}  // namespace

std::string FormatHTTPDate(time_t t) {
  struct tm u;
  gmtime_r(&t, &u);
  // Written by hand: strftime's names follow the process's locale.
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[u.tm_wday], u.tm_mday,
                 kMonthNames[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
}

Result<time_t> ParseHTTPDate(const std::string& value) {
  struct tm t;
  // The || stops at the first layout that scans, so t holds that layout's fields. The day name is
  // matched but never compared with the date.
  const bool parsed = scanZonedDate(value, kDayNames, " ", 4, &t) ||
                      scanZonedDate(value, kLongDays, "-", 2, &t) || scanAsctimeDate(value, &t);
  if (!parsed || !validDate(t)) {
    return {0, Error::Format("parsing time \"%s\": not an HTTP date", value.c_str())};
  }
  // The month goes in one-based and the year in full, undoing the tm offsets.
  return {static_cast<time_t>(EpochSeconds(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                           t.tm_min, t.tm_sec)),
          Error()};
}

}  // namespace deltamend
