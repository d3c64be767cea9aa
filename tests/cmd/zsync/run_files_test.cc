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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/child_process.h"
#include "tests/support/held_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The host driver calling ZsyncMain with args, as a child of this test that
// takes every signal's default action, with its output in logPath and the
// environment changed by env. The caller reaps it.
pid_t startDriver(const Args& args, const std::string& logPath,
                  const std::vector<EnvChange>& env = {}) {
  std::vector<std::string> argv = {ZSYNC_DRIVER, DELTAMEND_LIBRARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs = PointersTo(argv);
  std::vector<std::string> envTexts = EnvironmentWith(env);
  std::vector<char*> envp = PointersTo(envTexts);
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
  ::execve(ptrs[0], ptrs.data(), envp.data());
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

// A program of the system's own, looked for where administration tools lie
// as well as in PATH; empty when there is none.
std::string systemTool(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string rest = path;
    for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
      dirs.push_back(rest.substr(0, colon));
    }
    dirs.push_back(rest);
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// An exFAT file system, as on the USB sticks that carry portable images: an
// image file made with mkfs.exfat, on a loop device, mounted through FUSE
// (mount.exfat-fuse) for as long as the object lives. Where any step cannot
// be done here (not root, no loop devices in a container, a tool missing)
// it is not mounted and whyNot() says why.
class ExFatMount {
 public:
  ExFatMount() {
    if (::geteuid() != 0) {
      whyNot_ = "needs root to mount a file system";
      return;
    }
    for (const char* tool : {"mkfs.exfat", "losetup", "mount.exfat-fuse", "umount"}) {
      if (systemTool(tool).empty()) {
        whyNot_ = std::string("no ") + tool + " (packages exfatprogs, exfat-fuse)";
        return;
      }
    }
    const std::string image = dir_.Join("exfat.img");
    const std::string log = dir_.Join("mount.log");
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, 64 << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized || RunCommand({systemTool("mkfs.exfat"), image}, log) != 0) {
      whyNot_ = "cannot make an exFAT image: " + ReadFileOrDie(log);
      return;
    }
    const std::string deviceLog = dir_.Join("device.log");
    if (RunCommand({systemTool("losetup"), "-f", "--show", image}, deviceLog) != 0) {
      whyNot_ = "no loop device: " + ReadFileOrDie(deviceLog);
      return;
    }
    device_ = ReadFileOrDie(deviceLog);
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    path_ = dir_.Join("mnt");
    fs::create_directory(path_);
    if (RunCommand({systemTool("mount.exfat-fuse"), device_, path_}, log) != 0) {
      whyNot_ = "cannot mount exFAT through FUSE: " + ReadFileOrDie(log);
      path_.clear();
    }
  }

  ~ExFatMount() {
    if (!path_.empty() && RunCommand({systemTool("umount"), path_}) != 0) {
      RunCommand({systemTool("umount"), "-l", path_});
    }
    if (!device_.empty()) RunCommand({systemTool("losetup"), "-d", device_});
  }

  ExFatMount(const ExFatMount&) = delete;
  ExFatMount& operator=(const ExFatMount&) = delete;

  bool mounted() const { return !path_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string device_;
  std::string path_;
  std::string whyNot_;
};

class RunFilesTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 300000;

  void SetUp() override {
    target_ = RandomBytes(kSize, 5);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
  }

  std::string publish(const std::string& name, const Args& urls) {
    WriteFileOrDie(site_.Join(name), AppControlFile(target_, urls));
    return server_->URL("/" + name);
  }

  std::string work(const std::string& name) const { return work_.Join(name); }
  // Empties the working folder, whatever a case left in it.
  void emptyWork() const {
    fs::remove_all(work_.path());
    fs::create_directory(work_.path());
  }

  // Starts a run of args with the environment changed by env, waits until
  // it reads the pipe fifo (a seed that nobody writes) and ends it with sig.
  void killInSeedStep(const Args& args, const std::string& fifo, int sig,
                      const std::vector<EnvChange>& env, const std::string& what) {
    const std::string log = logs_.Join("run.log");
    const pid_t pid = startDriver(args, log, env);
    ASSERT_GT(pid, 0) << what;
    // The run is inside its seed step once it opens the pipe; with a
    // writer that never writes, it then waits in its first read.
    const int writer = openWhenRead(fifo, pid);
    if (writer < 0) ::kill(pid, SIGKILL);
    int status = 0;
    if (writer >= 0) ::kill(pid, sig);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << what;
    if (writer >= 0) ::close(writer);
    ASSERT_GE(writer, 0) << what << ": the run never read its seed\n" << ReadFileOrDie(log);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << what << ": status " << status << "\n"
        << ReadFileOrDie(log);
    EXPECT_NE(ReadFileOrDie(log).find("reading seed file " + fifo + ":\n"), std::string::npos)
        << what << ReadFileOrDie(log);
  }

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
  MakeFifo(fifo);
  const Args args = {"zsync", "-i", fifo, "-o", work("app"), url};
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    const std::string name = strsignal(sig);
    for (int attempt = 0; attempt < 2; attempt++) {
      killInSeedStep(args, fifo, sig, {}, name);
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

const EnvChange kNoUnnamedFiles = {"FS_FAULTS_NO_TMPFILE", "1"};
const EnvChange kNoProc = {"FS_FAULTS_NO_PROC", "1"};

// Where the working file has a name before its ".part" step (no unnamed
// files, as on FAT and exFAT; no /proc to name an unnamed one; an unnamed
// one killed between taking its own name and the ".part" name), that name
// is the target's with ".zs-new": a killed run leaves that one file at
// most, however often it is killed, and the next run on the target removes
// it.
TEST_F(RunFilesTest, KilledRunsLeaveOnlyANameTheNextRunRemoves) {
  const std::string url = publish("app.zsync", {"app"});
  const std::string fifo = work("seed.fifo");
  MakeFifo(fifo);
  struct Case {
    std::string name;
    std::vector<EnvChange> fileSystem;  // for every run
    bool inSeedStep;  // killed while it reads its seed, or as it takes its ".part" name
  };
  const Case cases[] = {
      {"unnamed file, killed as it takes its .part name", {}, false},
      {"no unnamed files, killed while it reads its seed", {kNoUnnamedFiles}, true},
      {"no unnamed files, killed as it takes its .part name", {kNoUnnamedFiles}, false},
      {"no /proc, killed while it reads its seed", {kNoProc}, true},
      {"no /proc, killed as it takes its .part name", {kNoProc}, false},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; attempt++) {
      const std::string what = c.name + " #" + std::to_string(attempt);
      if (c.inSeedStep) {
        killInSeedStep({"zsync", "-i", fifo, "-o", work("app"), url}, fifo, SIGKILL,
                       PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem), what);
      } else {
        std::vector<EnvChange> env = PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem);
        env.push_back({"FS_FAULTS_KILL_BEFORE_RENAME_TO", work("app.part")});
        const DriverResult r = RunZsyncWith({"zsync", "-o", work("app"), url}, work_.path(), env);
        EXPECT_EQ(r.status, 128 + SIGKILL) << what << ": " << r.err;
      }
      EXPECT_EQ(NamesIn(work_.path()),
                (std::set<std::string>{"app.zs-lock", "app.zs-new", "seed.fifo"}))
          << what;
    }
    const DriverResult r = RunZsyncWith({"zsync", "-o", work("app"), url}, work_.path(),
                                        PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem));
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(ReadFileOrDie(work("app")) == target_) << c.name;
    EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "seed.fifo"})) << c.name;
    fs::remove(work("app"));
  }
}

// Without unnamed files, or without /proc to name one, a run works as
// anywhere else; a full disk names the ".part" file, in the folder the user
// looks in, and leaves nothing behind.
TEST_F(RunFilesTest, WorkingFileOnEveryFileSystem) {
  const std::string url = publish("app.zsync", {"app"});
  const std::string old = WithBytesInverted(target_, 100000, 101000);
  struct Case {
    std::string name;
    std::vector<EnvChange> fileSystem;
  };
  const Case cases[] = {
      {"unnamed file", {}},
      {"no unnamed files", {kNoUnnamedFiles}},
      {"no /proc", {kNoProc}},
  };
  // The saved control file is written before it takes its name, too.
  const Args args = {"zsync", "-q", "-k", work("saved.zsync"), "-o", work("app"), url};
  for (const Case& c : cases) {
    WriteFileOrDie(work("app"), old);
    std::vector<EnvChange> full = PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem);
    full.push_back({"FS_FAULTS_NO_SPACE", "1"});
    const DriverResult failed = RunZsyncWith(args, work_.path(), full);
    EXPECT_EQ(failed.status, 1) << c.name << ": " << failed.err;
    EXPECT_EQ(failed.err, "write " + work("app.part") + ": No space left on device\n") << c.name;
    EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "saved.zsync"})) << c.name;
    EXPECT_TRUE(ReadFileOrDie(work("app")) == old) << c.name;

    const DriverResult r =
        RunZsyncWith(args, work_.path(), PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(ReadFileOrDie(work("app")) == target_) << c.name;
    EXPECT_TRUE(ReadFileOrDie(work("app.zs-old")) == old) << c.name;
    EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "app.zs-old", "saved.zsync"}))
        << c.name;
    fs::remove(work("app.zs-old"));
    fs::remove(work("saved.zsync"));
  }
}

// A folder under the working file's own ".zs-new" name, which a user made
// there, fails every run at the step that meets it, and the message names
// that step; the folder stays as it was. Without unnamed files that step is
// the file's creation; an unnamed file meets it when it is linked under that
// name on its way to ".part", and no rename has happened then.
TEST_F(RunFilesTest, FolderUnderTheWorkingFilesOwnName) {
  const std::string url = publish("app.zsync", {"app"});
  struct Case {
    std::string name;
    std::vector<EnvChange> fileSystem;
    int wantStatus;
    std::string wantErr;
  };
  const Case cases[] = {
      {"unnamed file",
       {},
       1,
       "rename failed: link " + work("app.part") + " " + work("app.zs-new") + ": File exists\n"},
      {"no unnamed files",
       {kNoUnnamedFiles},
       3,
       "failed to parse control file: failed to create temporary file in " + work_.path() +
           ": open " + work("app.zs-new") + ": File exists\n"},
  };
  for (const Case& c : cases) {
    emptyWork();
    fs::create_directory(work("app.zs-new"));
    const DriverResult r = RunZsyncWith({"zsync", "-q", "-o", work("app"), url}, work_.path(),
                                        PreloadEnv(FS_FAULTS_LIBRARY, c.fileSystem));
    EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    EXPECT_EQ(NamesIn(work_.path()), std::set<std::string>{"app.zs-new"}) << c.name;
    EXPECT_TRUE(fs::is_directory(work("app.zs-new"))) << c.name;
  }
}

// A folder, a FIFO, a device or a socket under the target's name, or a link
// to one, is not the old version of the file: the run fails at once and
// changes nothing, the folder's content included. A link to a regular file
// and a link that leads nowhere are targets as before.
TEST_F(RunFilesTest, TargetThatIsNoRegularFile) {
  const std::string url = publish("app.zsync", {"app"});
  struct Case {
    std::string name;
    std::function<void()> setup;  // puts something under work("app")
    bool notes = false;           // a folder that holds notes.txt
  };
  const auto linkTo = [this](const std::string& to) {
    ASSERT_EQ(::symlink(to.c_str(), work("app").c_str()), 0);
  };
  const Case refused[] = {
      {"a folder holding the user's files",
       [this] {
         fs::create_directory(work("app"));
         WriteFileOrDie(work("app/notes.txt"), "my notes");
       },
       true},
      {"an empty folder", [this] { fs::create_directory(work("app")); }},
      {"a FIFO", [this] { MakeFifo(work("app")); }},
      {"a socket", [this] { MakeSocket(work("app")); }},
      {"a link to a device", [&] { linkTo("/dev/null"); }},
      {"a link to a folder",
       [&] {
         fs::create_directory(work("folder"));
         linkTo("folder");
       }},
  };
  for (const Case& c : refused) {
    for (const bool quiet : {false, true}) {
      const std::string what = c.name + (quiet ? ", -q" : "");
      emptyWork();
      c.setup();
      const auto before = FolderSnapshot(work_.path());
      const Args args = quiet ? Args{"zsync", "-q", "-o", work("app"), url}
                              : Args{"zsync", "-o", work("app"), url};
      const DriverResult r = RunZsyncWith(args, work_.path(), {}, {}, 60);
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      EXPECT_EQ(r.err, "cannot update " + work("app") + ": not a regular file\n") << what;
      EXPECT_EQ(FolderSnapshot(work_.path()), before) << what;
      if (c.notes) {
        EXPECT_EQ(NamesIn(work("app")), std::set<std::string>{"notes.txt"}) << what;
        EXPECT_EQ(ReadFileOrDie(work("app/notes.txt")), "my notes") << what;
      }
    }
  }
  // A fetched control file is kept at the -k path, as by a run that fails
  // on a control file it cannot read.
  const DriverResult r = RunZsync({"zsync", "-k", "saved.zsync", "-o", "app", url}, work_.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "cannot update app: not a regular file\n");
  EXPECT_EQ(NamesIn(work_.path()), (std::set<std::string>{"app", "folder", "saved.zsync"}));
  EXPECT_TRUE(ReadFileOrDie(work("saved.zsync")) == ReadFileOrDie(site_.Join("app.zsync")));

  const Case accepted[] = {
      {"a link to a regular file",
       [&] {
         WriteFileOrDie(work("old"), "old version");
         linkTo("old");
       }},
      {"a link that leads nowhere", [&] { linkTo("nowhere"); }},
  };
  for (const Case& c : accepted) {
    emptyWork();
    c.setup();
    const DriverResult r = RunZsync({"zsync", "-q", "-o", work("app"), url}, work_.path());
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work("app")))) << c.name;
    EXPECT_TRUE(ReadFileOrDie(work("app")) == target_) << c.name;
  }
}

// On a real exFAT file system (no unnamed files, no hard links, no swap of
// two names): an update keeps the old image as the backup, runs killed while
// they read their seeds leave one file named after the target at most, and
// the next run removes it.
TEST_F(RunFilesTest, OnExFAT) {
  ExFatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.whyNot();
  const std::string url = publish("app.zsync", {"app"});
  const std::string old = WithBytesInverted(target_, 100000, 101000);
  WriteFileOrDie(stick.Join("app"), old);
  const Args update = {"zsync", "-q", "-o", stick.Join("app"), url};
  const DriverResult r = RunZsync(update, work_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileOrDie(stick.Join("app")) == target_);
  EXPECT_TRUE(ReadFileOrDie(stick.Join("app.zs-old")) == old);
  EXPECT_EQ(NamesIn(stick.path()), (std::set<std::string>{"app", "app.zs-old"}));

  fs::remove(stick.Join("app.zs-old"));
  WriteFileOrDie(stick.Join("app"), old);
  const std::string fifo = work("seed.fifo");
  MakeFifo(fifo);
  for (int attempt = 0; attempt < 3; attempt++) {
    const std::string what = "killed #" + std::to_string(attempt);
    killInSeedStep({"zsync", "-i", fifo, "-o", stick.Join("app"), url}, fifo, SIGKILL, {}, what);
    EXPECT_EQ(NamesIn(stick.path()), (std::set<std::string>{"app", "app.zs-lock", "app.zs-new"}))
        << what;
  }
  const DriverResult next = RunZsync(update, work_.path());
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(ReadFileOrDie(stick.Join("app")) == target_);
  EXPECT_EQ(NamesIn(stick.path()), (std::set<std::string>{"app", "app.zs-old"}));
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
