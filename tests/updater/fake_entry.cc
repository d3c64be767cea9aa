// A library that stands in for libdeltamend: its ZsyncMain does what the
// environment variable DELTAMEND_FAKE_SCRIPT says, one action per line:
//
//   say TEXT       write TEXT as a line on standard output
//   args           write the argument count and every argument, "(null)" for a
//                  null entry, and whether the vector ends with a null pointer
//   cwd            write the working directory
//   update NAME    what a completed transfer leaves: an existing NAME is kept
//                  as NAME.zs-old (hard link), and a new NAME (content from
//                  DELTAMEND_FAKE_CONTENT) is created with mode 0600 and
//                  renamed into place
//   mkdir PATH     create a folder
//   deny-unlink    make every later removal of a file fail with EPERM (also
//                  for root)
//   deny-chmod     make every later change of a file's mode fail with EPERM
//                  (also for root)
//   exit N         end the process at once with status N
//   return N       return N to the caller
//
// Without "exit" or "return" the entry returns 0.
#include "tests/updater/fake_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(99);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void fail(const std::string& what) {
  fakeSay(("fake library: " + what + ": " + std::strerror(errno)).c_str());
  _exit(98);
}

void update(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0) {
    const std::string backup = name + ".zs-old";
    unlink(backup.c_str());
    if (link(name.c_str(), backup.c_str()) != 0) fail("link " + name);
  }
  char work[] = "rcksum-XXXXXX";
  const int fd = mkstemp(work);
  if (fd < 0) fail("mkstemp");
  const char* content = getenv("DELTAMEND_FAKE_CONTENT");
  const std::string_view data = content != nullptr ? content : "new image\n";
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write");
  close(fd);
  if (rename(work, name.c_str()) != 0) fail("rename " + name);
}

// Makes the system calls `numbers` fail with EPERM from now on, whatever
// the caller's privileges.
void deny(std::initializer_list<int> numbers) {
  std::vector<struct sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  // Each comparison jumps to the EPERM return behind the others on a match.
  unsigned char left = static_cast<unsigned char>(numbers.size());
  for (const int number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), left, 0));
    --left;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) fail("seccomp");
}

}  // namespace

void fakeSay(const char* text) { writeAll(std::string(text) + "\n"); }

int fakeRunScript(int argc, char** argv) {
  const char* env = getenv("DELTAMEND_FAKE_SCRIPT");
  std::string_view script = env != nullptr ? env : "";
  while (!script.empty()) {
    const size_t end = script.find('\n');
    std::string line(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    const size_t space = line.find(' ');
    const std::string action = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (action == "say") {
      fakeSay(value.c_str());
    } else if (action == "args") {
      fakeSay(("argc=" + std::to_string(argc)).c_str());
      for (int i = 0; i < argc; ++i) {
        fakeSay(("argv[" + std::to_string(i) + "]=" + (argv[i] ? argv[i] : "(null)")).c_str());
      }
      fakeSay(argv[argc] == nullptr ? "argv ends with null" : "argv does not end with null");
    } else if (action == "cwd") {
      char buf[4096];
      if (getcwd(buf, sizeof buf) == nullptr) fail("getcwd");
      fakeSay((std::string("cwd=") + buf).c_str());
    } else if (action == "update") {
      update(value);
    } else if (action == "mkdir") {
      if (mkdir(value.c_str(), 0755) != 0) fail("mkdir " + value);
    } else if (action == "deny-unlink") {
      deny({__NR_unlink, __NR_unlinkat});
    } else if (action == "deny-chmod") {
      deny({__NR_chmod, __NR_fchmod, __NR_fchmodat});
    } else if (action == "exit") {
      _exit(std::stoi(value));
    } else if (action == "return") {
      return std::stoi(value);
    } else if (!action.empty()) {
      fakeSay(("fake library: unknown action " + action).c_str());
      _exit(97);
    }
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) int ZsyncMain(int argc, char** argv) {
  return fakeRunScript(argc, argv);
}
