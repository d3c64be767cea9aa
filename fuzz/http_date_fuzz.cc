// Feeds arbitrary bytes to the two readers of dates from outside: the HTTP
// date of "Last-Modified" (three forms) and the control file's "MTime"
// value. A date that is read must read back to the same time once written
// out again in the canonical form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "control_file_parse.h"
#include "internal/base/date_scan.h"
#include "internal/base/io.h"
#include "internal/http/http_date.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
  fprintf(stderr, "%s: \"%s\"\n", what, input.c_str());
  abort();
}

// Years that the four-digit forms can hold.
bool writable(time_t t) {
  struct tm u;
  return gmtime_r(&t, &u) != nullptr && u.tm_year + 1900 >= 0 && u.tm_year + 1900 <= 9999;
}

void checkHTTPDate(const std::string& value) {
  const deltamend::Result<time_t> t = deltamend::ParseHTTPDate(value);
  if (t.err || !writable(t.value)) return;
  const deltamend::Result<time_t> again =
      deltamend::ParseHTTPDate(deltamend::FormatHTTPDate(t.value));
  if (again.err || again.value != t.value) fail("HTTP date does not read back", value);
}

// The MTime value through the control-file reader; the outcome, if read.
bool readMTime(const std::string& value, struct timespec* out) {
  const std::string header = "zsync: 0.6.2\nMTime: " + value + "\n\n";
  deltamend::MemoryReader r(header);
  deltamend::ControlFile control;
  deltamend::parseControlFile(r, control);
  // The header has neither Length nor Blocksize, so the parse ends in an error;
  // what counts is whether the MTime line was read.
  if (!control.hasMtime) return false;
  *out = control.mtime;
  return true;
}

void checkMTime(const std::string& value) {
  struct timespec t;
  if (!readMTime(value, &t)) return;
  if (t.tv_nsec < 0 || t.tv_nsec > 999999999) fail("MTime fraction out of range", value);
  if (!writable(t.tv_sec)) return;
  struct tm u;
  gmtime_r(&t.tv_sec, &u);
  char text[96];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d.%09ld +0000",
           deltamend::kDayNames[u.tm_wday], u.tm_mday, deltamend::kMonthNames[u.tm_mon],
           u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec, static_cast<long>(t.tv_nsec));
  struct timespec again;
  if (!readMTime(text, &again) || again.tv_sec != t.tv_sec || again.tv_nsec != t.tv_nsec) {
    fail("MTime does not read back", value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  checkHTTPDate(value);
  // A header value ends at its line's end.
  value.resize(std::string_view(value).find_first_of("\r\n") == std::string_view::npos
                   ? value.size()
                   : value.find_first_of("\r\n"));
  checkMTime(value);
  return 0;
}
