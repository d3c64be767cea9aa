// Oversized and endless control files through the front end: the run ends
// with the parser's message, and the saved copy (-k) stays bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace deltamend::testing {
namespace {

TEST(ControlLimitsRunTest, OversizedControlFileRefused) {
  TempDir site;
  TempDir work;
  // Sparse: the zero bytes behind the start take no disk on the server's
  // side; 256 MiB stands for a body without end.
  const off_t kHuge = off_t{256} << 20;
  ASSERT_NO_FATAL_FAILURE(WriteSparseFile(site.Join("line.zsync"), "zsync: 0.6.2\nURL: ", kHuge));
  std::string urls = "zsync: 0.6.2\n";
  for (int i = 0; i < 100000; ++i) urls += "URL: http://127.0.0.1/" + std::to_string(i) + "\n";
  site.WriteFile("urls.zsync", urls);
  NginxServer server(NginxOptions{.docRoot = site.path()});
  ASSERT_TRUE(server.ok()) << server.startError();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line without end",
       {"zsync", server.URL("/line.zsync")},
       "failed to parse control file: header line longer than 65536 bytes\n"},
      {"line without end, saved copy",
       {"zsync", "-k", "saved.zsync", server.URL("/line.zsync")},
       "failed to parse control file: header line longer than 65536 bytes\n"},
      {"URL lines, saved copy",
       {"zsync", "-k", "saved.zsync", server.URL("/urls.zsync")},
       "failed to parse control file: more than 1000 URL lines\n"},
  };
  for (const Case& c : cases) {
    ::unlink(work.Join("saved.zsync").c_str());
    const DriverResult r = RunZsync(c.args, work.path());
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.want)) << c.name << ": " << r.err;
    struct stat st;
    if (c.args[1] == "-k") {
      ASSERT_EQ(stat(work.Join("saved.zsync").c_str(), &st), 0) << c.name;
      // What the parser reads before it refuses, plus 1 MiB behind it.
      EXPECT_LE(st.st_size, off_t{2} << 20) << c.name;
    }
  }
}

}  // namespace
}  // namespace deltamend::testing
