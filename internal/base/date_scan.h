// Reading dates written in a fixed form ("Sun, 06 Nov 1994 08:49:37 GMT"
// and its kin) step by step, and the calendar facts needed to check them.
#ifndef DELTAMEND_INTERNAL_BASE_DATE_SCAN_H_
#define DELTAMEND_INTERNAL_BASE_DATE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace deltamend {

// English names, indexed like struct tm's tm_wday and tm_mon: dates on the
// wire never follow the process's locale.
inline constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days in month (1 to 12) of year, in the Gregorian calendar.
int DaysInMonth(int month, int64_t year);

// Seconds from 1970-01-01 00:00:00 UTC to the given UTC date and time
// (proleptic Gregorian calendar; month 1 to 12). The fields are taken as
// they are, without a range check: the readers check them first.
int64_t EpochSeconds(int64_t year, int month, int day, int64_t hour, int64_t minute,
                     int64_t second);

// A cursor over a date text. Each step matches what comes next and moves past
// it, or fails; once one step failed every later step fails too, so a form is
// read as a plain run of steps with one check at the end.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  // Every step matched and the whole text was used.
  bool Done() const { return ok_ && pos_ == s_.size(); }

  // The text lit, exactly.
  bool Lit(std::string_view lit);
  // The text lit if it comes next; when it does not, false and no failure,
  // so that the next step can try another form.
  bool Skip(std::string_view lit);
  // As many digits as there are, up to max, and at least min; their value,
  // or 0 on failure.
  int64_t Digits(size_t min, size_t max);
  // The index of the longest of names that comes next, or -1. With foldCase
  // ASCII letters match whatever their case.
  int Word(std::span<const char* const> names, bool foldCase = false);
  // An optional "." or "," followed by digits, as nanoseconds: the first nine
  // digits count, the rest are read and dropped. 0 when there is none.
  int64_t Fraction();

 private:
  bool fail() { return ok_ = false; }

  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_DATE_SCAN_H_
