/*
 * Tests for fetching a zsync control file by URL, with or without a saved local copy at a given
 * path. A suite-wide nginx serves a fixed control file whose modification time is pinned, so its
 * Last-Modified and the If-Modified-Since the fetch sends can be checked exactly. Each test reads
 * its requests from the server's access log through its own cursor, and the messages the fetch
 * prints through captured standard error. A copy written during a fetch reaches its path only when
 * the caller calls Keep, which the tests check both before and after that call. Answers nginx
 * cannot give, such as malformed dates, cut-off bodies and servers that stall, come from a
 * scripted server.
 */
#include "control_file_fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "control_file_parse.h"
#include "internal/httpclient/httpclient.h"
#include "tests/support/control_writer.h"
#include "tests/support/env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"

namespace deltamend {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptServer;
using testing::TempDir;

// 1994-11-06 08:49:37 UTC
constexpr time_t kRFCDate = 784111777;

// Appends the bytes of every read, including the final one that reports an error, so data
// delivered together with the end is not lost. Any error ends the loop, so a failing stream shows
// up as short content, not as a hang. Close must then succeed.
std::string ReadAllAndClose(ReadCloser& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    ReadResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err) break;
  }
  EXPECT_EQ(r.Close(), Error());
  return out;
}

// Gives the time with its nanoseconds, so tests can tell a rewritten file from one left alone. A
// failed stat is recorded as a test failure.
struct timespec MTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sorted, so comparisons with expected lists do not depend on the order the directory is listed
// in.
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets access and modification time to the same instant, down to the nanosecond. Flag 0 makes
// utimensat follow a symbolic link at the path.
void SetMTimeExact(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// setMTime takes an HTTP date and applies it as the modification time with zero nanoseconds, while
// the access time becomes the current time. A date it cannot read and a missing file each give an
// error with the date, or the path, in its message.
TEST(HTTPDateTest, SetMTime) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Join("f"), "x");
  time_t before = time(nullptr);
  EXPECT_EQ(setMTime(dir.Join("f"), "Sun, 06 Nov 1994 08:49:37 GMT"), Error());
  struct stat st;
  ASSERT_EQ(stat(dir.Join("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kRFCDate);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_GE(st.st_atim.tv_sec, before) << "access time is now";
  EXPECT_EQ(setMTime(dir.Join("f"), "soon").message(), "parsing time \"soon\": not an HTTP date");
  EXPECT_EQ(setMTime(dir.Join("gone"), "Sun, 06 Nov 1994 08:49:37 GMT").message(),
            "chtimes " + dir.Join("gone") + ": No such file or directory");
}

// One server and document root serve the whole suite. app.zsync's time is fixed to kRFCDate, so
// every Last-Modified it gets is "Sun, 06 Nov 1994 08:49:37 GMT". Each test gets its own client,
// folder and log cursor.
class ControlFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    testing::WriteFileOrDie(root_->Join("app.zsync"), kServed);
    SetMTimeExact(root_->Join("app.zsync"), kRFCDate, 0);
    srv_ = new testing::NginxServer({.docRoot = root_->path()});
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete root_;
  }
  // Any test fails with the server's start error rather than with confusing request failures.
  void SetUp() override { ASSERT_TRUE(srv_->ok()) << srv_->startError(); }

  // GetControlFile with standard error captured.
  FetchedControlFile Fetch(const std::string& url, const std::string& localPath,
                           const std::string& referer = "") {
    ::testing::internal::CaptureStderr();
    // Whatever the fetch prints, warnings or the "not modified" notice, ends up in stderr_ for the
    // test to compare.
    FetchedControlFile f = GetControlFile(client_, url, localPath, referer);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return f;
  }

  static constexpr const char* kServed = "zsync: 0.6.2\nFilename: app\n\nserved copy\n";
  static TempDir* root_;
  static testing::NginxServer* srv_;
  // Declared before client_, so members are built in this order and the proxy settings are already
  // in place when the client is constructed.
  testing::ScopedEnv noProxy_ = testing::NoProxyEnv();
  httpclient::Client client_;
  TempDir dir_;
  std::string stderr_;
  // Built after SetUpTestSuite has created srv_. Next(n) hands back the log entries for the
  // requests made since the last call.
  testing::AccessLogCursor log_{*srv_};
};

TempDir* ControlFetchTest::root_;
testing::NginxServer* ControlFetchTest::srv_;

// With no local path there is never an If-Modified-Since. The Referer is sent as given, and empty
// means none. A gzip answer reaches the caller decoded. The base stays the URL asked for even when
// it was reached through two redirects.
TEST_F(ControlFetchTest, WithoutSavedCopy) {
  struct Case {
    std::string name;
    std::string url;
    std::string referer;
  };
  const std::vector<Case> cases = {
      {"plain", srv_->URL("/app.zsync"), ""},
      {"referer sent", srv_->URL("/app.zsync"), "http://example/dir/"},
      {"gzip-encoded answer", srv_->URL("/gz/app.zsync"), ""},
      {"after redirects the base is the URL asked for", srv_->URL("/redirect/2/app.zsync"), ""},
  };
  for (const Case& c : cases) {
    FetchedControlFile f = Fetch(c.url, "", c.referer);
    ASSERT_FALSE(f.err) << c.name << ": " << f.err.message();
    EXPECT_EQ(f.base, c.url) << c.name;
    EXPECT_EQ(ReadAllAndClose(*f.stream), kServed) << c.name;
    EXPECT_EQ(stderr_, "") << c.name;
    auto log = log_.Next(1);
    ASSERT_GE(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].headers.count("if-modified-since"), 0u) << c.name;
    EXPECT_EQ(log[0].headers["referer"], c.referer) << c.name;
    // Checked on the last entry taken from the log, which may be a later request than the first
    // when redirects were followed.
    EXPECT_EQ(log.back().headers["accept-encoding"], "gzip") << c.name;
  }
}

TEST_F(ControlFetchTest, SavedCopyIsCreatedThenUsedWhenNotModified) {
  const std::string copy = dir_.Join("saved.zsync");
  // No copy yet: no If-Modified-Since; the answer is saved with the
  // server's Last-Modified and returned open at its start. It takes the
  // copy's path when the caller keeps it, after reading it.
  FetchedControlFile f = Fetch(srv_->URL("/app.zsync"), copy);
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.base, srv_->URL("/app.zsync"));
  EXPECT_EQ(ReadAllAndClose(*f.stream), kServed);
  // The answer has been written and read back, but no file is at the copy's path or beside it
  // until Keep.
  EXPECT_TRUE(namesIn(dir_).empty()) << "nothing on disk before it is kept";
  ASSERT_EQ(f.copy.Keep().message(), "");
  // After Keep the copy is no longer pending.
  EXPECT_FALSE(f.copy.pending());
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"saved.zsync"});
  EXPECT_EQ(testing::ReadFileOrDie(copy), kServed);
  // The copy takes the server's Last-Modified, which is what a later If-Modified-Since is built
  // from.
  EXPECT_EQ(MTime(copy).tv_sec, kRFCDate);
  EXPECT_EQ(log_.Next(1)[0].headers.count("if-modified-since"), 0u);

  // The copy (changed locally, with a fraction of a second in its time)
  // makes the request conditional; nginx answers 304 and the copy is used
  // untouched.
  testing::WriteFileOrDie(copy, "zsync: local copy\n");
  // Half a second past the served time. The request still carries the whole-second date, and the
  // server treats it as not modified.
  SetMTimeExact(copy, kRFCDate, 500000000);
  // The same 304 path over plain HTTP and over TLS. The CA is put into the environment before each
  // new client is built.
  for (const std::string& url : {srv_->URL("/app.zsync"), srv_->HTTPSURL("/app.zsync")}) {
    testing::ScopedEnv trust({{"SSL_CERT_FILE", srv_->caFile()}});
    httpclient::Client client;
    ::testing::internal::CaptureStderr();
    FetchedControlFile g = GetControlFile(client, url, copy, "");
    stderr_ = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(g.err) << url << ": " << g.err.message();
    EXPECT_EQ(stderr_, "control file not modified - using local copy\n");
    EXPECT_EQ(g.base, url);
    EXPECT_EQ(ReadAllAndClose(*g.stream), "zsync: local copy\n");
    auto log = log_.Next(1);
    EXPECT_EQ(log[0].headers["if-modified-since"], "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(log[0].status, 304);
    // The nanoseconds surviving show the 304 answer did not rewrite the copy.
    EXPECT_EQ(MTime(copy).tv_nsec, 500000000) << "the copy is not written";
  }

  // An older copy gets the new file, with the old one's permissions, once
  // it is kept; until then it stays as it was.
  SetMTimeExact(copy, kRFCDate - 3600, 0);
  ASSERT_EQ(chmod(copy.c_str(), 0604), 0);
  FetchedControlFile h = Fetch(srv_->URL("/app.zsync"), copy);
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_EQ(ReadAllAndClose(*h.stream), kServed);
  // Before Keep, both the content and the time of the old copy are untouched.
  EXPECT_EQ(testing::ReadFileOrDie(copy), "zsync: local copy\n");
  EXPECT_EQ(MTime(copy).tv_sec, kRFCDate - 3600);
  ASSERT_EQ(h.copy.Keep().message(), "");
  EXPECT_EQ(testing::ReadFileOrDie(copy), kServed);
  EXPECT_EQ(MTime(copy).tv_sec, kRFCDate);
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // The replacement keeps the permissions of the file it replaced rather than taking default ones.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // No leftover file from writing the replacement.
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"saved.zsync"});

  // A copy that is not kept leaves the old one, and nothing else.
  SetMTimeExact(copy, kRFCDate - 3600, 0);
  {
    // Going out of scope while still pending drops the new copy, leaving the old file and no extra
    // file.
    FetchedControlFile dropped = Fetch(srv_->URL("/app.zsync"), copy);
    ASSERT_FALSE(dropped.err) << dropped.err.message();
    EXPECT_TRUE(dropped.copy.pending());
  }
  EXPECT_EQ(MTime(copy).tv_sec, kRFCDate - 3600);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"saved.zsync"});
}

// Every failure leaves an empty base and no stream, and never changes an existing copy. URLs that
// cannot be parsed are refused before any request, so the log gains nothing. A refused connection
// is compared only up to the operating system's message.
TEST_F(ControlFetchTest, Failures) {
  const std::string copy = dir_.Join("saved.zsync");
  testing::ClosedPort refusing;
  const int closed = refusing.port();
  struct Case {
    std::string name;
    std::string url;
    bool existingCopy;
    std::string wantErr;
    std::string wantBase;
    size_t wantRequests;
  };
  const std::vector<Case> cases = {
      {"no scheme", "app.zsync", false, "app.zsync is not a valid URL", "", 0},
      {"does not parse", "http://a b/x", false, "http://a b/x is not a valid URL", "", 0},
      {"404 leaves the copy", srv_->URL("/nothere.zsync"), true,
       "failed to download .zsync: 404 Not Found", "", 1},
      {"cannot connect", "http://127.0.0.1:" + std::to_string(closed) + "/a.zsync", true,
       "HTTP request failed: Get \"http://127.0.0.1:" + std::to_string(closed) + "/a.zsync\": ", "",
       0},
  };
  for (const Case& c : cases) {
    std::remove(copy.c_str());
    if (c.existingCopy) testing::WriteFileOrDie(copy, "old copy");
    FetchedControlFile f = Fetch(c.url, copy);
    // Only the expected prefix is compared, since some messages end in text from the system.
    EXPECT_EQ(f.err.message().substr(0, c.wantErr.size()), c.wantErr) << c.name;
    EXPECT_EQ(f.stream, nullptr) << c.name;
    EXPECT_EQ(f.base, c.wantBase) << c.name;
    if (c.existingCopy) {
      EXPECT_EQ(testing::ReadFileOrDie(copy), "old copy") << c.name;
    }
    // wantRequests is the number of entries the log should show: none for a URL refused early or a
    // connection that never opened.
    EXPECT_EQ(log_.Next(c.wantRequests).size(), c.wantRequests) << c.name;
  }
}

TEST_F(ControlFetchTest, CopyPathThatCannotBeLookedUp) {
  // A path below a plain file: the lookup fails with something other than
  // "does not exist", so a warning is printed and the fetch goes on; then
  // the copy cannot be created.
  testing::WriteFileOrDie(dir_.Join("plain"), "x");
  const std::string copy = dir_.Join("plain/saved.zsync");
  FetchedControlFile f = Fetch(srv_->URL("/app.zsync"), copy);
  EXPECT_EQ(stderr_, "failed to get mtime for existing .zsync control file: stat " + copy +
                         ": Not a directory");
  EXPECT_EQ(f.err.message(),
            "zsync local file creation failed: open " + copy + ": Not a directory");
  EXPECT_EQ(log_.Next(1)[0].headers.count("if-modified-since"), 0u);
}

// Where the kept copy lands: over the file at the path, or over the file a
// symbolic link there leads to (the link stays), also where the file system
// refuses unnamed files. Dropped, it leaves no file of its own.
TEST_F(ControlFetchTest, CopyReplacesTheFileAtThePath) {
  // refuseUnnamed makes WorkFile act as on a file system without unnamed files, so the copy is
  // built as a named file beside its target.
  struct Case {
    std::string name;
    bool link;  // saved.zsync is a link to elsewhere/real.zsync
    bool refuseUnnamed;
  } cases[] = {
      {"plain file", false, false},
      {"plain file, named copy", false, true},
      {"link", true, false},
      {"link, named copy", true, true},
  };
  for (const Case& c : cases) {
    for (bool keep : {true, false}) {
      const std::string where = c.name + (keep ? ", kept" : ", dropped");
      TempDir dir;
      std::filesystem::create_directory(dir.Join("elsewhere"));
      const std::string path = dir.Join("saved.zsync");
      const std::string file = c.link ? dir.Join("elsewhere/real.zsync") : path;
      testing::WriteFileOrDie(file, "zsync: old\n");
      SetMTimeExact(file, kRFCDate - 3600, 0);
      // A relative link target, resolved against dir, so the real file is
      // dir/elsewhere/real.zsync.
      if (c.link) std::filesystem::create_symlink("elsewhere/real.zsync", path);
      // Turned back off right after the fetch, because the copy's file is made during the fetch.
      // Keep still works on the file already made.
      WorkFile::RefuseUnnamedForTesting(c.refuseUnnamed);
      FetchedControlFile f = Fetch(srv_->URL("/app.zsync"), path);
      WorkFile::RefuseUnnamedForTesting(false);
      ASSERT_FALSE(f.err) << where << ": " << f.err.message();
      EXPECT_EQ(ReadAllAndClose(*f.stream), kServed) << where;
      if (keep) {
        ASSERT_EQ(f.copy.Keep().message(), "") << where;
      } else {
        // Assigning an empty copy drops the pending one without keeping it.
        f.copy = ControlFileCopy();
      }
      EXPECT_EQ(testing::ReadFileOrDie(file), keep ? kServed : "zsync: old\n") << where;
      EXPECT_EQ(MTime(file).tv_sec, keep ? kRFCDate : kRFCDate - 3600) << where;
      EXPECT_EQ(std::filesystem::is_symlink(path), c.link) << where;
      // Only the two expected names, so no work file is left beside the path. With a link, the
      // link survives and only its target changes.
      EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"elsewhere", "saved.zsync"})) << where;
      std::vector<std::string> inElsewhere;
      for (const auto& e : std::filesystem::directory_iterator(dir.Join("elsewhere"))) {
        inElsewhere.push_back(e.path().filename());
      }
      EXPECT_EQ(inElsewhere,
                c.link ? std::vector<std::string>{"real.zsync"} : std::vector<std::string>{})
          << where;
    }
  }

  // A name as long as the file system allows: the copy's own name beside
  // it is cut short to fit.
  const std::string longName = dir_.Join(std::string(249, 'k') + ".zsync");
  for (bool refuseUnnamed : {false, true}) {
    WorkFile::RefuseUnnamedForTesting(refuseUnnamed);
    FetchedControlFile f = Fetch(srv_->URL("/app.zsync"), longName);
    WorkFile::RefuseUnnamedForTesting(false);
    ASSERT_FALSE(f.err) << refuseUnnamed << ": " << f.err.message();
    EXPECT_EQ(f.copy.Keep().message(), "") << refuseUnnamed;
    EXPECT_EQ(testing::ReadFileOrDie(longName), kServed) << refuseUnnamed;
    // Removed so the second round starts with no file at the path.
    std::remove(longName.c_str());
  }

  // A path that no copy could be written into is refused before anything
  // is written, as it was when copies were written in place.
  std::filesystem::create_directory(dir_.Join("folder.zsync"));
  // A directory at the path is reported with the open error, and nothing is created beside it.
  FetchedControlFile f = Fetch(srv_->URL("/app.zsync"), dir_.Join("folder.zsync"));
  EXPECT_EQ(f.err.message(), "zsync local file creation failed: open " + dir_.Join("folder.zsync") +
                                 ": Is a directory");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"folder.zsync"});
}

off_t FileSize(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

TEST_F(ControlFetchTest, SavedCopyStopsWhereTheParserStops) {
  // A sound control file: two blocks of 2048.
  testing::ControlOptions opts;
  opts.urls = {"app"};
  // Four thousand bytes gives two blocks of 2048, with the second one partial.
  const std::string control = testing::MakeControlFile(std::string(4000, 'x'), opts);
  std::string urlLines = "zsync: 0.6.2\n";
  // A hundred thousand URL lines, well past the parser's limit of 1000.
  for (int i = 0; i < 100000; ++i) urlLines += "URL: http://127.0.0.1/" + std::to_string(i) + "\n";

  // Large enough to stand for a body without end, small enough that a copy
  // without bound would not fill the disk.
  const off_t kHuge = off_t{256} << 20;
  // Sparse: the zero bytes take no disk on the server's side.
  testing::WriteSparseFile(root_->Join("endless-line.zsync"), "zsync: 0.6.2\nURL: ", kHuge);
  // A sound control file followed by zeros up to 256 MiB, which stands for a body that never ends
  // after a valid file.
  testing::WriteSparseFile(root_->Join("trailing.zsync"), control, kHuge);
  testing::WriteFileOrDie(root_->Join("url-lines.zsync"), urlLines);
  testing::WriteFileOrDie(root_->Join("small-tail.zsync"), control + "tail");

  struct Case {
    std::string name;
    std::string path;
    std::string wantParse;  // the parser's error on the copy; empty: none
    off_t wantSize;         // the copy's size; -1: at most kBound
  };
  // What the parser reads before it refuses, plus the 1 MiB a copy may
  // hold behind it.
  const off_t kBound = 2 << 20;
  const std::vector<Case> cases = {
      {"line without end", "/endless-line.zsync", "header line longer than 65536 bytes", -1},
      {"too many URL lines", "/url-lines.zsync", "more than 1000 URL lines", -1},
      {"sound control file, then no end", "/trailing.zsync", "",
       static_cast<off_t>(control.size()) + (1 << 20)},
      {"sound control file with a small tail: copied whole", "/small-tail.zsync", "",
       static_cast<off_t>(control.size()) + 4},
  };
  const std::string copy = dir_.Join("saved.zsync");
  for (const Case& c : cases) {
    std::remove(copy.c_str());
    FetchedControlFile f = Fetch(srv_->URL(c.path), copy);
    ASSERT_FALSE(f.err) << c.name << ": " << f.err.message();
    ASSERT_EQ(f.copy.Keep().message(), "") << c.name;
    if (c.wantSize < 0) {
      EXPECT_LE(FileSize(copy), kBound) << c.name;
    } else {
      EXPECT_EQ(FileSize(copy), c.wantSize) << c.name;
    }
    ControlFile parsed;
    // The stream is still readable after Keep. Parsing it gives the same error, or success, as on
    // the copy.
    EXPECT_EQ(parseControlFile(*f.stream, parsed).message(), c.wantParse) << c.name;
    EXPECT_EQ(f.stream->Close(), Error()) << c.name;
  }
  // Only the last case's copy is left, and it kept its four-byte tail in full.
  EXPECT_EQ(testing::ReadFileOrDie(copy), control + "tail");
}

// Answers nginx would not give. Each body names its path, so each case can check that it got its
// own answer.
TEST(ControlFetchScriptedTest, OddAnswers) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  ScriptServer srv([](const ScriptedRequest& r) {
    ScriptedReply a;
    a.body = "zsync: 0.6.2\n\nbody of " + r.target;
    if (r.target == "/nodate") {
    } else if (r.target == "/baddate") {
      a.headers = {{"Last-Modified", "last tuesday"}};
    } else if (r.target == "/oldform") {
      a.headers = {{"Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"}};
    } else if (r.target == "/broken") {
      // The body is shorter than the declared 1000 bytes and the connection closes, so the body
      // ends early.
      a.contentLength = 1000;
      a.close = true;
    } else if (r.target == "/notmodified") {
      // A 304 to a request that had no copy to compare with.
      a.status = 304;
      a.body.clear();
    }
    return a;
  });
  httpclient::Client client;
  TempDir dir;
  const std::string copy = dir.Join("saved.zsync");
  struct Case {
    std::string name;
    std::string path;
    std::string localPath;
    std::string wantErr;
    std::string wantStderr;
    time_t wantMTime;  // 0: about now; -1: no copy afterwards
  };
  const std::string warn =
      "warning: failed to set mtime of control file (parsing time \"last tuesday\": not an HTTP "
      "date); this may lead to incorrect caching of the zsync control file\n";
  const std::vector<Case> cases = {
      {"no Last-Modified", "/nodate", copy, "", "", 0},
      {"unreadable Last-Modified", "/baddate", copy, "", warn, 0},
      {"RFC 850 Last-Modified", "/oldform", copy, "", "", kRFCDate},
      {"body breaks off: copy removed", "/broken", copy, "write error: unexpected EOF", "", -1},
      {"304 without a copy path", "/notmodified", "", "failed to download .zsync: 304 Not Modified",
       "", -1},
  };
  for (const Case& c : cases) {
    std::remove(copy.c_str());
    // Every case starts with an older copy at the path, except when no path is given, where the
    // folder is left empty.
    testing::WriteFileOrDie(copy, "earlier copy");
    if (c.localPath.empty()) std::remove(copy.c_str());
    time_t before = time(nullptr);
    ::testing::internal::CaptureStderr();
    FetchedControlFile f = GetControlFile(client, srv.URL(c.path), c.localPath, "");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(err, c.wantStderr) << c.name;
    if (c.wantMTime < 0) {
      EXPECT_EQ(f.stream, nullptr) << c.name;
      EXPECT_FALSE(f.copy.pending()) << c.name;
      // A failed download leaves the folder empty, so for /broken even the earlier copy is gone.
      EXPECT_TRUE(namesIn(dir).empty()) << c.name;
      continue;
    }
    ASSERT_NE(f.stream, nullptr) << c.name;
    EXPECT_EQ(ReadAllAndClose(*f.stream), "zsync: 0.6.2\n\nbody of " + c.path) << c.name;
    // Until Keep, the earlier copy is what is on disk.
    EXPECT_EQ(testing::ReadFileOrDie(copy), "earlier copy") << c.name;
    ASSERT_EQ(f.copy.Keep().message(), "") << c.name;
    EXPECT_EQ(testing::ReadFileOrDie(copy), "zsync: 0.6.2\n\nbody of " + c.path) << c.name;
    if (c.wantMTime == 0) {
      // Without a usable Last-Modified the copy keeps the time it was written, which is no earlier
      // than the start of the case.
      EXPECT_GE(MTime(copy).tv_sec, before) << c.name;
    } else {
      EXPECT_EQ(MTime(copy).tv_sec, c.wantMTime) << c.name;
    }
  }
}

// A control-file server that never answers, or drips, ends the fetch with a
// time-out; a saved copy stays as it was, a half-written one goes.
TEST(ControlFetchScriptedTest, DeadServerEndsTheFetch) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  ScriptServer srv([](const ScriptedRequest& r) {
    ScriptedReply a;
    if (r.target == "/silent.zsync") {
      a.noAnswer = true;
    } else {
      a.body = "zsync: 0.6.2\n\n" + std::string(1000, 'x');
      a.dripMillis = 1000;
    }
    return a;
  });
  // A port that takes no more connections, so connecting stays pending until the connect time-out.
  testing::FullBacklogPort full;
  httpclient::Options o;
  o.connectTimeoutMillis = 500;
  // One second below the stall rate in the message ends a transfer that has stalled.
  o.stallTimeoutSeconds = 1;
  httpclient::Client client(o);
  TempDir dir;
  const std::string copy = dir.Join("saved.zsync");
  const std::string stall = "stall time-out: less than 100 bytes/s received for 1 s";
  struct Case {
    std::string name;
    std::string url;
    bool existingCopy;
    std::string wantErr;
    bool wantCopyLeft;
  };
  const std::vector<Case> cases = {
      {"never answers", srv.URL("/silent.zsync"), true,
       "HTTP request failed: Get \"" + srv.URL("/silent.zsync") + "\": " + stall, true},
      {"never accepted", full.URL("/a.zsync"), false,
       "HTTP request failed: Get \"" + full.URL("/a.zsync") +
           "\": connect time-out: no connection within 500 ms",
       false},
      {"drips into the copy", srv.URL("/drip.zsync"), false, "write error: " + stall, false},
  };
  for (const Case& c : cases) {
    std::remove(copy.c_str());
    if (c.existingCopy) testing::WriteFileOrDie(copy, "old copy");
    ::testing::internal::CaptureStderr();
    FetchedControlFile f = GetControlFile(client, c.url, copy, "");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(f.stream, nullptr) << c.name;
    EXPECT_EQ(access(copy.c_str(), F_OK) == 0, c.wantCopyLeft) << c.name;
    if (c.wantCopyLeft) {
      EXPECT_EQ(testing::ReadFileOrDie(copy), "old copy") << c.name;
    }
  }
  // Without a copy the body is handed on as it comes; the stall ends its reading.
  FetchedControlFile f = GetControlFile(client, srv.URL("/drip.zsync"), "", "");
  ASSERT_FALSE(f.err) << f.err.message();
  std::vector<uint8_t> buf(4096);
  ReadResult r;
  // Reads until an error, which has to be the stall and not the end of the body.
  while (!(r = f.stream->Read(buf)).err) {
  }
  EXPECT_EQ(r.err.message(), stall);
  f.stream->Close();
}

}  // namespace
}  // namespace deltamend
