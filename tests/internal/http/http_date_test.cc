// HTTP dates: the canonical form written, and the three forms read.
#include "internal/http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace deltamend {
namespace {

// 1994-11-06 08:49:37 UTC
constexpr time_t kRFCDate = 784111777;

// Formatting gives the RFC 1123 form in GMT with a two-digit day, as "06 Nov".
TEST(HTTPDateTest, FormatAndParse) {
  EXPECT_EQ(FormatHTTPDate(kRFCDate), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    std::string text;
    time_t want;  // -1: refused
  };
  // Accepted forms are RFC 1123 with GMT or UTC, RFC 850 with a two-digit year (94 read as 1994,
  // 70 as 1970), and asctime with a space- or zero-padded day. Refused are numeric or other zones,
  // a one-digit day or two-digit year in the RFC 1123 form, 31 Nov, 29 Feb 1900, hour 24 and a
  // trailing space.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRFCDate},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kRFCDate},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRFCDate},
      {"Sun Nov  6 08:49:37 1994", kRFCDate},
      {"Sun Nov 06 08:49:37 1994", kRFCDate},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sun, 06 Nov 1994 08:49:37 +0000", -1},
      {"Sun, 06 Nov 1994 08:49:37 PST", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 94 08:49:37 GMT", -1},
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
      {"Mon, 29 Feb 1900 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Result<time_t> r = ParseHTTPDate(c.text);
    if (c.want < 0) {
      // Every refusal gives the same message, quoting the input.
      EXPECT_EQ(r.err.message(), "parsing time \"" + c.text + "\": not an HTTP date") << c.text;
    } else {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace deltamend
