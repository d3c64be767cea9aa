// Unbuffered output of the front end and the end of the process.
//
// Every text goes straight to its descriptor with write(2), so when the
// process is ended from inside the library all that was written has reached
// its stream, and nothing of the host program's own buffered output is
// flushed or lost on our account.
#ifndef DELTAMEND_CMD_ZSYNC_OUTPUT_H_
#define DELTAMEND_CMD_ZSYNC_OUTPUT_H_

#include <string_view>

namespace deltamend::zsync {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
void printfStdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printfStderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the whole process at once with status: no exit handlers of the host
// program run and its buffered output is not flushed.
[[noreturn]] void exitProcess(int status);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_OUTPUT_H_
