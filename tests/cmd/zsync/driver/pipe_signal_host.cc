// A host program for the library's entry whose second thread changes the
// SIGPIPE action while ZsyncMain runs, as a host with threads of its own
// may do:
//
//   pipe_signal_host LIBRARY AT_ENTRY DURING FIFO SEED ARG0 ARGS...
//
// AT_ENTRY is the action set before the call: "default", "ignore" or
// "handler" (a handler of the host's own). The second thread opens FIFO for
// writing, which the run must name as a seed (-i FIFO): once the run opens
// it, the thread sets the action DURING ("none" leaves it, else as
// AT_ENTRY), then writes the file SEED into it and closes it, so that the
// change falls within the run. After ZsyncMain returns, the host writes
// "host: after <action>\n" to standard output, then writes to a pipe whose
// reader is gone and reports what that write did. Killed by SIGPIPE there,
// it exits with that signal instead.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void hostHandler(int) {}

void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool setAction(const std::string& name) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  if (name == "default") {
    sa.sa_handler = SIG_DFL;
  } else if (name == "ignore") {
    sa.sa_handler = SIG_IGN;
  } else if (name == "handler") {
    sa.sa_handler = &hostHandler;
  } else {
    return false;
  }
  return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
}

std::string currentAction() {
  struct sigaction now = {};
  if (::sigaction(SIGPIPE, nullptr, &now) != 0) return "unknown";
  if ((now.sa_flags & SA_SIGINFO) != 0) return "other";
  if (now.sa_handler == SIG_DFL) return "default";
  if (now.sa_handler == SIG_IGN) return "ignore";
  if (now.sa_handler == &hostHandler) return "handler";
  return "other";
}

// The second thread: waits for the run to open the FIFO, changes the
// action, then feeds the seed.
void feedSeed(const std::string& fifo, const std::string& seed, const std::string& during) {
  const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return;
  if (during != "none" && !setAction(during)) say("host: cannot set " + during + "\n");
  const int in = ::open(seed.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && (n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) break;
  }
  if (in >= 0) ::close(in);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s LIBRARY AT_ENTRY DURING FIFO SEED ARG0 ARGS...\n", argv[0]);
    return 100;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "host: %s\n", dlerror());
    return 101;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "ZsyncMain"));
  if (entry == nullptr) {
    std::fprintf(stderr, "host: no ZsyncMain\n");
    return 103;
  }
  if (!setAction(argv[2])) {
    std::fprintf(stderr, "host: cannot set %s\n", argv[2]);
    return 104;
  }
  std::thread feeder(feedSeed, std::string(argv[4]), std::string(argv[5]), std::string(argv[3]));
  std::vector<char*> args(argv + 6, argv + argc);
  args.push_back(nullptr);
  const int status = entry(static_cast<int>(args.size() - 1), args.data());
  feeder.join();
  say("host: returned " + std::to_string(status) + "\n");
  say("host: after " + currentAction() + "\n");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 105;
  ::close(fds[0]);
  errno = 0;
  const ssize_t n = ::write(fds[1], "x", 1);
  say(std::string("host: write to a closed pipe: ") + (n < 0 ? std::strerror(errno) : "written") +
      "\n");
  return 0;
}
