/*
 * Implements the calendar helpers and the DateScanner steps; each step first checks ok_, so after
 * one failure the later ones return 0, -1 or false without moving pos_.
 */
#include "internal/base/date_scan.h"

#include "internal/base/ascii.h"

namespace deltamend {

int DaysInMonth(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t EpochSeconds(int64_t year, int month, int day, int64_t hour, int64_t minute,
                     int64_t second) {
  // Days from 1970-01-01 to the civil date, counted in 400-year eras that
  // begin on March 1st, so the leap day falls at the end of each year.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  // Division rounding toward minus infinity keeps yoe in 0..399 for years before 0: y = -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool DateScanner::Lit(std::string_view lit) { return Skip(lit) || fail(); }

bool DateScanner::Skip(std::string_view lit) {
  if (!ok_ || s_.substr(pos_, lit.size()) != lit) return false;
  pos_ += lit.size();
  return true;
}

int64_t DateScanner::Digits(size_t min, size_t max) {
  if (!ok_) return 0;
  size_t len = 0;
  while (len < max && pos_ + len < s_.size() && s_[pos_ + len] >= '0' && s_[pos_ + len] <= '9') {
    ++len;
  }
  // With fewer digits than min the step fails and pos_ stays where it was.
  if (len < min) return fail();
  int64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = v * 10 + (s_[pos_ + i] - '0');
  pos_ += len;
  return v;
}

int DateScanner::Word(std::span<const char* const> names, bool foldCase) {
  if (!ok_) return -1;
  int best = -1;
  size_t bestLen = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    const std::string_view next = s_.substr(pos_, name.size());
    // Longest first, so that "Sunday" is not taken for "Sun".
    if (name.size() > bestLen && (foldCase ? EqualFoldASCII(next, name) : next == name)) {
      best = static_cast<int>(i);
      bestLen = name.size();
    }
  }
  if (best < 0) {
    fail();
    return -1;
  }
  pos_ += bestLen;
  return best;
}

int64_t DateScanner::Fraction() {
  const std::string_view rest = s_.substr(pos_);
  // Without a digit right after the separator nothing is consumed, so a lone "." is left for the
  // next step.
  if (!ok_ || rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || rest[1] < '0' ||
      rest[1] > '9') {
    return 0;
  }
  ++pos_;
  int64_t nanos = 0;
  // scale reaches 0 after the ninth digit, so later digits add nothing but are still consumed.
  for (int64_t scale = 100000000; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
    nanos += (s_[pos_] - '0') * scale;
    scale /= 10;
  }
  return nanos;
}

}  // namespace deltamend
