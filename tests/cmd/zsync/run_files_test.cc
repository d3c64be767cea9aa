// What a run leaves on disk when it does not get to finish: killed while it
// reads its seeds, or refused because another run holds its target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "tests/cmd/zsync/driver_run.h"
#include "tests/support/control_writer.h"
#include "tests/support/held_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The host driver calling ZsyncMain with args, as a child of this test that
// takes every signal's default action, with its output in logPath. The
// caller reaps it.
pid_t startDriver(const Args& args, const std::string& logPath) {
  std::vector<std::string> argv = {ZSYNC_DRIVER, DELTAMEND_LIBRARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const int in = ::open("/dev/null", O_RDONLY);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || log < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::execv(ptrs[0], ptrs.data());
  ::_exit(127);
}

// Opens the writing end of fifo once a reader waits at the other end,
// while the child pid lives; -1 when it ended first, or after a minute.
int openWhenRead(const std::string& fifo, pid_t pid) {
  for (int i = 0; i < 6000; i++) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class RunFilesTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 300000;

  void SetUp() override {
    target_ = RandomBytes(kSize, 5);
    WriteFileOrDie(site_.Join("app"), target_);
    server_ = std::make_unique<NginxServer>(NginxOptions{.docRoot = site_.path()});
    ASSERT_TRUE(server_->ok()) << server_->startError();
  }

  std::string publish(const std::string& name, const Args& urls) {
    ControlOptions opts;
    opts.filename = "app";
    opts.urls = urls;
    WriteFileOrDie(site_.Join(name), MakeControlFile(target_, opts));
    return server_->URL("/" + name);
  }

  std::string work(const std::string& name) const { return work_.Join(name); }

  TempDir site_;
  TempDir work_;
  TempDir logs_;
  std::string target_;
  std::unique_ptr<NginxServer> server_;
};

// A run killed while it waits for a seed (a pipe nobody writes) leaves no
// working file behind, whatever signal ends it: the file has no name until
// the run reaches its ".part" step. Repeated kills add nothing, and the
// next run finishes in a folder that holds only the target.
TEST_F(RunFilesTest, RunKilledInItsSeedStepLeavesNoWorkingFile) {
  const std::string url = publish("app.zsync", {"app"});
  const std::string fifo = work("seed.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Args args = {"zsync", "-i", fifo, "-o", work("app"), url};
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    const std::string name = strsignal(sig);
    for (int attempt = 0; attempt < 2; attempt++) {
      const std::string log = logs_.Join("run.log");
      const pid_t pid = startDriver(args, log);
      ASSERT_GT(pid, 0) << name;
      // The run is inside its seed step once it opens the pipe; with a
      // writer that never writes, it then waits in its first read.
      const int writer = openWhenRead(fifo, pid);
      if (writer < 0) ::kill(pid, SIGKILL);
      int status = 0;
      if (writer >= 0) ::kill(pid, sig);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
      if (writer >= 0) ::close(writer);
      ASSERT_GE(writer, 0) << name << ": the run never read its seed\n" << ReadFileOrDie(log);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
          << name << ": status " << status << "\n"
          << ReadFileOrDie(log);
      EXPECT_NE(ReadFileOrDie(log).find("reading seed file " + fifo + ":\n"), std::string::npos)
          << name << ReadFileOrDie(log);
      // Only the lock file, which the next run takes over.
      EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app.zs-lock", "seed.fifo"}))
          << name << " #" << attempt;
    }
    const DriverResult r = RunZsync({"zsync", "-o", work("app"), url}, work_.path());
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(ReadFileOrDie(work("app")) == target_) << name;
    EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "seed.fifo"})) << name;
    fs::remove(work("app"));
  }
}

// A second run with -k, refused because a first run holds the target,
// leaves the saved copy as it was (content, inode and time) and adds no
// file, although the server sends it a newer control file than the copy.
TEST_F(RunFilesTest, RunRefusedByTheLockLeavesTheSavedCopy) {
  HeldServer held(target_);
  const std::string url = publish("app.zsync", {held.URL()});
  const Args args = {"zsync", "-k", "saved.zsync", "-o", "app", url};
  DriverResult a;
  std::thread runA([&] { a = RunZsync(args, work_.path()); });
  const bool asked = held.WaitForRequest();
  if (!asked) held.Open();
  if (!asked) runA.join();
  ASSERT_TRUE(asked) << a.err;

  // Run A saved its copy. An older one in its place makes the server send
  // run B the whole control file again.
  const std::string control = ReadFileOrDie(site_.Join("app.zsync"));
  EXPECT_TRUE(ReadFileOrDie(work("saved.zsync")) == control);
  WriteFileOrDie(work("saved.zsync"), "zsync: 0.6.2\nFilename: app\n\nan older copy\n");
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, work("saved.zsync").c_str(), old, 0), 0);
  const auto before = FolderSnapshot(work_.path());
  ASSERT_EQ(before.count("app.zs-lock"), 1u);

  const DriverResult b = RunZsync(args, work_.path());
  EXPECT_EQ(b.status, 3);
  EXPECT_EQ(b.err, "cannot update app: another run is working on the same target\n");
  EXPECT_EQ(FolderSnapshot(work_.path()), before) << "B changed a file";
  bool sent200 = false;
  for (const AccessLogEntry& e : server_->WaitAccessLog(2)) {
    sent200 |= e.uri == "/app.zsync" && e.status == 200 && e.headers.count("if-modified-since");
  }
  EXPECT_TRUE(sent200) << "B was sent a newer control file";

  held.Open();
  runA.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(ReadFileOrDie(work("app")) == target_);

  // A run that gets the target saves the newer copy, as before.
  const DriverResult c = RunZsync(args, work_.path());
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(ReadFileOrDie(work("saved.zsync")) == control);
  EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "app.zs-old", "saved.zsync"}));
}

}  // namespace
}  // namespace deltamend::testing
