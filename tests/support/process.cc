/*
 * Starts and stops child processes and probes loopback ports for tests. Spawn is the one
 * fork-and-exec path: RunCommand blocks until its child exits, while Subprocess keeps the pid and
 * reaps it in Stop. bindLoopback lets the kernel choose a port for PickFreePort and ClosedPort.
 * CanConnect and ServesToken check what answers on a port.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace deltamend::testing {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1
  // A test program that dies (an abort, a sanitizer report) takes its
  // servers with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl ran, the death signal will never come, so the child exits at
  // once with the status a failed exec gives.
  if (getppid() != parent) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  int log = open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || log < 0) _exit(127);
  // Standard input reads /dev/null; standard output and error share one log, opened for appending.
  dup2(in, 0);
  dup2(log, 1);
  dup2(log, 2);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = Spawn(argv, logPath);
  if (pid < 0) return -1;
  int status = 0;
  // A signal interrupting waitpid just retries it. Other waitpid errors, and children ended by a
  // signal, give -1; a child whose exec failed exits with 127.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A TCP socket bound to 127.0.0.1 on a port the system picks; aborts when
// that fails. Stores the port.
int bindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname then reads the chosen port back.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bind 127.0.0.1:0");
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The listing's own descriptor is left out: it is closed on return.
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

int PickFreePort() {
  int port = 0;
  // Closing frees the port again, so another process can take it before the caller binds it.
  close(bindLoopback(&port));
  return port;
}

ClosedPort::ClosedPort() { fd_ = bindLoopback(&port_); }

ClosedPort::~ClosedPort() { close(fd_); }

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool ServesToken(int port, const std::string& path, const std::string& token) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The receive timeout bounds each recv at five seconds, so a server that accepts but never
  // answers fails the check instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // HTTP/1.0 makes the server close after its answer, which ends the read loop. MSG_NOSIGNAL
    // keeps a peer that already closed from raising SIGPIPE.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while (answer.size() < 65536 && (n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    }
  }
  close(fd);
  // Reading stops after about 64 KiB, so the token must come within that much of the answer,
  // headers included.
  return answer.find(token) != std::string::npos;
}

bool Subprocess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  Stop();
  pid_ = Spawn(argv, logPath);
  return pid_ > 0;
}

bool Subprocess::Running() {
  if (pid_ <= 0) return false;
  int status;
  // WNOHANG makes this a check: a result equal to pid_ means the child has exited and is now
  // reaped.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Subprocess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status;
  // The child is checked every 10 ms. One still running after ten seconds gets SIGKILL, which
  // cannot be caught, and then a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace deltamend::testing
