// The files that a run reads as seeds of its own accord, the ".part" file
// and the old target: whatever someone else put under the ".part" name, the
// run neither waits for it nor fails on it (what it does with anything but
// a regular file under the target's name: run_files_test.cc). Seeds named
// with -i are read as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A run that waits for a writer that never comes is killed after this
// long, and fails as killed instead of holding up the tests.
constexpr int kHangSeconds = 60;

// The content of a regular file; anything else (a FIFO would block the
// read) is named instead.
std::string regularContent(const std::string& path) {
  if (!fs::is_regular_file(fs::symlink_status(path))) return "(no regular file)";
  return ReadFileOrDie(path);
}

class PickedSeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = RandomBytes(100000, 1);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
    WriteFileOrDie(site_.Join("app.zsync"), AppControlFile(target_, {"app"}));
  }

  DriverResult run(const Args& args, const TempDir& dir) {
    return RunZsyncWith(args, dir.path(), {}, {}, kHangSeconds);
  }

  TempDir site_;
  std::string target_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(PickedSeedsTest, NoRegularFileUnderTheirNames) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::set<std::string> left;  // the folder afterwards
  };
  const std::vector<Case> cases = {
      {"a FIFO under the .part name",
       [](const TempDir& d) { MakeFifo(d.Join("app.part")); },
       {"app"}},
      {"a link to a FIFO under the .part name",
       [](const TempDir& d) {
         MakeFifo(d.Join("fifo"));
         ASSERT_EQ(::symlink("fifo", d.Join("app.part").c_str()), 0);
       },
       {"app", "fifo"}},
      {"a socket under the .part name",
       [](const TempDir& d) { MakeSocket(d.Join("app.part")); },
       {"app"}},
      {"an empty folder under the .part name",
       [](const TempDir& d) { ::mkdir(d.Join("app.part").c_str(), 0755); },
       {"app"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    const DriverResult r = run({"zsync", server_->URL("/app.zsync")}, dir);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(regularContent(dir.Join("app")) == target_) << c.name;
    EXPECT_EQ(NamesIn(dir.path()), c.left) << c.name;
    // Passed over as if absent: no line names it, and nothing was found.
    EXPECT_EQ(r.err.find("reading seed file"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("No relevent local data found"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("used 0 local, fetched 100000\n"), std::string::npos) << c.name;
  }
}

// A folder that holds anything is no leftover of a run: it stays, and the
// working file cannot take its name.
TEST_F(PickedSeedsTest, FolderHoldingAFileUnderThePartName) {
  TempDir dir;
  ::mkdir(dir.Join("app.part").c_str(), 0755);
  dir.WriteFile("app.part/keep", "k");
  const DriverResult r = run({"zsync", "-q", server_->URL("/app.zsync")}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "rename failed: rename app.zs-new app.part: Is a directory\n");
  EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"app.part"});
  EXPECT_EQ(ReadFileOrDie(dir.Join("app.part/keep")), "k");
}

// A pipe named with -i is the user's choice, and is read as before.
TEST_F(PickedSeedsTest, PipeNamedAsSeed) {
  TempDir dir;
  dir.WriteFile("old", WithBytesInverted(target_, 50000, 50100));
  MakeFifo(dir.Join("pipe"));
  // The writer ends with the test at the latest.
  Subprocess writer;
  ASSERT_TRUE(
      writer.Start({"sh", "-c", "cat '" + dir.Join("old") + "' > '" + dir.Join("pipe") + "'"},
                   dir.Join("writer.log")));
  const DriverResult r = run({"zsync", "-i", "pipe", server_->URL("/app.zsync")}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileOrDie(dir.Join("app")) == target_);
  EXPECT_NE(r.err.find("reading seed file pipe:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Done reading pipe. 98.0% of target obtained.      \n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace deltamend::testing
