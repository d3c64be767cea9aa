/*
 * Starts a program as a child with a built environment, /dev/null as standard input and one pipe
 * each for standard output and standard error. It then reads both pipes in a single poll loop
 * until they close, a deadline passes or enough output lines have come. EnvironmentWith and
 * PointersTo build the vectors that execve takes, and RunChild is RunChildStdio with default
 * descriptors. PreloadEnv makes the environment changes for a preloaded library, and Lines splits
 * collected output for comparison. The argument and environment texts must stay alive until
 * execve, so RunChildStdio keeps them in locals before it forks.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace deltamend::testing {

// Copies environ into a map keyed by name, so a change replaces a value instead of adding a second
// entry, and the result comes out sorted by name.
std::vector<std::string> EnvironmentWith(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    // Splits at the first '=' only, so "A=b=c" gives name "A" and value "b=c"; an entry without
    // '=' is dropped.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    // A value sets or overrides; nullopt removes the variable, and removing one that was never set
    // does nothing.
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// t.data() on a non-const string gives a writable char*, which is why texts is taken by non-const
// reference.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                     const std::string& cwd, int timeoutSeconds) {
  return RunChildStdio(argv, env, cwd, ChildStdio{}, timeoutSeconds);
}

ChildResult RunChildStdio(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                          const std::string& cwd, const ChildStdio& stdio, int timeoutSeconds) {
  // A copy, because PointersTo needs mutable strings; args and envTexts must not change before
  // execve, since argp and envp point into them.
  std::vector<std::string> args = argv;
  std::vector<std::string> envTexts = EnvironmentWith(env);
  std::vector<char*> argp = PointersTo(args);
  std::vector<char*> envp = PointersTo(envTexts);

  int outPipe[2], errPipe[2];
  // With O_CLOEXEC the pipe ends do not reach the executed program; the copies that dup2 makes on
  // 1 and 2 lose the flag, so only those survive execve.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // A reader gone before the child starts: once the child has executed its
  // program, no reading end is open anywhere.
  if (stdio.stdoutLines == 0) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // A failure to redirect or to change folder ends the child with 127, the same status as a failed
  // execve.
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // An ignored SIGPIPE would survive execve; at the default, a child writing to a pipe nobody
    // reads dies by signal 13, reported as status 141.
    sigaction(SIGPIPE, &dfl, nullptr);
    // Runs after the dup2 calls, so closed = {1} leaves the child without standard output even
    // though a pipe was put there.
    for (const int fd : stdio.closed) close(fd);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends, so read returns 0 once every writer in the child has closed.
  close(outPipe[1]);
  close(errPipe[1]);

  ChildResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the descriptors still being read; with stdoutLines 0, fds[0].fd is -1, which poll
  // skips, and only stderr counts.
  int open = outPipe[0] >= 0 ? 2 : 1;
  bool killed = false;
  // The deadline bounds only the read loop, measured on the steady clock from here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop left; descriptors still open are closed below.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The time left, in milliseconds, is the poll timeout, so the loop wakes by the deadline.
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed writer shows up in revents as POLLHUP, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
      // The reader that stops after a few lines goes away at once.
      const bool enough =
          i == 0 && stdio.stdoutLines > 0 &&
          std::count(result.out.begin(), result.out.end(), '\n') >= stdio.stdoutLines;
      // A pipe is retired on enough lines, end of file or a read error other than EINTR; after
      // EINTR it is polled again.
      if (enough || got == 0 || (got < 0 && errno != EINTR)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A signal death is reported as 128 + signal, as shells do; the timeout's SIGKILL gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  // The timeout note goes into err, so out stays exactly as the child wrote it.
  if (killed) result.err += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
  return result;
}

std::vector<EnvChange> PreloadEnv(const std::string& library,
                                  const std::vector<EnvChange>& switches) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appends to the current ASAN_OPTIONS: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0"; unset or empty gives the new option alone.
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  options += "verify_asan_link_order=0";
  std::vector<EnvChange> env = {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", options}};
  // EnvironmentWith applies changes in order, so a switch that names LD_PRELOAD or ASAN_OPTIONS
  // overrides the values above.
  env.insert(env.end(), switches.begin(), switches.end());
  return env;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "" gives no lines, "a\n" gives {"a"}, "\n" gives {""}, and "a\nb" gives {"a", "b[no newline at
  // end]"}.
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start) + "[no newline at end]");
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace deltamend::testing
