// The zsync front end: its option table, the run order of one transfer and
// the library's exported entry (ZsyncMain, C linkage), which alone turns a
// run's outcome into the end of the process.
#ifndef DELTAMEND_CMD_ZSYNC_MAIN_H_
#define DELTAMEND_CMD_ZSYNC_MAIN_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/zsync/flags.h"
#include "internal/base/version.h"
#include "internal/httpbasic/client.h"

extern "C" {
// Runs the front end once on the calling thread with argv as its command
// line (argv[0] names the program). Returns 0 once the target is complete
// and in place; every other outcome ends the process with the front end's
// status (0 for -V and -h, 1, 2 or 3) without running the caller's exit
// handlers. Calls must not overlap.
//
// Before anything else it opens /dev/null on each of descriptors 0, 1 and 2
// that is closed (they stay open after it returns; status 1 when /dev/null
// cannot be opened). While it runs, SIGPIPE is caught process-wide by a
// handler of the library's that does nothing, so a reader of its output that
// goes away costs only the lines it would have read. When it returns, the
// caller's disposition is put back unless another thread changed it
// meanwhile; that thread's disposition then stays.
__attribute__((visibility("default"))) int ZsyncMain(int argc, char** argv);
}

namespace deltamend::zsync {

// The debugging line that ZsyncMain writes first: every argument in %q
// form as maskedArgument shows it (an argument after "-A", "--A" or any
// other run of dashes and "A" as an -A value), ending in a newline.
std::string argumentLine(const std::vector<std::string>& args);

// One command-line argument as the front end shows it, its passwords as
// "***": an -A value in any spelling, even mistyped ("-A=", "--A=",
// "---A=", glued "-Ahost=user:pw"), keeps what precedes the first ":" of
// its value; the password of a URL's user information is masked, also in
// the value of "-name=URL"; anything else is shown as written.
std::string maskedArgument(const std::string& arg);

// The values of the option table, owned by the FlagSet they were
// registered with.
struct Options {
  httpbasic::AuthMap* auth;         // -A
  std::string* savePath;            // -k
  std::string* output;              // -o
  std::vector<std::string>* seeds;  // -i
  bool* noCheckCertificate;
  bool* version;     // -V
  bool* quiet;       // -q
  std::string* url;  // -u
  bool* verbose;     // -v
};

// Registers the front end's options on fs, each with a fresh value, and
// has the parser's messages show arguments as maskedArgument does.
Options registerOptions(FlagSet& fs);

// The usage error's text: the usage line and the option entries.
std::string usageErrorText(const FlagSet& fs);

// How a run ended.
struct Outcome {
  bool completed = false;  // the target is complete and in place
  int status = 0;          // otherwise the status that ends the process
};

// One run of the front end with args as its command line (args[0] names
// the program), on the calling thread. It builds its own option table, HTTP
// client and transfer, writes its messages to standard output and error as
// it goes, and never ends the process: every outcome is returned, after
// the transfer is released (its target lock, and a working file that never
// got its ".part" name). -V and -h end with status 0, option errors with 2.
Outcome main(const std::vector<std::string>& args);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_MAIN_H_
