// Runs under a task limit, an address-space limit and a descriptor limit,
// each set on the run's own process: a thread, a table or a descriptor that
// cannot be had ends the run as an ordinary failure with one clear line (or
// the work goes on with fewer threads), never by an abort; the target is
// unchanged unless the run completed, and nothing is left but a resumable
// ".part".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/control_writer.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

using Args = std::vector<std::string>;
using Names = std::set<std::string>;

const char kPrlimit[] = "/usr/bin/prlimit";
const char kSetpriv[] = "/usr/bin/setpriv";

// The child inherits only 0, 1 and 2, so that a descriptor limit leaves it
// the same number of free descriptors in every run.
void closeOnExecAbove2() {
  for (const int fd : OpenDescriptors()) {
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

struct Case {
  std::string name;
  Args limits;        // prlimit's options
  Args args;          // after the program name
  bool localControl;  // app.zsync copied into the folder
  int status;
  std::string errEnd;  // the end of standard error; empty when status is 0
  Names left;          // the folder's names afterwards
};

// A served target "app" (several blocks of which an old copy lacks), its
// control file app.zsync, and big.zsync: a control file whose checksum
// table takes 128 MiB once read, which none of its 16 MiB on disk shows.
class ShortageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = RandomBytes(2 << 20, 7);
    old_ = target_;
    for (size_t at : {100000, 700000, 1300000, 1900000}) {
      old_ = WithBytesInverted(old_, at, at + 5000);
    }
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
    control_ = AppControlFile(target_, {server_->URL("/app")});
    WriteFileOrDie(site_.Join("app.zsync"), control_);
    const int64_t blocks = int64_t{1} << 22;
    std::string big =
        "zsync: 0.6.2\nFilename: app\nBlocksize: 1024\nLength: " + std::to_string(blocks * 1024) +
        "\nHash-Lengths: 1,1,3\nURL: " + server_->URL("/app") + "\n\n";
    big += RandomBytes(static_cast<size_t>(blocks * 4), 8);
    WriteFileOrDie(site_.Join("big.zsync"), big);
    // An old copy that lacks its first 300 KB: the request for them spans
    // several checksum groups, the blocks they bring make a new run of
    // known blocks, and from /slow/ they take about three seconds.
    oldFar_ = WithBytesInverted(target_, 0, 300000);
    ASSERT_EQ(::mkdir(site_.Join("s").c_str(), 0755), 0);
    WriteFileOrDie(site_.Join("s/app.zsync"), AppControlFile(target_, {server_->URL("/slow/app")}));
    if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
  }

  std::string url(const std::string& path) const { return server_->URL(path); }

  // Runs each case through prlimit with its limit, then launcher, as uid
  // (0: as the test), and checks that it ends as it says: no signal, its
  // line, the target as it was (or the new one on success) and no other
  // file than the ones named.
  void runCases(const std::vector<Case>& cases, const Args& launcher,
                const std::vector<EnvChange>& env, uid_t uid) const {
    for (const Case& c : cases) {
      std::unique_ptr<TempDir> dir = folder(uid);
      if (c.localControl) {
        dir->WriteFile("app.zsync", control_);
        if (uid != 0) {
          EXPECT_EQ(::chown(dir->Join("app.zsync").c_str(), uid, uid), 0);
        }
      }
      Args prefix = {kPrlimit};
      prefix.insert(prefix.end(), c.limits.begin(), c.limits.end());
      prefix.push_back("--");
      prefix.insert(prefix.end(), launcher.begin(), launcher.end());
      Args args = {"zsync"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      closeOnExecAbove2();
      const DriverResult r = RunZsyncWith(args, dir->path(), env, prefix);
      if (r.status == 127) GTEST_SKIP() << "the driver cannot be run under " << c.limits[0];
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << c.name << ": " << r.err;
      if (c.status == 0) {
        EXPECT_TRUE(r.returned()) << c.name;
        EXPECT_TRUE(ReadFileOrDie(dir->Join("app")) == target_) << c.name;
      } else {
        EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.name << ": " << r.err;
        EXPECT_TRUE(ReadFileOrDie(dir->Join("app")) == old_) << c.name;
      }
      EXPECT_EQ(NamesIn(dir->path()), c.left) << c.name;
    }
  }

  // A folder holding the old target, owned by uid when it is not 0.
  std::unique_ptr<TempDir> folder(uid_t uid = 0) const {
    auto dir = std::make_unique<TempDir>();
    dir->WriteFile("app", old_);
    if (uid != 0) {
      EXPECT_EQ(::chown(dir->path().c_str(), uid, uid), 0);
      EXPECT_EQ(::chown(dir->Join("app").c_str(), uid, uid), 0);
    }
    return dir;
  }

  TempDir site_;
  std::string target_, old_, oldFar_, control_;
  std::unique_ptr<NginxServer> server_;
};

// Under a task limit that leaves the run no thread but its own, the
// download's range requests, the checksum workers, the progress display,
// the seed scan and the whole-file digest all run on the calling thread.
// libcurl resolves a name on a thread of its own, which it cannot start.
// The child runs under a user id of its own (not "nobody"): the limit
// counts every task of the user on the machine, and no other process may
// have one.
TEST_F(ShortageTest, TaskLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run under a user id of its own";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  const uid_t uid = 0x70000000u + static_cast<uid_t>(::getpid());
  const Args asUser = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                       "--clear-groups", "--"};
  // LeakSanitizer needs a thread of its own at exit.
  const std::vector<EnvChange> env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const std::string lookup = "http://name.invalid/app.zsync";
  const std::vector<Case> cases = {
      {"one thread, progress shown",
       {"--nproc=1"},
       {url("/app.zsync")},
       false,
       0,
       "",
       Names{"app", "app.zs-old"}},
      {"one thread, quiet",
       {"--nproc=1"},
       {"-q", url("/app.zsync")},
       false,
       0,
       "",
       Names{"app", "app.zs-old"}},
      {"one thread, local control file",
       {"--nproc=1"},
       {"-q", "app.zsync"},
       true,
       0,
       "",
       Names{"app", "app.zs-old", "app.zsync"}},
      {"three threads",
       {"--nproc=3"},
       {url("/app.zsync")},
       false,
       0,
       "",
       Names{"app", "app.zs-old"}},
      {"one thread, a name to look up",
       {"--nproc=1"},
       {lookup},
       false,
       3,
       "failed to fetch control file: HTTP request failed: Get \"" + lookup +
           "\": getaddrinfo() thread failed to start",
       Names{"app"}},
  };
  runCases(cases, asUser, env, uid);
}

// Under an address-space limit: a block table beyond it fails the
// control-file stage, and an ordinary update runs with the threads that
// fit. With a stack of 256 MiB for every thread (a thread's stack is as
// large as the stack limit) a limit of 400 MiB leaves room for one thread
// at a time: the seed scan gets one of its threads, the display its own,
// and the range requests, the block checks and the whole-file digest run
// on the caller's thread.
TEST_F(ShortageTest, AddressSpaceLimit) {
#ifdef DELTAMEND_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const std::vector<Case> cases = {
      {"block table beyond the limit",
       {"--as=100663296"},
       {url("/big.zsync")},
       false,
       3,
       "failed to parse control file: cannot allocate the checksum table for 4194304 blocks: out "
       "of memory\n",
       Names{"app"}},
      {"update with one thread at a time",
       {"--as=419430400", "--stack=268435456"},
       {url("/app.zsync")},
       false,
       0,
       "",
       Names{"app", "app.zs-old"}},
  };
  runCases(cases, {}, {}, 0);
}

// Whether two files hold the same bytes, read a piece at a time.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return !fa && !fb;
}

// A 256 MiB image of 4 KiB blocks that is zeros but for its first MiB,
// updated from an older copy padded with zeros likewise, under the limits
// of address space at which such updates have failed: every zero block of
// the old copy matches every zero block of the new, and what the scan
// threads keep of those matches is what runs short. The run either
// completes or ends with "out of memory" and status 1; never by an abort,
// always with its lock released and the target as it was.
TEST_F(ShortageTest, ZeroPaddedImageUnderAddressSpaceLimits) {
#ifdef DELTAMEND_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const off_t size = off_t{256} << 20;
  ASSERT_EQ(::mkdir(site_.Join("z").c_str(), 0755), 0);
  const std::string image = site_.Join("z/app");
  WriteSparseFile(image, RandomBytes(1 << 20, 11), size);
  ControlOptions opts;
  opts.filename = "app";
  opts.blocksize = 4096;
  opts.urls = {url("/z/app")};
  const Result<std::string> control = MakeControlFileFromPath(image, opts);
  ASSERT_FALSE(control.err) << control.err.message();
  WriteFileOrDie(site_.Join("z/app.zsync"), control.value);
  const std::string oldHead = RandomBytes(1 << 20, 12);
  for (const char* limit : {"--as=104857600", "--as=209715200", "--as=314572800"}) {
    TempDir dir;
    WriteSparseFile(dir.Join("app"), oldHead, size);
    const DriverResult r =
        RunZsyncWith({"zsync", "-q", url("/z/app.zsync")}, dir.path(), {}, {kPrlimit, limit, "--"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << limit << ": " << r.status << ": " << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << limit << ": " << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(SameBytes(dir.Join("app"), image)) << limit;
      EXPECT_EQ(NamesIn(dir.path()), (Names{"app", "app.zs-old"})) << limit;
    } else {
      EXPECT_EQ(r.err, "out of memory\n") << limit;
      EXPECT_EQ(NamesIn(dir.path()), Names{"app"}) << limit;
      std::ifstream old(dir.Join("app"), std::ios::binary);
      std::string head(oldHead.size(), '\0');
      old.read(head.data(), static_cast<std::streamsize>(head.size()));
      EXPECT_TRUE(head == oldHead) << limit;
    }
  }
}

struct AllocationCase {
  std::string name;
  std::vector<EnvChange> faults;  // THREAD_FAULTS_* switches
  const std::string* old;         // the folder's target beforehand; none when null
  Args args;                      // after the program name
  int status;
  std::string errEnd;  // the end of standard error; empty when status is 0
  Names left;
};

// An allocation that fails on any thread the run starts, or where the work
// runs on the caller's thread for want of one, ends the run with one line
// that names the shortage (a failed attempt on the URL, where a request
// met it), its lock released and the target as it was; never by an abort
// or a wait that does not end.
TEST_F(ShortageTest, AllocationFailsOnAThread) {
  const std::string app = url("/app.zsync");
  const std::string slow = url("/s/app.zsync");
  const std::string attemptFailed =
      "Not all of the required data could be downloaded, and the remaining data could not be "
      "retrieved from any of the download URLs. could not complete download; most recent error "
      "was: out of memory\nThe download is not complete. Incomplete transfer left in app.part.\n";
  const EnvChange noThreads = {"THREAD_FAULTS_NO_THREADS", "1"};
  auto in = [](const char* thread) -> EnvChange { return {"THREAD_FAULTS_BAD_ALLOC_IN", thread}; };
  auto afterRefusal = [](const char* k) -> EnvChange {
    return {"THREAD_FAULTS_BAD_ALLOC_AFTER_REFUSAL", k};
  };
  const std::vector<AllocationCase> cases = {
      {"seed scan thread", {in("dm-scan")}, &old_, {app}, 1, "\nout of memory\n", Names{"app"}},
      {"range request thread",
       {in("dm-range")},
       &old_,
       {"-q", app},
       3,
       attemptFailed,
       Names{"app", "app.part"}},
      // Without a seed the first blocks received make the first run of
      // known blocks, which takes an allocation on the worker.
      {"checksum worker",
       {in("dm-pool")},
       nullptr,
       {"-q", app},
       3,
       attemptFailed,
       Names{"app.part"}},
      {"progress display",
       {in("dm-progress")},
       &oldFar_,
       {slow},
       1,
       " of target obtained\nout of memory\n",
       Names{"app", "app.part"}},
      // Its part is hashed again on the caller's thread.
      {"whole-file digest",
       {in("dm-digest")},
       &oldFar_,
       {"-q", app},
       0,
       "",
       Names{"app", "app.zs-old"}},
      {"no threads: range request on the caller's thread",
       {noThreads, afterRefusal("3")},
       &old_,
       {"-q", app},
       3,
       attemptFailed,
       Names{"app", "app.part"}},
      {"no threads: checksums on the caller's thread",
       {noThreads, afterRefusal("2")},
       nullptr,
       {"-q", app},
       3,
       attemptFailed,
       Names{"app.part"}},
  };
  for (const AllocationCase& c : cases) {
    TempDir dir;
    if (c.old != nullptr) dir.WriteFile("app", *c.old);
    const std::vector<EnvChange> env = PreloadEnv(THREAD_FAULTS_LIBRARY, c.faults);
    Args args = {"zsync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A run that waits for ever is killed: a status of 137.
    const DriverResult r = RunZsyncWith(args, dir.path(), env, {}, 60);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(ReadFileOrDie(dir.Join("app")) == target_) << c.name;
    } else {
      EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.name << ": " << r.err;
      if (c.old != nullptr) {
        EXPECT_TRUE(ReadFileOrDie(dir.Join("app")) == *c.old) << c.name;
      }
    }
    EXPECT_EQ(NamesIn(dir.path()), c.left) << c.name;
  }
}

// A target of equal blocks takes no more memory than one of distinct
// blocks: a zero-padded image (1 MiB of data, zeros behind it) and an image
// of distinct blocks, each of 2 Mi blocks of 32 bytes, update from an old
// copy under an address-space limit of about twice what either needs. A
// scan whose memory grew with the matches of equal blocks needs more than
// twice the limit for the zero-padded one.
TEST(EqualBlocksTest, ZeroPaddedImageUpdatesInTheMemoryOfDistinctBlocks) {
#ifdef DELTAMEND_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
  constexpr size_t kBytes = size_t{64} << 20;
  std::string zeroPadded = RandomBytes(size_t{1} << 20, 21);
  zeroPadded.resize(kBytes, '\0');
  struct Image {
    std::string name;
    std::string target;
  };
  const std::vector<Image> images = {
      {"distinct", RandomBytes(kBytes, 22)},
      {"zero-padded", zeroPadded},
  };
  // Each served as app, beside its control file app.zsync, in a folder of
  // its own.
  TempDir site;
  for (const Image& image : images) {
    std::filesystem::create_directory(site.Join(image.name));
    WriteFileOrDie(site.Join(image.name + "/app"), image.target);
  }
  NginxServer server(NginxOptions{.docRoot = site.path()});
  ASSERT_TRUE(server.ok()) << server.startError();
  for (const Image& image : images) {
    ControlOptions opts;
    opts.blocksize = 32;
    opts.seqMatches = 2;
    opts.rsumBytes = 2;
    opts.checksumBytes = 4;
    opts.filename = "app";
    opts.urls = {server.URL("/" + image.name + "/app")};
    WriteFileOrDie(site.Join(image.name + "/app.zsync"), MakeControlFile(image.target, opts));
    TempDir dir;
    // The old copy differs in a stretch of the data and one of the padding.
    dir.WriteFile("app", WithBytesInverted(WithBytesInverted(image.target, 300000, 310000),
                                           40000000, 40010000));
    closeOnExecAbove2();
    const DriverResult r =
        RunZsyncWith({"zsync", "-q", server.URL("/" + image.name + "/app.zsync")}, dir.path(), {},
                     {kPrlimit, "--as=268435456", "--"});
    if (r.status == 127) GTEST_SKIP() << "the driver cannot be run under an address-space limit";
    EXPECT_EQ(r.status, 0) << image.name << ": " << r.err;
    EXPECT_TRUE(r.returned()) << image.name;
    EXPECT_TRUE(ReadFileOrDie(dir.Join("app")) == image.target) << image.name;
    EXPECT_EQ(NamesIn(dir.path()), (Names{"app", "app.zs-old"})) << image.name;
  }
}

// Under a descriptor limit the message names the shortage, whichever
// stage meets it, rather than blaming the server.
TEST_F(ShortageTest, DescriptorLimit) {
#ifdef DELTAMEND_ASAN
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (UBSan opens a pipe to "
                  "check an object's type), which the limit takes away";
#endif
  const std::string data = url("/app");
  const std::vector<Case> cases = {
      {"control file request",
       {"--nofile=5"},
       {"-q", url("/app.zsync")},
       false,
       3,
       "failed to fetch control file: HTTP request failed: Get \"" + url("/app.zsync") +
           "\": socket: Too many open files",
       Names{"app"}},
      {"target's lock",
       {"--nofile=5"},
       {"-q", "app.zsync"},
       true,
       3,
       "failed to parse control file: failed to lock app.zs-lock: open app.zs-lock: Too many "
       "open files\n",
       Names{"app", "app.zsync"}},
      {"range requests",
       {"--nofile=6"},
       {"-q", "app.zsync"},
       true,
       3,
       "most recent error was: Get \"" + data +
           "\": socket: Too many open files\nThe download is not complete. Incomplete transfer "
           "left in app.part.\n",
       Names{"app", "app.part", "app.zsync"}},
  };
  runCases(cases, {}, {}, 0);
}

}  // namespace
}  // namespace deltamend::testing
