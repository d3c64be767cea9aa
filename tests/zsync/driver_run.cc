/*
 * Runs the zsync driver with the library path as a child in dir and captures both of its streams.
 * RunZsyncCalls joins argument lists with "+++", then forks and execs with descriptors 1 and 2 on
 * pipes. The parent drains both pipes until they close, waits, and splits each stream at the first
 * "host: ". RunZsync is the one-call form.
 */
#include "tests/zsync/driver_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace deltamend::testing {
namespace {

// Splits text where marker first appears: the host writes only after the
// library (its buffered lines at exit, its exit handler last).
void splitAt(const std::string& text, const std::string& marker, std::string& lib,
             std::string& host) {
  // For "x\nhost: ok", lib is "x\n" and host is "host: ok". Without the marker, find gives npos,
  // so lib takes the whole text.
  const size_t first = text.find(marker);
  lib = text.substr(0, first);
  host = first == std::string::npos ? "" : text.substr(first);
}

}  // namespace

DriverResult RunZsyncCalls(const std::vector<std::vector<std::string>>& calls,
                           const std::string& dir) {
  std::vector<std::string> argv = {ZSYNC_DRIVER, DELTAMEND_LIBRARY};
  // Calls {{"-V"}, {"a", "b"}} give: driver, library, -V, +++, a, b.
  for (size_t i = 0; i < calls.size(); i++) {
    if (i > 0) argv.push_back("+++");
    argv.insert(argv.end(), calls[i].begin(), calls[i].end());
  }
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the copies dup2 makes on 1 and 2 lose
  // that flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(120);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(121);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  std::string out, err;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  DriverResult r;
  // Gives -1 when the child did not exit normally; 120 and 121 mark a failed chdir or execv.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  splitAt(out, "host: ", r.out, r.hostOut);
  splitAt(err, "host: ", r.err, r.hostErr);
  return r;
}

DriverResult RunZsync(const std::vector<std::string>& args, const std::string& dir) {
  return RunZsyncCalls({args}, dir);
}

}  // namespace deltamend::testing
