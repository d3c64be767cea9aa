// Unbuffered output of the front end and the end of the process.
//
// Every text goes straight to its descriptor with write(2), so when the
// process is ended from inside the library all that was written has reached
// its stream, and nothing of the host program's own buffered output is
// flushed or lost on our account.
//
// Text from outside (control-file lines and URLs, a server's status line and
// headers, paths, and error messages that carry any of them) reaches a
// descriptor only as an argument of printfStdout or printfStderr: these
// escape every control character in what their %s and %c conversions insert
// (EscapeControls, internal/base/quote.h), so such text cannot retitle or
// clear the terminal or fake a line, while the format's own text comes out
// byte for byte. writeStdout and writeStderr write their text as it is, and
// take only texts of our own.
#ifndef DELTAMEND_CMD_ZSYNC_OUTPUT_H_
#define DELTAMEND_CMD_ZSYNC_OUTPUT_H_

#include <string_view>

namespace deltamend::zsync {

// A text of our own, written as it is.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
// A message: the format as it is, every %s and %c argument escaped.
void printfStdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printfStderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the whole process at once with status: no exit handlers of the host
// program run and its buffered output is not flushed.
[[noreturn]] void exitProcess(int status);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_OUTPUT_H_
