/*
 * Sends the front end's text straight to standard output or error, builds printf messages with
 * VSprintfEscaped, and ends the process with _exit.
 */
#include "cmd/zsync/output.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/quote.h"

namespace deltamend::zsync {

void writeStdout(std::string_view text) { WriteUnbuffered(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { WriteUnbuffered(STDERR_FILENO, text); }

void printfStdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string s = VSprintfEscaped(fmt, ap);
  va_end(ap);
  WriteUnbuffered(STDOUT_FILENO, s);
}

void printfStderr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string s = VSprintfEscaped(fmt, ap);
  va_end(ap);
  WriteUnbuffered(STDERR_FILENO, s);
}

// _exit runs no atexit handlers and flushes no stdio buffers, so anything printed through stdio
// instead of these writers could be lost.
void exitProcess(int status) { ::_exit(status); }

}  // namespace deltamend::zsync
