// Runs of the front end whose standard descriptors are not what a terminal
// gives: closed by the program that started it, or a pipe whose reader goes
// away. Each must end as the same run with its output read does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

using Args = std::vector<std::string>;

// A served target "app" with its control file, and an old version of it in
// the working folder under the target's name.
class StandardStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = RandomBytes(300000, 1);
    old_ = WithBytesInverted(target_, 150000, 152000);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
    WriteFileOrDie(site_.Join("app.zsync"), AppControlFile(target_, {"app"}));
    // A local copy lists the data by its absolute URL.
    localControl_ = AppControlFile(target_, {server_->URL("/app")});
  }

  // The working folder as a run starts it: the old version under the
  // target's name, and the local control file.
  void resetWork() {
    std::filesystem::remove(work_.Join("app.zs-old"));
    WriteFileOrDie(work_.Join("app"), old_);
    WriteFileOrDie(work_.Join("app.zsync"), localControl_);
  }

  // The target is the new version, the old one its backup, and nothing
  // else was left behind.
  void expectUpdated(const std::string& name) {
    EXPECT_TRUE(ReadFileOrDie(work_.Join("app")) == target_) << name;
    EXPECT_TRUE(ReadFileOrDie(work_.Join("app.zs-old")) == old_) << name;
    EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "app.zs-old", "app.zsync"}))
        << name;
  }

  TempDir site_;
  TempDir work_;
  std::string target_;
  std::string old_;
  std::string localControl_;
  std::unique_ptr<NginxServer> server_;
};

// Started with standard descriptors closed, the run neither writes its
// messages into the working file (which would take descriptor 1) nor sends
// them to the server (whose socket would take descriptor 2).
TEST_F(StandardStreamsTest, ClosedStandardDescriptors) {
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {0, 1}, {2}, {0, 1, 2}};
  struct Source {
    std::string name;
    std::string location;
  };
  const Source sources[] = {
      {"local control file", "app.zsync"},
      {"control file over HTTP", server_->URL("/app.zsync")},
  };
  for (const Source& source : sources) {
    for (const std::vector<int>& closed : closedSets) {
      std::string name = source.name + ", closed:";
      for (int fd : closed) name += " " + std::to_string(fd);
      resetWork();
      const DriverResult r =
          RunZsyncStdio({"zsync", source.location}, work_.path(), {}, ChildStdio{.closed = closed});
      EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
      expectUpdated(name);
    }
  }
}

// A reader of the run's standard output that goes away costs the run only
// the lines it would have read. The caller's own SIGPIPE disposition is put
// back when ZsyncMain returns: the driver, which leaves it at its default,
// then dies of its own buffered lines at its exit, after its exit handler.
TEST_F(StandardStreamsTest, ReaderOfTheOutputGoesAway) {
  struct Case {
    std::string name;
    int linesRead;
  };
  const Case cases[] = {
      {"closed from the start", 0},
      {"closed after the first line", 1},
  };
  for (const Case& c : cases) {
    resetWork();
    const DriverResult r = RunZsyncStdio({"zsync", server_->URL("/app.zsync")}, work_.path(), {},
                                         ChildStdio{.stdoutLines = c.linesRead});
    EXPECT_EQ(r.hostErr, "host: exit handler\n") << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, 128 + SIGPIPE) << c.name;
    expectUpdated(c.name);
  }
}

// SIGPIPE as a host with threads of its own finds it once ZsyncMain has
// returned: the action it had at the call, unless a thread of the host set
// another one during the run, which then stays. The host's write to a
// closed pipe afterwards shows what that costs: under the default action it
// dies, otherwise the write fails and the host goes on.
TEST_F(StandardStreamsTest, PipeSignalActionAfterTheRun) {
  const std::string broken = "host: write to a closed pipe: Broken pipe\n";
  struct Case {
    std::string atEntry;
    std::string duringRun;  // set by the host's second thread; "none": left alone
    std::string after;
    int status;
  };
  const Case cases[] = {
      {"default", "none", "default", 128 + SIGPIPE},
      {"ignore", "none", "ignore", 0},
      {"handler", "none", "handler", 0},
      {"default", "ignore", "ignore", 0},
      {"default", "handler", "handler", 0},
      {"ignore", "default", "default", 128 + SIGPIPE},
  };
  // The whole target comes from the seed that the host's thread feeds
  // through a FIFO: the run needs no server, and the change falls between
  // the run's opening of the seed and its end.
  WriteFileOrDie(work_.Join("new"), target_);
  WriteFileOrDie(work_.Join("app.zsync"), AppControlFile(target_, {"app"}));
  MakeFifo(work_.Join("seed.fifo"));
  for (const Case& c : cases) {
    const std::string name = c.atEntry + ", then " + c.duringRun;
    std::filesystem::remove(work_.Join("app"));
    const ChildResult r = RunChild(
        {PIPE_SIGNAL_HOST, DELTAMEND_LIBRARY, c.atEntry, c.duringRun, work_.Join("seed.fifo"),
         work_.Join("new"), "zsync", "-q", "-i", work_.Join("seed.fifo"), "app.zsync"},
        {}, work_.path(), 60);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    const std::string host = r.out.substr(std::min(r.out.find("host: "), r.out.size()));
    EXPECT_EQ(host,
              "host: returned 0\nhost: after " + c.after + "\n" + (c.status == 0 ? broken : ""))
        << name;
    EXPECT_TRUE(ReadFileOrDie(work_.Join("app")) == target_) << name;
  }
}

}  // namespace
}  // namespace deltamend::testing
