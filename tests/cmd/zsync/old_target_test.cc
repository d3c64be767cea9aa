// What a run does to the old target when its backup cannot be a hard link
// (a file system without hard links, or a target owned by another user
// under protected hard links): the target's name holds the old file or the
// verified new one at every moment, whatever becomes of the run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/child_process.h"
#include "tests/support/control_writer.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char kAbsent[] = "(absent)";
const char kFolder[] = "(folder)";

// What the name holds: the file's bytes, kAbsent or kFolder.
std::string holds(const std::string& path) {
  if (fs::is_directory(fs::symlink_status(path))) return kFolder;
  if (!fs::exists(fs::symlink_status(path))) return kAbsent;
  return ReadFileOrDie(path);
}

const EnvChange kNoLink = {"FS_FAULTS_LINK_TO", "app.zs-old"};
const EnvChange kNoExchange = {"FS_FAULTS_NO_EXCHANGE", "1"};

// A served target "app" with a control file that matches it (app.zsync) and
// one whose whole-file digest does not (app-wrong.zsync); the working
// folder holds an old version of app.
class OldTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = RandomBytes(100000, 1);
    old_ = WithBytesInverted(target_, 40000, 41000);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
    ControlOptions opts;
    opts.filename = "app";
    opts.urls = {server_->URL("/app")};
    WriteFileOrDie(site_.Join("app.zsync"), MakeControlFile(target_, opts));
    opts.wholeHash = WholeFileHash::kNone;
    opts.extraHeaders = {"SHA-1: " + std::string(40, '0')};
    WriteFileOrDie(site_.Join("app-wrong.zsync"), MakeControlFile(target_, opts));
  }

  std::string good() const { return server_->URL("/app.zsync"); }
  std::string wrong() const { return server_->URL("/app-wrong.zsync"); }

  TempDir site_;
  std::string target_, old_;
  std::unique_ptr<NginxServer> server_;
};

const char kMismatch[] =
    "failed to complete and verify download (checksum mismatch), download available in "
    "app.part\n";
const char kDone[] = "verifying download...checksum matches OK\nDownload complete: app\n";

TEST_F(OldTargetTest, BackupThatCannotBeALink) {
  struct Case {
    std::string name;
    std::vector<EnvChange> switches;
    std::string url;
    std::function<void(const TempDir&)> setup;
    int status;
    std::string errEnd;             // the end of standard error
    std::string app, part, backup;  // what each name holds afterwards
  };
  const auto folderHoldingAFile = [](const TempDir& d) {
    ::mkdir(d.Join("app.zs-old").c_str(), 0755);
    d.WriteFile("app.zs-old/keep", "k");
  };
  // The message gives the reason why the old file could not be moved,
  // not the failed link's.
  const std::string notBackedUp =
      "unable to back up old file app, rename app app.zs-old: Is a directory - unfinalized "
      "download left in app.part\n";
  const std::string moveFailed =
      "unable to back up old file app, rename app app.zs-old: Input/output error - unfinalized "
      "download left in app.part\n";
  const EnvChange failMove = {"FS_FAULTS_FAIL_RENAME_TO", "app.zs-old"};
  const std::vector<Case> cases = {
      {"checksum mismatch", {kNoLink}, wrong(), {}, 2, kMismatch, old_, target_, kAbsent},
      {"success", {kNoLink}, good(), {}, 0, "", target_, kAbsent, old_},
      {"names cannot be swapped, checksum mismatch",
       {kNoLink, kNoExchange},
       wrong(),
       {},
       2,
       kMismatch,
       old_,
       target_,
       kAbsent},
      {"names cannot be swapped, success",
       {kNoLink, kNoExchange},
       good(),
       {},
       0,
       "",
       target_,
       kAbsent,
       old_},
      // The verified file cannot follow the old one, which goes back.
      {"names cannot be swapped, the move fails",
       {kNoLink, kNoExchange, {"FS_FAULTS_FAIL_RENAME_TO", "app"}},
       good(),
       {},
       2,
       "failed to complete and verify download (unable to move app.part to app: rename app.part "
       "app: Input/output error), download available in app.part\n",
       old_,
       target_,
       kAbsent},
      // The old file cannot go to the backup name, which a folder holds.
      {"backup name taken", {}, good(), folderHoldingAFile, 2, notBackedUp, old_, target_, kFolder},
      {"backup name taken, names cannot be swapped",
       {kNoExchange},
       good(),
       folderHoldingAFile,
       2,
       notBackedUp,
       old_,
       target_,
       kFolder},
      {"the move fails", {kNoLink, failMove}, good(), {}, 2, moveFailed, old_, target_, kAbsent},
      {"names cannot be swapped, the move fails",
       {kNoLink, kNoExchange, failMove},
       good(),
       {},
       2,
       moveFailed,
       old_,
       target_,
       kAbsent},
      // Double failures: the message says where each file is.
      {"the move fails and the names cannot be swapped back",
       {kNoLink, failMove, {"FS_FAULTS_ONE_EXCHANGE", "1"}},
       good(),
       {},
       2,
       "failed to complete and verify download (unable to back up old file app, rename app "
       "app.zs-old: Input/output error; the old file could not be put back and is in app.part), "
       "download available in app\n",
       target_,
       old_,
       kAbsent},
      {"names cannot be swapped, neither the new file nor the old one can take the name",
       {kNoLink, kNoExchange, {"FS_FAULTS_FAIL_RENAMES_TO", "app"}},
       good(),
       {},
       2,
       "failed to complete and verify download (unable to move app.part to app: rename app.part "
       "app: Input/output error; the old file could not be put back and is in app.zs-old), "
       "download available in app.part\n",
       kAbsent,
       target_,
       old_},
      // Nothing moves before the check has passed: an older backup stays.
      {"checksum mismatch, an older backup",
       {},
       wrong(),
       [](const TempDir& d) { d.WriteFile("app.zs-old", "older"); },
       2,
       kMismatch,
       old_,
       target_,
       "older"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile("app", old_);
    if (c.setup) c.setup(dir);
    const Args args = {"zsync", c.url};
    const DriverResult r =
        RunZsyncWith(args, dir.path(), PreloadEnv(FS_FAULTS_LIBRARY, c.switches));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find(kDone), std::string::npos) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out.find("checksum matches OK"), std::string::npos) << c.name << ": " << r.out;
    }
    EXPECT_TRUE(holds(dir.Join("app")) == c.app) << c.name;
    EXPECT_TRUE(holds(dir.Join("app.part")) == c.part) << c.name;
    EXPECT_TRUE(holds(dir.Join("app.zs-old")) == c.backup) << c.name;
  }
}

// A run killed as the verified file takes the target's name leaves the old
// file or the new one there, and the next run completes the update.
TEST_F(OldTargetTest, KilledAtTheMove) {
  struct Case {
    std::string name;
    std::vector<EnvChange> switches;
    std::string app;  // what the target's name holds after the kill
  };
  const std::vector<Case> cases = {
      {"backup linked, killed before the move", {{"FS_FAULTS_KILL_BEFORE_RENAME_TO", "app"}}, old_},
      {"names swapped: killed before the swap",
       {kNoLink, {"FS_FAULTS_KILL_BEFORE_RENAME_TO", "app"}},
       old_},
      {"names swapped: killed after the swap",
       {kNoLink, {"FS_FAULTS_KILL_AFTER_RENAME_TO", "app"}},
       target_},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile("app", old_);
    const Args args = {"zsync", "-q", good()};
    const DriverResult killed =
        RunZsyncWith(args, dir.path(), PreloadEnv(FS_FAULTS_LIBRARY, c.switches));
    EXPECT_EQ(killed.status, 128 + SIGKILL) << c.name << ": " << killed.err;
    EXPECT_TRUE(holds(dir.Join("app")) == c.app) << c.name;

    const DriverResult next = RunZsyncWith(args, dir.path(), {});
    EXPECT_EQ(next.status, 0) << c.name << ": " << next.err;
    EXPECT_TRUE(holds(dir.Join("app")) == target_) << c.name;
  }
}

// Under protected hard links a user cannot link a file of another user, so
// the backup of a root-owned target in the user's own folder is no link.
TEST_F(OldTargetTest, TargetOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as the user nobody";
  std::ifstream sysctl("/proc/sys/fs/protected_hardlinks");
  int protectedLinks = 0;
  if (!(sysctl >> protectedLinks) || protectedLinks != 1) {
    GTEST_SKIP() << "fs.protected_hardlinks is not 1: a link to another user's file would work";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string setpriv = "/usr/bin/setpriv";
  if (::access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << setpriv;
  const Args asNobody = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};

  struct Case {
    std::string url;
    int status;
    std::string errEnd;
    std::string app, backup;
  };
  const Case cases[] = {
      {wrong(), 2, kMismatch, old_, kAbsent},
      {good(), 0, "", target_, old_},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    dir.WriteFile("app", old_);  // owned by root, readable by all
    ::chmod(dir.Join("app").c_str(), 0644);
    const DriverResult r = RunZsyncWith({"zsync", c.url}, dir.path(), {}, asNobody);
    if (r.status == 127) GTEST_SKIP() << "the test programs cannot be run as nobody here";
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.url << ": " << r.err;
    EXPECT_TRUE(holds(dir.Join("app")) == c.app) << c.url;
    EXPECT_TRUE(holds(dir.Join("app.zs-old")) == c.backup) << c.url;
    struct stat st;
    ASSERT_EQ(::stat(dir.Join("app").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.status == 0 ? nobody->pw_uid : 0u) << c.url;
  }
}

}  // namespace
}  // namespace deltamend::testing
