// Runs the host driver (which loads libdeltamend.so and calls ZsyncMain) in
// a child process and collects what it wrote.
#ifndef DELTAMEND_TESTS_CMD_ZSYNC_DRIVER_RUN_H_
#define DELTAMEND_TESTS_CMD_ZSYNC_DRIVER_RUN_H_

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace deltamend::testing {

struct DriverResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // the library's standard output
  std::string err;  // the library's standard error
  // What the host wrote after the library: its buffered lines (flushed at a
  // normal exit) and its exit handler's line. Empty when the library ended
  // the process.
  std::string hostOut;
  std::string hostErr;
  bool returned() const { return !hostOut.empty(); }
};

// One call of ZsyncMain with args (args[0] is the program name), run in dir.
// Each element of calls is one call, all in the same process.
DriverResult RunZsync(const std::vector<std::string>& args, const std::string& dir);
DriverResult RunZsyncCalls(const std::vector<std::vector<std::string>>& calls,
                           const std::string& dir);
// One call, run through `launcher` (a program and its arguments that runs
// the rest of its command line, as setpriv does; may be empty) with the
// environment changed by env, and killed after timeoutSeconds.
DriverResult RunZsyncWith(const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<EnvChange>& env,
                          const std::vector<std::string>& launcher = {}, int timeoutSeconds = 120);
// One call, with the environment changed by env and the driver's standard
// descriptors set up as stdio says (closed ones, a reader of its output that
// goes away). What went to a closed descriptor is not in the result.
DriverResult RunZsyncStdio(const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<EnvChange>& env, const ChildStdio& stdio);

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_CMD_ZSYNC_DRIVER_RUN_H_
