// Process helpers for tests: running a command, free ports, and a child
// process that is stopped and reaped on destruction.
#ifndef DELTAMEND_TESTS_SUPPORT_PROCESS_H_
#define DELTAMEND_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace deltamend::testing {

// Runs argv[0] (looked up in PATH) with its output appended to logPath (or
// discarded when empty) and returns its exit status: 127 when it could not
// be run, -1 when it was killed. For set-up tools (openssl, curl) whose
// output only matters in a log; a program under test whose output the test
// checks runs through RunChild (child_process.h).
int RunCommand(const std::vector<std::string>& argv, const std::string& logPath = "");

// The descriptors open in this process, as /proc/self/fd lists them; empty
// when it cannot be read.
std::vector<int> OpenDescriptors();

// A port on 127.0.0.1 that was free a moment ago (bound with port 0).
int PickFreePort();

// True once a TCP connection to 127.0.0.1:port succeeds.
bool CanConnect(int port);

// True when the server on 127.0.0.1:port answers "GET path" over HTTP/1.0
// with a body that contains token: that server, and no other that took the
// port in the meantime, is the one a test started.
bool ServesToken(int port, const std::string& path, const std::string& token);

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: it is bound, so no server of another test can take it, and never
// listened on.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A child process. The destructor sends SIGTERM, waits up to ten seconds,
// then sends SIGKILL, and reaps it. The child also gets SIGTERM when the
// thread that started it ends (a test program that aborts leaves no server
// behind), so start it on the thread that owns the fixture.
class Subprocess {
 public:
  Subprocess() = default;
  ~Subprocess() { Stop(); }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts argv with stdout and stderr appended to logPath. False when it
  // could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  // True while the child has not exited.
  bool Running();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_PROCESS_H_
