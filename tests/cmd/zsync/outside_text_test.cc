// Text from outside on the terminal: names from a control file, a server's
// status line and headers, and the caller's paths reach standard output and
// standard error with their control characters escaped, while the run's own
// texts stay as they are. Runs go through the library's entry in a child
// process, against a real server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/quote.h"
#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/control_writer.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Retitles the terminal, then clears it.
const char kHostile[] = "\x1b]0;PWNED\a\x1b[2J";
const char kHostileShown[] = "\\x1b]0;PWNED\\x07\\x1b[2J";

// The control characters of text other than those of the run's own
// messages (line breaks, carriage returns, the usage listing's tabs), shown
// escaped; empty when there are none. The hostile texts here hold none of
// those three.
std::string strayControls(const std::string& text) {
  std::string found;
  for (const char c : text) {
    if (IsControlASCII(c) && c != '\n' && c != '\r' && c != '\t') {
      found += EscapeControls(std::string(1, c));
    }
  }
  return found;
}

// A served target "app" and its control file, behind nginx.
class OutsideTextTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 100000;

  void SetUp() override {
    target_ = RandomBytes(kSize, 7);
    server_ = ServeApp(site_, target_);
    ASSERT_TRUE(server_->ok()) << server_->startError();
    WriteFileOrDie(site_.Join("app.zsync"), AppControlFile(target_, {"app"}));
  }

  TempDir site_;
  std::string target_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(OutsideTextTest, ControlFileNameWithControlCharactersIsRefused) {
  // More names in the transfer's own naming table.
  const std::string filenames[] = {std::string("app") + kHostile + ".bin", "app\r"};
  for (const std::string& filename : filenames) {
    TempDir dir;
    ControlOptions opts;
    opts.filename = filename;
    opts.urls = {server_->URL("/app")};
    WriteFileOrDie(dir.Join("app.zsync"), MakeControlFile(target_, opts));
    const DriverResult r = RunZsync({"zsync", "app.zsync"}, dir.path());
    EXPECT_EQ(r.status, 3) << Quote(filename) << ": " << r.err;
    EXPECT_EQ(r.out, "debug: ZsyncMain arguments: [\"zsync\", \"app.zsync\"]\n") << Quote(filename);
    EXPECT_EQ(r.err,
              "failed to parse control file: filename from zsync control file was rejected\n")
        << Quote(filename);
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"app.zsync"})
        << Quote(filename) << ": no file of that name, no working file";
  }

  // A name the caller gives with -o replaces the control file's, which is
  // then not used at all.
  TempDir dir;
  ControlOptions opts;
  opts.filename = filenames[0];
  opts.urls = {server_->URL("/app")};
  WriteFileOrDie(dir.Join("app.zsync"), MakeControlFile(target_, opts));
  const DriverResult r = RunZsync({"zsync", "-q", "-o", "mine", "app.zsync"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileOrDie(dir.Join("mine")) == target_);
  EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"app.zsync", "mine"}));
}

TEST_F(OutsideTextTest, CallersPathsAreEscaped) {
  // A seed and an output name that hold control characters: the run uses
  // them as given and shows them escaped.
  TempDir dir;
  const std::string old = WithBytesInverted(target_, 5000, 5001);
  const std::string seed = std::string("old") + kHostile;
  const std::string output = std::string("new") + kHostile;
  WriteFileOrDie(dir.Join(seed), old);
  const std::string url = server_->URL("/app.zsync");
  const DriverResult r = RunZsync({"zsync", "-i", seed, "-o", output, url}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileOrDie(dir.Join(output)) == target_);
  EXPECT_EQ(r.out,
            "debug: ZsyncMain arguments: [\"zsync\", \"-i\", "
            "\"old\\x1b]0;PWNED\\a\\x1b[2J\", \"-o\", \"new\\x1b]0;PWNED\\a\\x1b[2J\", \"" +
                url +
                "\"]\nverifying download...checksum matches OK\n"
                "Download complete: new\\x1b]0;PWNED\\x07\\x1b[2J\n"
                "used 98304 local, fetched 2048\n");
  EXPECT_TRUE(r.err.starts_with(std::string("reading seed file old") + kHostileShown + ":\n"))
      << Quote(r.err);
  EXPECT_NE(r.err.find(std::string("\rDone reading old") + kHostileShown +
                       ". 98.0% of target obtained.      \n"),
            std::string::npos)
      << Quote(r.err);
  EXPECT_EQ(strayControls(r.out + r.err), "");

  // Paths in failure messages, from the front end and from below it.
  struct Case {
    std::string name;
    Args args;
    int status;
    std::string err;  // "*" at the end: the rest is not checked
  };
  const std::string hostile = kHostile;
  const std::string shown = kHostileShown;
  const Case cases[] = {
      {"-k guard",
       {"zsync", "-k", "notes" + hostile, url},
       3,
       "refusing to overwrite notes" + shown +
           " with zsync control file. Did you use -k on the wrong file?"},
      {"-k copy",
       {"zsync", "-k", "notes" + hostile + "/saved.zsync", url},
       3,
       "failed to get mtime for existing .zsync control file: stat notes" + shown +
           "/saved.zsync: Not a directoryfailed to fetch control file: zsync local file creation "
           "failed: open notes" +
           shown + "/saved.zsync: Not a directory"},
      {"missing seed",
       {"zsync", "-i", "absent" + hostile, url},
       1,
       "reading seed file absent" + shown + ":\ncould not open seed file absent" + shown +
           ": open absent" + shown + ": No such file or directory\n"},
      {"location",
       {"zsync", "gone" + hostile + ".zsync"},
       3,
       "failed to fetch control file: gone" + shown + ".zsync is not a valid URL"},
      {"option and program name",
       {"up" + hostile, "-x" + hostile, "a"},
       2,
       "flag provided but not defined: -x" + shown + "\nUsage of up" + shown + ":\n  -A value\n*"},
  };
  for (const Case& c : cases) {
    TempDir caseDir;
    WriteFileOrDie(caseDir.Join("notes" + hostile), "my notes\n");
    const DriverResult f = RunZsync(c.args, caseDir.path());
    EXPECT_EQ(f.status, c.status) << c.name << ": " << Quote(f.err);
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(f.err.starts_with(c.err.substr(0, c.err.size() - 1)))
          << c.name << ": " << Quote(f.err);
    } else {
      EXPECT_EQ(f.err, c.err) << c.name << ": " << Quote(f.err);
    }
    EXPECT_EQ(strayControls(f.out + f.err), "") << c.name;
  }
}

TEST(ServerTextTest, StatusLinesHeadersAndURLsAreEscaped) {
  // One control file, listing a URL that answers with a hostile reason
  // phrase and one that holds control characters itself.
  const std::string control =
      AppControlFile(RandomBytes(5000, 3), {"app", std::string("other") + kHostile});
  ScriptServer srv([&](const ScriptedRequest& req) {
    ScriptedReply a;
    if (req.target == "/app.zsync") {
      a.body = control;
    } else if (req.target == "/app-dated.zsync") {
      a.body = control;
      a.headers = {{"Last-Modified", kHostile}};
    } else if (req.target == "/app-moved.zsync") {
      a.status = 302;
      a.headers = {{"Location", std::string("/x") + kHostile}};
    } else {
      a.status = 404;
      a.reason = kHostile;
    }
    return a;
  });
  const std::string shown = kHostileShown;
  const std::string port = std::to_string(srv.port());
  const std::string rangeError =
      "expected partial content from http://127.0.0.1:" + port + "/app, got 404 " + shown;
  struct Case {
    std::string name;
    Args args;
    std::vector<std::string> lines;  // each found in standard error
  };
  const Case cases[] = {
      {"range request",
       {"zsync", srv.URL("/app.zsync")},
       {"downloading new blocks from app:\nfailed to complete download from app: " + rangeError +
            "\n",
        "downloading new blocks from other" + shown + ":\nfailed to complete download from other" +
            shown + ": invalid URL other" + shown + ": ",
        "most recent error was: ",
        "\nThe download is not complete. Incomplete transfer left in app.part.\n"}},
      {"control file",
       {"zsync", srv.URL("/app-missing.zsync")},
       {"failed to fetch control file: failed to download .zsync: 404 " + shown}},
      {"Last-Modified",
       {"zsync", "-q", "-k", "saved.zsync", srv.URL("/app-dated.zsync")},
       {"warning: failed to set mtime of control file (parsing time \"" + shown +
        "\": not an HTTP date); this may lead to incorrect caching of the zsync control file\n"}},
      {"Location",
       {"zsync", srv.URL("/app-moved.zsync")},
       {"failed to fetch control file: HTTP request failed: Get \"http://127.0.0.1:" + port +
        "/app-moved.zsync\": failed to parse Location header \"/x" + shown + "\": "}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const DriverResult r = RunZsync(c.args, dir.path());
    EXPECT_EQ(r.status, 3) << c.name << ": " << Quote(r.err);
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.err.find(line), std::string::npos)
          << c.name << ": " << Quote(line) << " in " << Quote(r.err);
    }
    EXPECT_EQ(strayControls(r.out + r.err), "") << c.name;
  }
}

}  // namespace
}  // namespace deltamend::testing
