/*
 * Builds the driver's command line from an optional launcher, the driver and library paths, and
 * each call's arguments, runs it as a child process, and then splits each of the child's output
 * streams into the library's part and the host's part. The four public entries differ only in
 * launcher, environment, standard descriptors and timeout. All of them except RunZsyncWith use a
 * fixed 120 seconds.
 */
#include "tests/cmd/zsync/driver_run.h"

#include "tests/support/child_process.h"

namespace deltamend::testing {
namespace {

// Splits text where marker first appears: the host writes only after the
// library (its buffered lines at exit, its exit handler last).
void splitAt(const std::string& text, const std::string& marker, std::string& lib,
             std::string& host) {
  // With no marker, npos makes lib the whole text and host empty. For example, "abc" gives lib
  // "abc" and host "", which is how returned() recognises a run the library ended.
  const size_t first = text.find(marker);
  lib = text.substr(0, first);
  host = first == std::string::npos ? "" : text.substr(first);
}

DriverResult run(const std::vector<std::string>& launcher,
                 const std::vector<std::vector<std::string>>& calls, const std::string& dir,
                 const std::vector<EnvChange>& env, int timeoutSeconds,
                 const ChildStdio& stdio = {}) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {ZSYNC_DRIVER, DELTAMEND_LIBRARY});
  for (size_t i = 0; i < calls.size(); i++) {
    // The driver starts a new call at each "+++". So calls {a} and {b} become "ZSYNC_DRIVER
    // DELTAMEND_LIBRARY a +++ b".
    if (i > 0) argv.push_back("+++");
    argv.insert(argv.end(), calls[i].begin(), calls[i].end());
  }
  const ChildResult child = RunChildStdio(argv, env, dir, stdio, timeoutSeconds);
  DriverResult r;
  r.status = child.status;
  splitAt(child.out, "host: ", r.out, r.hostOut);
  splitAt(child.err, "host: ", r.err, r.hostErr);
  return r;
}

}  // namespace

DriverResult RunZsyncCalls(const std::vector<std::vector<std::string>>& calls,
                           const std::string& dir) {
  // A single call is a one-element calls list, so RunZsync shares this path.
  return run({}, calls, dir, {}, 120);
}

DriverResult RunZsyncWith(const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<EnvChange>& env,
                          const std::vector<std::string>& launcher, int timeoutSeconds) {
  return run(launcher, {args}, dir, env, timeoutSeconds);
}

DriverResult RunZsyncStdio(const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<EnvChange>& env, const ChildStdio& stdio) {
  return run({}, {args}, dir, env, 120, stdio);
}

DriverResult RunZsync(const std::vector<std::string>& args, const std::string& dir) {
  return RunZsyncCalls({args}, dir);
}

}  // namespace deltamend::testing
