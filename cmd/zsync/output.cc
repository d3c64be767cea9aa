#include "cmd/zsync/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "internal/base/error.h"

namespace deltamend::zsync {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(1, text); }
void writeStderr(std::string_view text) { writeAll(2, text); }

void printfStdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string s = VSprintf(fmt, ap);
  va_end(ap);
  writeAll(1, s);
}

void printfStderr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string s = VSprintf(fmt, ap);
  va_end(ap);
  writeAll(2, s);
}

void exitProcess(int status) { ::_exit(status); }

}  // namespace deltamend::zsync
