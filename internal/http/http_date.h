// Dates as HTTP writes them ("Last-Modified", "If-Modified-Since").
#ifndef DELTAMEND_INTERNAL_HTTP_HTTP_DATE_H_
#define DELTAMEND_INTERNAL_HTTP_HTTP_DATE_H_

#include <ctime>
#include <string>

#include "internal/base/error.h"

namespace deltamend {

// t as an IMF-fixdate in UTC ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(time_t t);

// The reverse of FormatHTTPDate. Accepted: the IMF-fixdate form "Sun, 06
// Nov 1994 08:49:37 GMT", the RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT"
// (two-digit years 69 to 99 are 19xx, the rest 20xx) and the asctime form
// "Sun Nov  6 08:49:37 1994"; the zone word is GMT or UTC. Anything else
// fails with "parsing time \"<value>\": not an HTTP date".
Result<time_t> ParseHTTPDate(const std::string& value);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_HTTP_HTTP_DATE_H_
