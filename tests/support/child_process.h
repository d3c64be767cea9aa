// Runs a program under test as a child process and collects what it wrote to
// standard output and standard error, separately. Set-up tools and servers
// run through RunCommand and Subprocess (process.h).
#ifndef DELTAMEND_TESTS_SUPPORT_CHILD_PROCESS_H_
#define DELTAMEND_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deltamend::testing {

struct ChildResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // the exit status, or 128 + signal number when killed
};

// A change to the environment: set the variable to a value, or unset it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The changes that preload `library` (LD_PRELOAD) into a child, followed
// by `switches` (the variables that set the library's faults). A child
// built with AddressSanitizer is told not to insist that its runtime comes
// first among the loaded libraries, which it otherwise does and stops.
std::vector<EnvChange> PreloadEnv(const std::string& library,
                                  const std::vector<EnvChange>& switches = {});

// Runs argv[0] (a path) with the test's environment plus `env`, in the
// folder `cwd`, with standard input read from /dev/null. A child still running after
// `timeoutSeconds` is killed and reported as such.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                     const std::string& cwd, int timeoutSeconds = 120);

// Standard descriptors as a launcher or a reader of the output may leave
// them, for RunChildStdio.
struct ChildStdio {
  // Of 0, 1 and 2: the descriptors the child starts with closed.
  std::vector<int> closed{};
  // Lines of standard output read before the reading end of its pipe is
  // closed (a reader that goes away, as `| head -n N` does); 0 closes it
  // before the child starts, -1 reads to the end.
  int stdoutLines = -1;
};

// RunChild with the standard descriptors set up as `stdio` says. The child
// starts with SIGPIPE at its default action whatever the test's own is, as
// a program started from a shell does. What it wrote to a closed
// descriptor is not in the result.
ChildResult RunChildStdio(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                          const std::string& cwd, const ChildStdio& stdio,
                          int timeoutSeconds = 120);

// This test's environment with the changes made, as "NAME=value" texts.
std::vector<std::string> EnvironmentWith(const std::vector<EnvChange>& changes);

// Pointers to texts, ended by a null pointer, as execve takes its vectors.
// They point into texts, which must outlive them unchanged.
std::vector<char*> PointersTo(std::vector<std::string>& texts);

// Splits output into lines; a missing newline after the last line is kept as
// a visible marker so that the comparison fails.
std::vector<std::string> Lines(const std::string& out);

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_CHILD_PROCESS_H_
