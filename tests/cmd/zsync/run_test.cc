// End-to-end runs of the front end: the host driver loads libdeltamend.so,
// calls ZsyncMain, and the run talks to a real nginx on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zsync/main.h"
#include "internal/base/error.h"
#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/control_writer.h"
#include "tests/support/held_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string argLine(const Args& args) {
  std::string line = "debug: ZsyncMain arguments: [";
  for (size_t i = 0; i < args.size(); i++) line += (i ? ", \"" : "\"") + args[i] + "\"";
  return line + "]\n";
}

const char kNotice[] =
    "No relevent local data found - I will be downloading the whole file. If that's not what you "
    "want, CTRL-C out. You should specify the local file is the old version of the file to "
    "download with -i (you might have to decompress it with gzip -d first). Or perhaps you just "
    "have no data that helps download the file\n";

// Ranges requested from the server, "bytes=a-b", in log order.
std::vector<std::string> rangesOf(const std::vector<AccessLogEntry>& log) {
  std::vector<std::string> out;
  for (const AccessLogEntry& e : log) {
    auto it = e.headers.find("range");
    if (it != e.headers.end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

// A served target "app" (and its control file) and a private working folder.
class RunTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 300000;  // 147 blocks of 2048, the last one partial

  void SetUp() override {
    target_ = RandomBytes(kSize, 1);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
  }

  // Writes a control file for content under name, listing urls.
  void publish(const std::string& name, const std::string& content, ControlOptions opts) {
    WriteFileOrDie(site_.Join(name), MakeControlFile(content, opts));
  }
  void publish(const std::string& name, Args urls) {
    WriteFileOrDie(site_.Join(name), AppControlFile(target_, std::move(urls)));
  }

  // An old version: the target with a few stretches changed.
  std::string oldVersion() const {
    std::string old = target_;
    for (size_t at : {10000u, 150000u, 299000u}) old = WithBytesInverted(old, at, at + 500);
    return old;
  }

  DriverResult run(const Args& args) { return RunZsync(args, work_.path()); }
  std::string work(const std::string& name) const { return work_.Join(name); }

  TempDir site_;
  TempDir work_;
  std::string target_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(RunTest, UpdatesFromAnOldFile) {
  publish("app.zsync", {"app"});
  WriteFileOrDie(work("old"), oldVersion());
  const Args args = {"zsync", "-i", "old", server_->URL("/app.zsync")};
  const DriverResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.returned());
  EXPECT_EQ(r.hostOut, "host: calling 0\nhost: returned 0 0\n");
  EXPECT_EQ(r.hostErr, "host: exit handler\n");
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);

  // The changed stretches touch blocks 4-5, 73 and 145-146 (the last,
  // partial block): one range request per run of missing blocks.
  std::vector<std::string> ranges = rangesOf(server_->WaitAccessLog(4));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=149504-151551", "bytes=296960-299999",
                                              "bytes=8192-12287"}));
  EXPECT_EQ(server_->AccessLog().size(), 4u);
  const std::string local = std::to_string((147 - 5) * 2048);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.out, m,
                       std::regex(R"(([^\n]*\n)verifying download\.\.\.checksum matches OK\n)"
                                  R"(Download complete: app\nused (\d+) local, fetched (\d+)\n)")))
      << r.out;
  EXPECT_EQ(m[1], argLine(args));
  EXPECT_EQ(m[2], local);
  EXPECT_GE(std::stoll(m[3]), 4096 + 2048 + 3040);
  EXPECT_LE(std::stoll(m[3]), 5 * 2048);
  EXPECT_NE(r.err.find("reading seed file old:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Done reading old. 96.6% of target obtained.      \n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("downloading new blocks from app:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("100.0% of target obtained\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No relevent"), std::string::npos);
  EXPECT_FALSE(fs::exists(work("app.part")));
  EXPECT_FALSE(fs::exists(work("app.zs-old")));
}

TEST_F(RunTest, NoSeedDownloadsEverything) {
  publish("app.zsync", {"app"});
  const Args args = {"zsync", server_->URL("/app.zsync")};
  const DriverResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
  EXPECT_NE(r.out.find("used 0 local, fetched "), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.rfind(kNotice, 0) == 0) << "the notice comes first: " << r.err;
  EXPECT_NE(r.err.find(std::string(kNotice) + "downloading new blocks from app:\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(rangesOf(server_->WaitAccessLog(2)), (std::vector<std::string>{"bytes=0-299999"}));
}

TEST_F(RunTest, CompleteExistingTargetNeedsNoRangeRequest) {
  publish("app.zsync", {"app"});
  WriteFileOrDie(work("app"), target_);
  WriteFileOrDie(work("old"), oldVersion());
  struct stat before;
  ASSERT_EQ(::stat(work("app").c_str(), &before), 0);
  const Args args = {
      "zsync", "-i", "old", "-i", "missing-but-never-read", server_->URL("/app.zsync")};
  const DriverResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, argLine(args) + "verifying download...checksum matches OK\n" +
                       "Download complete: app\nused 301056 local, fetched 0\n");
  EXPECT_TRUE(r.err.starts_with("reading seed file app:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "                          \rDone reading app. 100.0% of target obtained.      \n"))
      << r.err;
  EXPECT_EQ(r.err.find("reading seed file old"), std::string::npos);
  EXPECT_EQ(server_->WaitAccessLog(1).size(), 1u);
  ::usleep(200000);
  EXPECT_EQ(server_->AccessLog().size(), 1u) << "only the control file was requested";
  // The old target is kept under ".zs-old": the same file, linked.
  struct stat backup;
  ASSERT_EQ(::stat(work("app.zs-old").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileOrDie(work("app.zs-old")), target_);
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
}

TEST_F(RunTest, FailedRunLeavesPartFileAndNextRunResumes) {
  // The first run's server has only the first half right: the blocks up to
  // the first bad one are kept, the run fails with status 3.
  std::string broken = target_;
  for (size_t i = 150000; i < broken.size(); i++) broken[i] = 0;
  WriteFileOrDie(site_.Join("data"), broken);
  publish("app.zsync", {"data"});
  const Args args = {"zsync", server_->URL("/app.zsync")};
  DriverResult r = run(args);
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(r.returned());
  EXPECT_EQ(r.hostErr, "") << "no exit handler of the host runs";
  EXPECT_TRUE(r.err.ends_with(
      "failed to complete download from data: downloaded target data does not match zsync "
      "file\n"
      "Not all of the required data could be downloaded, and the remaining data could not be "
      "retrieved from any of the download URLs. could not complete download; most recent error "
      "was: downloaded target data does not match zsync file\n"
      "The download is not complete. Incomplete transfer left in app.part.\n"))
      << r.err;
  ASSERT_TRUE(fs::exists(work("app.part")));
  EXPECT_FALSE(fs::exists(work("app")));
  const size_t logged = server_->WaitAccessLog(2).size();

  // Now the data is right; the next run starts from app.part.
  WriteFileOrDie(site_.Join("data"), target_);
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
  EXPECT_FALSE(fs::exists(work("app.part")));
  EXPECT_NE(r.err.find("reading seed file app.part:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Done reading app.part. 49.7% of target obtained.      \n"),
            std::string::npos)
      << r.err;
  const auto log = server_->WaitAccessLog(logged + 2);
  ASSERT_EQ(log.size(), logged + 2);
  EXPECT_EQ(log.back().headers.at("range"), "bytes=149504-299999");
}

TEST_F(RunTest, SavedControlFileCopyAndNotModified) {
  publish("app.zsync", {"app"});
  const std::string control = ReadFileOrDie(site_.Join("app.zsync"));
  const Args args = {"zsync", "-k", "saved.zsync", server_->URL("/app.zsync")};
  DriverResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileOrDie(work("saved.zsync")) == control) << "the copy holds the control file";
  EXPECT_EQ(r.err.find("not modified"), std::string::npos);

  // The second run asks with the copy's date and is told 304.
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("control file not modified - using local copy\n")) << r.err;
  const auto log = server_->WaitAccessLog(4);
  bool saw304 = false;
  for (const AccessLogEntry& e : log) saw304 |= e.uri == "/app.zsync" && e.status == 304;
  EXPECT_TRUE(saw304);
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
}

TEST_F(RunTest, OutputNames) {
  publish("app.zsync", {"app"});
  ::mkdir(work("sub").c_str(), 0755);
  struct Case {
    Args options;
    std::string result;  // the target's path, relative to the working folder
  };
  const Case cases[] = {
      {{}, "app"},
      {{"-o", "renamed.bin"}, "renamed.bin"},
      {{"-o", "sub/inner.bin"}, "sub/inner.bin"},
      {{"-o", "sub/"}, "sub/sub"},  // a folder's own name inside it
      {{"-o", "./sub//x/../y.bin"}, "sub/y.bin"},
  };
  for (const Case& c : cases) {
    Args args = {"zsync"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(server_->URL("/app.zsync"));
    const DriverResult r = run(args);
    ASSERT_EQ(r.status, 0) << c.result << ": " << r.err;
    EXPECT_EQ(ReadFileOrDie(work(c.result)), target_) << c.result;
    EXPECT_NE(r.out.find("Download complete: " + c.result + "\n"), std::string::npos) << r.out;
    // Nothing else is left behind: no working file, no .part.
    for (const auto& e : fs::recursive_directory_iterator(work_.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("rcksum-") || name.ends_with(".part")) << name;
    }
  }
}

TEST_F(RunTest, LocalControlFileWithBaseURL) {
  ::mkdir(site_.Join("dir").c_str(), 0755);
  WriteFileOrDie(site_.Join("dir/payload"), target_);
  WriteFileOrDie(work("app-local.zsync"), AppControlFile(target_, {"payload"}));

  // Without -u the relative URL cannot be resolved.
  DriverResult r = run({"zsync", "-k", "ignored.zsync", "app-local.zsync"});
  ASSERT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("failed to complete download from payload: URL 'payload' from the .zsync "
                       "file is relative, but no referer URL is known\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work("ignored.zsync"))) << "a local control file is not saved";

  r = run({"zsync", "-u", server_->URL("/dir/app.zsync"), "app-local.zsync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
  const auto log = server_->WaitAccessLog(1);
  ASSERT_EQ(log.size(), 1u) << "the control file was not fetched";
  EXPECT_EQ(log[0].uri, "/dir/payload");
}

TEST_F(RunTest, FailingURLsAreSkipped) {
  // Seven entries that fail and one that works: the run ends well whichever
  // is drawn first, and each failure is reported on its own line.
  publish("app.zsync", {"missing", "missing", "/missing", "nowhere/app", "missing", "missing",
                        "missing", "app"});
  bool sawFailureFirst = false;
  for (int attempt = 0; attempt < 6 && !sawFailureFirst; attempt++) {
    fs::remove(work("app"));
    const DriverResult r = run({"zsync", "-q", server_->URL("/app.zsync")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileOrDie(work("app")), target_);
    EXPECT_EQ(r.err, "") << "-q: no failure lines of single URLs";
    fs::remove(work("app"));
    fs::remove(work("app.zs-old"));
    const DriverResult loud = run({"zsync", server_->URL("/app.zsync")});
    ASSERT_EQ(loud.status, 0) << loud.err;
    std::smatch m;
    std::regex failure(R"(failed to complete download from (\S+): [^\n]*\n)");
    if (std::regex_search(loud.err, m, failure)) {
      sawFailureFirst = true;
      EXPECT_NE(loud.err.find("downloading new blocks from app:\n", m.position(0)),
                std::string::npos)
          << loud.err;
    }
  }
  EXPECT_TRUE(sawFailureFirst) << "a failing entry should have been drawn first at least once";
}

TEST_F(RunTest, CredentialsFromTheCommandLine) {
  NginxServer guarded(NginxOptions{.docRoot = site_.path(), .users = {{"ann", "s3:cr=t"}}});
  ASSERT_TRUE(guarded.ok()) << guarded.startError();
  publish("app.zsync", {"app"});  // relative: the data also lies behind /auth/
  const std::string url = guarded.URL("/auth/app.zsync");

  DriverResult r = run({"zsync", "-q", url});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "failed to fetch control file: failed to download .zsync: 401 Unauthorized");

  // Credentials for another host do not help; the later entry for a host wins.
  r = run({"zsync", "-q", "-A", "localhost=ann:s3:cr=t", "-A", "127.0.0.1=ann:wrong", "--A",
           "127.0.0.1=ann:s3:cr=t", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
  EXPECT_EQ(r.out.find("s3:cr=t"), std::string::npos) << "the password is never shown";
  EXPECT_NE(r.out.find("\"127.0.0.1=ann:***\""), std::string::npos) << r.out;
  for (const AccessLogEntry& e : guarded.WaitAccessLog(3)) {
    EXPECT_EQ(e.headers.at("user-agent"), "zsync/0.8.0");
  }
}

// -A credentials go with the requests to the scheme and port of the URL the
// user named (the control file's, or -u for a local one), never to another
// server that the control file lists. The logs of both servers show where
// they went.
TEST_F(RunTest, CredentialsGoOnlyWhereTheUserSentThem) {
  NginxServer guarded(NginxOptions{.docRoot = site_.path(), .users = {{"alice", "PW"}}});
  ASSERT_TRUE(guarded.ok()) << guarded.startError();
  NginxServer& other = *server_;  // no users: it serves whoever asks
  const std::string httpsControl =
      "https://127.0.0.1:" + std::to_string(guarded.httpsPort()) + "/auth/app.zsync";
  const std::string httpControl = guarded.URL("/auth/app.zsync");
  struct Case {
    std::string name;
    Args options;          // before the location
    std::string location;  // a URL, or the local control file
    std::string dataURL;   // the control file's one URL
    bool dataOnGuarded;    // where the range request goes
    bool wantDataCredentials;
  };
  const std::vector<Case> cases = {
      {"https control file, data over http on another server",
       {"--no-check-certificate"},
       httpsControl,
       other.URL("/app"),
       false,
       false},
      {"https control file, data over http on the same host",
       {"--no-check-certificate"},
       httpsControl,
       guarded.URL("/app"),
       true,
       false},
      {"http control file, data on another port", {}, httpControl, other.URL("/app"), false, false},
      {"http control file, data on its own port",
       {},
       httpControl,
       guarded.URL("/auth/app"),
       true,
       true},
      {"local control file, -u names the server, data on another port",
       {"-u", httpControl},
       "app-local.zsync",
       other.URL("/app"),
       false,
       false},
      {"local control file, -u names the server, data on it",
       {"-u", httpControl},
       "app-local.zsync",
       guarded.URL("/auth/app"),
       true,
       true},
      {"local control file without -u: the host decides",
       {},
       "app-local.zsync",
       other.URL("/app"),
       false,
       true},
  };
  for (const Case& c : cases) {
    for (const char* name : {"app", "app.zs-old", "app.part"}) fs::remove(work(name));
    const std::string control = AppControlFile(target_, {c.dataURL});
    WriteFileOrDie(site_.Join("app.zsync"), control);
    WriteFileOrDie(work("app-local.zsync"), control);
    const bool remote = c.location != "app-local.zsync";
    AccessLogCursor guardedLog(guarded), otherLog(other);

    Args args = {"zsync", "-q", "-A", "127.0.0.1=alice:PW"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.location);
    const DriverResult r = run(args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(ReadFileOrDie(work("app")), target_) << c.name;
    EXPECT_EQ((r.out + r.err).find("PW"), std::string::npos) << c.name << "\n" << r.out << r.err;

    // No seed: the whole file in one range request.
    const auto onGuarded = guardedLog.Next((remote ? 1 : 0) + (c.dataOnGuarded ? 1 : 0));
    const auto onOther = otherLog.Next(c.dataOnGuarded ? 0 : 1);
    ASSERT_EQ(onGuarded.size(), (remote ? 1u : 0u) + (c.dataOnGuarded ? 1u : 0u)) << c.name;
    ASSERT_EQ(onOther.size(), c.dataOnGuarded ? 0u : 1u) << c.name;
    if (remote) {
      EXPECT_EQ(onGuarded.front().uri, "/auth/app.zsync") << c.name;
      EXPECT_EQ(onGuarded.front().headers.count("authorization"), 1u) << c.name;
    }
    const AccessLogEntry& data = c.dataOnGuarded ? onGuarded.back() : onOther.back();
    EXPECT_EQ(data.headers.count("range"), 1u) << c.name;
    EXPECT_EQ(data.headers.count("authorization"), c.wantDataCredentials ? 1u : 0u) << c.name;
  }
}

// Passwords in the URL argument and in the control file's URL lines: the
// requests use them, the output shows them as "***" only.
TEST_F(RunTest, PasswordsInURLsAreNeverShown) {
  const auto withUser = [](const std::string& url, const std::string& user) {
    return "http://" + user + "@" + url.substr(std::string("http://").size());
  };
  const std::string shownMissing = withUser(server_->URL("/missing"), "bob:***");
  const std::string shownApp = withUser(server_->URL("/app"), "bob:***");
  const std::string shownRelative = withUser(server_->URL("/nothing"), "ann:***");

  // Two URLs that fail: one from the control file with a password, one
  // relative to a location with a password.
  publish("app.zsync", {"nothing", withUser(server_->URL("/missing"), "bob:CtlPW")});
  DriverResult r = run({"zsync", withUser(server_->URL("/app.zsync"), "ann:ArgPW")});
  EXPECT_EQ(r.status, 3);
  std::string all = r.out + r.err;
  EXPECT_EQ(all.find("ArgPW"), std::string::npos) << all;
  EXPECT_EQ(all.find("CtlPW"), std::string::npos) << all;
  EXPECT_TRUE(
      r.out.starts_with(argLine({"zsync", withUser(server_->URL("/app.zsync"), "ann:***")})))
      << r.out;
  for (const std::string& want : {
           "downloading new blocks from " + shownMissing + ":\n",
           "failed to complete download from " + shownMissing + ": expected partial content from " +
               shownMissing + ", got 404 Not Found\n",
           std::string("downloading new blocks from nothing:\n"),
           "failed to complete download from nothing: expected partial content from " +
               shownRelative + ", got 404 Not Found\n",
       }) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }

  // A working URL with a password is used, and shown masked.
  publish("app.zsync", {withUser(server_->URL("/app"), "bob:CtlPW")});
  r = run({"zsync", withUser(server_->URL("/app.zsync"), "ann:ArgPW")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
  all = r.out + r.err;
  EXPECT_EQ(all.find("ArgPW"), std::string::npos) << all;
  EXPECT_EQ(all.find("CtlPW"), std::string::npos) << all;
  EXPECT_NE(r.err.find("downloading new blocks from " + shownApp + ":\n"), std::string::npos)
      << r.err;
}

// A mistyped credential argument ends the run with the parser's message;
// neither it nor the argument line shows the password.
TEST_F(RunTest, MistypedCredentialsAreNeverShown) {
  publish("app.zsync", {"app"});
  const std::string url = server_->URL("/app.zsync");
  struct Case {
    Args args;
    std::string shown;  // the argument as the argument line shows it
    std::string message;
  };
  const Case cases[] = {
      {{"---A=127.0.0.1=u:PaSs"}, "---A=127.0.0.1=u:***", "bad flag syntax: ---A=127.0.0.1=u:***"},
      {{"-A127.0.0.1=u:PaSs"}, "-A127.0.0.1=u:***", "flag provided but not defined: -A127.0.0.1"},
      {{"--A127.0.0.1:u:PaSs"},
       "--A127.0.0.1:***",
       "flag provided but not defined: -A127.0.0.1:***"},
  };
  for (const Case& c : cases) {
    const DriverResult r = run({"zsync", c.args[0], url});
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, argLine({"zsync", c.shown, url})) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.message + "\nUsage of zsync:\n")) << r.err;
    EXPECT_EQ((r.out + r.err).find("PaSs"), std::string::npos) << r.out << r.err;
  }
}

TEST_F(RunTest, RemoteControlFileWithBaseURLSendsItAsReferer) {
  publish("app.zsync", {"app"});
  const std::string referer = "http://example.invalid/elsewhere/app.zsync";
  const DriverResult r = run({"zsync", "-q", "-u", referer, server_->URL("/app.zsync")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto log = server_->WaitAccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].uri, "/app.zsync");
  EXPECT_EQ(log[0].headers.at("referer"), referer);
  EXPECT_EQ(log[1].uri, "/app") << "relative URLs resolve against the location";

  // Without the user information and the fragment of the base URL.
  const DriverResult withUser =
      run({"zsync", "-q", "-u", "http://ann:RefPW@example.invalid/elsewhere/app.zsync#part",
           server_->URL("/app.zsync")});
  ASSERT_EQ(withUser.status, 0) << withUser.err;
  const auto more = server_->WaitAccessLog(3);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].uri, "/app.zsync");
  EXPECT_EQ(more[2].headers.at("referer"), referer);
  EXPECT_EQ(withUser.out.find("RefPW"), std::string::npos) << withUser.out;
}

TEST_F(RunTest, CertificateCheckCanBeTurnedOff) {
  publish("app.zsync", {"app"});
  const std::string url = server_->HTTPSURL("/app.zsync");
  // The test server's certificate is not among the system's roots.
  DriverResult r = run({"zsync", "-q", url});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("failed to fetch control file: HTTP request failed: ")) << r.err;
  EXPECT_FALSE(fs::exists(work("app")));

  r = run({"zsync", "-q", "--no-check-certificate", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(work("app")), target_);
}

TEST_F(RunTest, ModificationTimeFromControlFile) {
  ControlOptions opts;
  opts.filename = "app";
  opts.urls = {"app"};
  opts.mtime = FormatMTime(1234567890);
  publish("app.zsync", target_, opts);
  const DriverResult r = run({"zsync", "-q", server_->URL("/app.zsync")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(work("app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

TEST_F(RunTest, QuietAndVerbose) {
  publish("app.zsync", {"app"});
  WriteFileOrDie(work("old"), oldVersion());
  const Args args = {"zsync", "-q", "-v", "-i", "old", server_->URL("/app.zsync")};
  DriverResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex stats(
      R"(hash stats: bithash hit \d+, hash hit \d+, hash false positive \d+, weak hit \d+, )"
      R"(checksums calculated \d+, strong hit (\d+)\n)");
  std::smatch m;
  const std::string rest = r.out.substr(argLine(args).size());
  EXPECT_TRUE(r.out.starts_with(argLine(args))) << r.out;
  ASSERT_TRUE(std::regex_match(rest, m, stats)) << r.out;
  EXPECT_EQ(m[1], "142") << "one strong hit per block found in the seed";
  // Under -q only the clearing text of the seed is written to stderr.
  EXPECT_EQ(r.err, "                          \r");

  fs::remove(work("app"));
  r = run({"zsync", "-v", "-i", "old", server_->URL("/app.zsync")});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("hash stats: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.out.find("\nverifying download...checksum matches OK\n", at), std::string::npos)
      << "the statistics come before the verification: " << r.out;
}

TEST_F(RunTest, TwoCallsInOneProcessShareNoOptions) {
  publish("app.zsync", {"app"});
  WriteFileOrDie(work("old"), oldVersion());
  const DriverResult r = RunZsyncCalls({{"zsync", "-q", "-i", "old", "-o", "first.bin", "-k",
                                         "copy.zsync", server_->URL("/app.zsync")},
                                        {"zsync", server_->URL("/app.zsync")}},
                                       work_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.hostOut,
            "host: calling 0\nhost: returned 0 0\nhost: calling 1\nhost: returned 1 0\n");
  EXPECT_EQ(ReadFileOrDie(work("first.bin")), target_);
  EXPECT_EQ(ReadFileOrDie(work("app")), target_) << "no -o in the second call";
  // The second call is not quiet, reads no -i seed and finds no data.
  EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reading seed file old"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Download complete: app\nused 0 local, fetched "), std::string::npos);
  EXPECT_EQ(r.err.find("not modified"), std::string::npos) << "no -k in the second call";
}

// Failures of a run: status, standard error byte for byte, and what is left.
TEST_F(RunTest, FailureStatusesAndMessages) {
  publish("app.zsync", {"app"});
  publish("app-dead.zsync", {"missing"});
  ControlOptions wrongDigest;
  wrongDigest.filename = "app";
  wrongDigest.urls = {"app"};
  wrongDigest.wholeHash = WholeFileHash::kNone;
  wrongDigest.extraHeaders = {"SHA-1: " + std::string(40, '0')};
  publish("app-wrong.zsync", target_, wrongDigest);
  const std::string url = server_->URL("/app.zsync");
  const std::string longName(252, 'n');

  struct Case {
    std::string name;
    Args args;
    int status;
    std::string err;     // the whole of standard error; "*" skips the check
    std::string errEnd;  // the end of standard error
    std::function<void(const TempDir&)> setup = {};
  };
  const std::vector<Case> cases = {
      {"guard",
       {"zsync", "-k", "notes.txt", url},
       3,
       "refusing to overwrite notes.txt with zsync control file. Did you use -k on the wrong "
       "file?",
       ""},
      {"fetch",
       {"zsync", server_->URL("/missing")},
       3,
       "failed to fetch control file: failed to download .zsync: 404 Not Found",
       ""},
      {"not a URL",
       {"zsync", "nonexistent.zsync"},
       3,
       "failed to fetch control file: nonexistent.zsync is not a valid URL",
       ""},
      {"open",
       {"zsync", "sock"},
       3,
       "failed to fetch control file: failed to open .zsync: open sock: No such device or "
       "address",
       "",
       [](const TempDir& dir) {
         // A socket exists but cannot be opened.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = dir.Join("sock");
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      {"read",
       {"zsync", "folder"},
       3,
       "failed to parse control file: read folder: Is a directory\n",
       ""},
      {"parse", {"zsync", "junk.zsync"}, 3, "failed to parse control file: bad line: hello\n", ""},
      {"seed",
       {"zsync", "-i", "absent", url},
       1,
       "reading seed file absent:\ncould not open seed file absent: open absent: No such file or "
       "directory\n",
       ""},
      {"rename", {"zsync", "-q", "-o", longName, url}, 1, "*", ": File name too long\n"},
      {"download",
       {"zsync", "-q", server_->URL("/app-dead.zsync")},
       3,
       "Not all of the required data could be downloaded, and the remaining data could not be "
       "retrieved from any of the download URLs. could not complete download; most recent error "
       "was: "
       "*",
       "The download is not complete. Incomplete transfer left in app.part.\n"},
      {"backup",
       {"zsync", "-q", url},
       2,
       "                          \runable to back up old file app, rename app app.zs-old: Is a "
       "directory - unfinalized download left in app.part\n",
       "",
       [](const TempDir& dir) {
         WriteFileOrDie(dir.Join("app"), "old");
         ::mkdir(dir.Join("app.zs-old").c_str(), 0755);
         WriteFileOrDie(dir.Join("app.zs-old/keep"), "k");
       }},
      {"finalize",
       {"zsync", "-q", server_->URL("/app-wrong.zsync")},
       2,
       "*",
       "), download available in app.part\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFileOrDie(dir.Join("notes.txt"), "my notes\n");
    WriteFileOrDie(dir.Join("junk.zsync"), "hello\n");
    ::mkdir(dir.Join("folder").c_str(), 0755);
    if (c.setup) c.setup(dir);
    const DriverResult r = RunZsync(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_FALSE(r.returned()) << c.name;
    EXPECT_EQ(r.hostErr, "") << c.name;
    EXPECT_EQ(r.out, argLine(c.args)) << c.name;
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.name << ": " << r.err;
  }
}

TEST_F(RunTest, SecondRunOnOneTargetFailsAtOnceAndTouchesNothing) {
  // Run A updates app from an old version and is held inside its download;
  // run B, on the same target, comes while A holds it.
  HeldServer held(target_);
  WriteFileOrDie(work("app.zsync"), AppControlFile(target_, {held.URL()}));
  const std::string old = oldVersion();
  WriteFileOrDie(work("app"), old);
  const Args args = {"zsync", "-o", "app", "app.zsync"};
  DriverResult a;
  std::thread runA([&] { a = run(args); });
  const bool asked = held.WaitForRequest();
  if (!asked) held.Open();
  if (!asked) runA.join();
  ASSERT_TRUE(asked) << a.err;

  const auto before = FolderSnapshot(work_.path());
  EXPECT_EQ(before.count("app.part"), 1u);
  EXPECT_EQ(before.count("app.zs-lock"), 1u);
  const DriverResult b = run(args);
  EXPECT_EQ(b.status, 3);
  EXPECT_EQ(b.out, argLine(args));
  EXPECT_EQ(b.err, "cannot update app: another run is working on the same target\n");
  EXPECT_EQ(FolderSnapshot(work_.path()), before) << "B touched nothing";

  // A goes on as if B had never come, and puts its verified file in place.
  held.Open();
  runA.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("checksum matches OK\nDownload complete: app\n"), std::string::npos)
      << a.out;
  EXPECT_TRUE(ReadFileOrDie(work("app")) == target_);
  EXPECT_TRUE(ReadFileOrDie(work("app.zs-old")) == old);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(work_.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"app", "app.zs-old", "app.zsync"}));
}

TEST_F(RunTest, KilledRunReleasesItsTarget) {
  HeldServer held(target_);
  WriteFileOrDie(work("app.zsync"), AppControlFile(target_, {held.URL()}));
  WriteFileOrDie(work("app"), oldVersion());
  // The holder as a process of its own, so that it can be killed.
  Subprocess holder;
  ASSERT_TRUE(holder.Start(
      {ZSYNC_DRIVER, DELTAMEND_LIBRARY, "zsync", "-q", "-o", work("app"), work("app.zsync")},
      work("holder.log")));
  ASSERT_TRUE(held.WaitForRequest()) << ReadFileOrDie(work("holder.log"));
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  holder.Stop();
  fs::remove(work("holder.log"));
  // It left its .part file and its lock file, but no lock.
  ASSERT_TRUE(fs::exists(work("app.part")));
  ASSERT_TRUE(fs::exists(work("app.zs-lock")));

  held.Open();
  const DriverResult r = run({"zsync", "-o", "app", "app.zsync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Done reading app.part."), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFileOrDie(work("app")) == target_);
  EXPECT_FALSE(fs::exists(work("app.zs-lock")));
  EXPECT_FALSE(fs::exists(work("app.part")));
}

TEST_F(RunTest, FailedRunsLeaveNoWorkingFile) {
  publish("app.zsync", {"app"});
  publish("app-dead.zsync", {"missing"});
  const std::string url = server_->URL("/app.zsync");
  const std::string longName(252, 'n');
  struct Case {
    std::string name;
    Args args;
    int status;
    std::set<std::string> left;  // the folder afterwards
  };
  const std::vector<Case> cases = {
      {"missing seed", {"zsync", "-q", "-i", "absent", url}, 1, {}},
      {"target name too long for its .part name", {"zsync", "-q", "-o", longName, url}, 1, {}},
      {"download fails after the .part name",
       {"zsync", "-q", server_->URL("/app-dead.zsync")},
       3,
       {"app.part"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A retry fails the same way and adds nothing.
    for (int attempt = 0; attempt < 2; attempt++) {
      const DriverResult r = RunZsync(c.args, dir.path());
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
      EXPECT_EQ(names, c.left) << c.name << " #" << attempt;
    }
  }

  // A .part file from an earlier run survives a later run that fails before
  // its own working file gets that name.
  TempDir dir;
  const std::string partial = target_.substr(0, 100000);
  WriteFileOrDie(dir.Join("app.part"), partial);
  const DriverResult r = RunZsync({"zsync", "-q", "-i", "absent", url}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"app.part"});
  EXPECT_TRUE(ReadFileOrDie(dir.Join("app.part")) == partial);
}

// A run of the front end inside this process, with what it wrote.
struct InProcessRun {
  zsync::Outcome outcome;
  std::string out;
  std::string err;
};

InProcessRun runInProcess(const Args& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  InProcessRun r;
  r.outcome = zsync::main(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// The run as a function: it returns how it ended instead of ending the
// process, and by then a failed run has released its target and removed its
// working file, so that the next run in the same process can take it.
TEST_F(RunTest, InProcessRunsReturnTheirOutcome) {
  publish("app.zsync", {"app"});
  const std::string url = server_->URL("/app.zsync");
  const std::string absent = work("absent");
  const std::string seedError =
      "could not open seed file " + absent + ": open " + absent + ": No such file or directory\n";
  for (int attempt = 0; attempt < 2; attempt++) {
    const InProcessRun failed = runInProcess({"zsync", "-q", "-i", absent, "-o", work("app"), url});
    EXPECT_FALSE(failed.outcome.completed) << attempt;
    EXPECT_EQ(failed.outcome.status, 1) << attempt;
    EXPECT_EQ(failed.out, "") << attempt;
    EXPECT_EQ(failed.err, seedError) << attempt;
    EXPECT_EQ(NamesIn(work_.path()), std::set<std::string>{}) << attempt;
  }

  const InProcessRun done = runInProcess({"zsync", "-o", work("app"), url});
  EXPECT_TRUE(done.outcome.completed) << done.err;
  EXPECT_EQ(done.outcome.status, 0);
  EXPECT_EQ(done.out, "verifying download...checksum matches OK\nDownload complete: " +
                          work("app") + "\nused 0 local, fetched 300000\n");
  EXPECT_TRUE(ReadFileOrDie(work("app")) == target_);
  EXPECT_EQ(NamesIn(work_.path()), std::set<std::string>{"app"});

  // Endings that the process takes, with the statuses it ends with.
  struct Case {
    Args args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"zsync", "-V"}, 0, "zsync v0.8.0\n"},
      {{"zsync", "-h"}, 0, ""},
      {{"zsync", "-x"}, 2, ""},
      {{"zsync"}, 3, ""},
      {{"zsync", "-q", "-o", work("app"), server_->URL("/missing.zsync")}, 3, ""},
  };
  for (const Case& c : cases) {
    const InProcessRun r = runInProcess(c.args);
    EXPECT_FALSE(r.outcome.completed) << c.args.back();
    EXPECT_EQ(r.outcome.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

// The command line alone: no server is needed for these.
class CommandLineTest : public ::testing::Test {
 protected:
  DriverResult run(const Args& args) { return RunZsync(args, dir_.path()); }
  TempDir dir_;
};

std::string listing() {
  return "  -A value\n    \thostname=username:password\n  -V\tshow version\n"
         "  -i value\n    \tseed file to supply as local source data\n"
         "  -k string\n    \tsave a copy of the .zsync file to this path. If the download is "
         "interrupted, the download can be resumed using this local copy instead of "
         "redownloading.\n"
         "  -no-check-certificate\n    \tDisable verifying the SSL certificate of any target "
         "server. NOTE: this makes the file transfer vulnerable to man-in-the-middle attacks.\n"
         "  -o string\n    \toutput filename or directory. A filename is required if the remote "
         ".zsync file does not set a filename.\n"
         "  -q\tsuppress progress output\n"
         "  -u string\n    \tIf a local zsync file is supplied, this supplies the URL from which "
         "the .zsync file is or could be downloaded - this is used for resolving relative URLs "
         "in the .zsync file, as if the .zsync was downloaded from this URL.\n"
         "  -v\tverbose mode - reports some debugging stats\n";
}

TEST_F(CommandLineTest, StatusesAndMessages) {
  const std::string usage = "Usage of zsync:\n" + listing();
  const std::string usageError = "Usage: zsync [options] <path-or-url-to-.zsync>\n" + listing();
  struct Case {
    Args args;
    int status;
    std::string out;  // after the argument line
    std::string err;
  };
  const Case cases[] = {
      {{"zsync", "-V"}, 0, "zsync v0.8.0\n", ""},
      {{"zsync", "--V", "a", "b"}, 0, "zsync v0.8.0\n", ""},
      {{"zsync", "-q", "-V=true", "x"}, 0, "zsync v0.8.0\n", ""},
      {{"zsync", "-h"}, 0, "", usage},
      {{"zsync", "--help", "x"}, 0, "", usage},
      {{"zsync", "-help"}, 0, "", usage},
      {{"zsync", "--h"}, 0, "", usage},
      {{"zsync"}, 3, "", usageError},
      {{"zsync", "a", "b"}, 3, "", usageError},
      {{"zsync", "x", "-V"}, 3, "", usageError},
      {{"zsync", "-q", "false", "x"}, 3, "", usageError},
      {{"zsync", "-o", "x"}, 3, "", usageError},
      {{"zsync", "-x", "a"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"zsync", "---V"}, 2, "", "bad flag syntax: ---V\n" + usage},
      {{"zsync", "-q=maybe", "a"},
       2,
       "",
       "invalid boolean value \"maybe\" for -q: parse error\n" + usage},
      {{"zsync", "-k"}, 2, "", "flag needs an argument: -k\n" + usage},
      {{"zsync", "-A", "nouser", "a"},
       2,
       "",
       "invalid value \"nouser\" for flag -A: invalid auth syntax: nouser\n" + usage},
  };
  for (const Case& c : cases) {
    const DriverResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1 % c.args.size()];
    EXPECT_FALSE(r.returned()) << c.args.back();
    EXPECT_EQ(r.hostErr, "") << "exit handlers do not run";
    EXPECT_EQ(r.out, argLine(c.args) + c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST_F(CommandLineTest, DoubleDashAllowsALocationWithADash) {
  // "-app.zsync" after "--" is the location; it does not exist and is no URL.
  const DriverResult r = run({"zsync", "--", "-app.zsync"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "failed to fetch control file: -app.zsync is not a valid URL");
}

TEST_F(CommandLineTest, ArgumentLineAndProgramName) {
  const DriverResult r = run({"my updater", "-A", "host=user:pa$$word", "--A=other=me:x:y",
                              "@NULL@", "tab\there", "bad\xff", "-h"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "debug: ZsyncMain arguments: [\"my updater\", \"-A\", \"host=user:***\", "
            "\"--A=other=me:***\", \"\", \"tab\\there\", \"bad\\xff\", \"-h\"]\n");
  EXPECT_EQ(r.out.find("pa$$word"), std::string::npos);
  // The empty argument ends the options: the rest are positional.
  EXPECT_EQ(r.err, "Usage: zsync [options] <path-or-url-to-.zsync>\n" + listing());

  // A refused -A value: masked on both streams.
  const DriverResult refused = run({"zsync", "-A", "user:secret", "a"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "debug: ZsyncMain arguments: [\"zsync\", \"-A\", \"user:***\", \"a\"]\n");
  EXPECT_TRUE(refused.err.starts_with(
      "invalid value \"user:***\" for flag -A: invalid auth syntax: user:***\nUsage of zsync:\n"))
      << refused.err;

  const DriverResult named = run({"my updater", "-nope"});
  EXPECT_EQ(named.err, "flag provided but not defined: -nope\nUsage of my updater:\n" + listing());
}

TEST(LibraryTest, ExportsOnlyTheEntry) {
  const TempDir dir;
  const std::string out = dir.Join("nm");
  const std::string cmd = std::string("nm -D --defined-only ") + DELTAMEND_LIBRARY + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ZsyncMain"}));
}

}  // namespace
}  // namespace deltamend::testing
