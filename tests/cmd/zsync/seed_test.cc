#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zsync/seeds.h"
#include "internal/base/io.h"
#include "syncer.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::zsync {
namespace {

using testing::AppControlFile;
using testing::RandomBytes;
using testing::TempDir;

// A transfer of target (2048-byte blocks) with its working file in dir.
std::unique_ptr<Syncer> newSyncer(const TempDir& dir, const std::string& target) {
  const std::string control = AppControlFile(target, {"app"});
  MemoryReader r(control);
  TargetOptions t;
  t.OutputDir = dir.path();
  auto made = Syncer::NewFromControlFile(r, t);
  EXPECT_FALSE(made.err) << made.err.message();
  return std::move(made.value);
}

template <class Fn>
std::string captureStderr(Fn fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

const char kClear[] = "                          \r";

TEST(ReadSeedFileTest, LinesOfOneSeed) {
  TempDir dir;
  const std::string target = RandomBytes(409600, 7);  // 200 blocks
  auto zs = newSyncer(dir, target);
  // The seed holds the first half of the target.
  dir.WriteFile("half", target.substr(0, 204800));
  std::string out;
  out = captureStderr([&] { EXPECT_FALSE(readSeedFile(*zs, dir.Join("half"), false)); });
  EXPECT_EQ(zs->Progress().first, 204800);

  const std::string head = "reading seed file " + dir.Join("half") + ":\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  ASSERT_TRUE(out.ends_with(kClear)) << out;
  const std::string body = out.substr(head.size(), out.size() - head.size() - strlen(kClear));
  std::regex line(R"((\S+) +[0-9.]+MBps ([0-9.]+)% processed; ([0-9.]+)% useful \r)");
  int lines = 0;
  std::string lastProcessed;
  for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it) {
    lines++;
    lastProcessed = (*it)[2];
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(lastProcessed, "100.0") << "the last line shows the whole seed read";
  EXPECT_EQ(std::regex_replace(body, line, ""), "") << "nothing but progress lines";
}

// The seed line of an old image whose blocks make up most of a newer one
// (64 KiB replaced, 12345 bytes inserted so that everything behind them
// moves, 300000 bytes appended), a seed large enough to be scanned by
// several threads: the line counts what is scanned, often enough for a line
// per step or close to it, and the last line shows the whole seed with what
// it gave once scanned.
TEST(ReadSeedFileTest, LinesFollowTheScanOfAnOldImage) {
  TempDir dir;
  const size_t mib = size_t{1} << 20;
  const std::string old = RandomBytes(4 * mib, 41);
  const std::string target = old.substr(0, mib) + RandomBytes(65536, 42) +
                             old.substr(mib + 65536, 2 * mib) + RandomBytes(12345, 43) +
                             old.substr(3 * mib + 65536) + RandomBytes(300000, 44);
  auto zs = newSyncer(dir, target);
  dir.WriteFile("old", old);
  const std::string out =
      captureStderr([&] { EXPECT_FALSE(readSeedFile(*zs, dir.Join("old"), false)); });
  const int64_t got = zs->Progress().first;
  // All but the replaced and the inserted stretches and the blocks they cut.
  EXPECT_GT(got, static_cast<int64_t>(4 * mib - 65536 - 4 * 2048));

  std::regex line(R"(\S+ +[0-9.]+MBps ([0-9.]+)% processed; ([0-9.]+)% useful \r)");
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    lines.emplace_back((*it)[1], (*it)[2]);
  }
  ASSERT_FALSE(lines.empty()) << out;
  // A line for each 0.5 % step: 200.
  EXPECT_GE(lines.size(), 190u) << out;
  EXPECT_EQ(lines.back().first, "100.0") << out;
  EXPECT_EQ(lines.back().second, Sprintf("%.1f", 100.0 * static_cast<double>(got) / (4.0 * mib)))
      << "the last line shows what the whole scan gave\n"
      << out;
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    EXPECT_NE(lines[i].first, "100.0") << "the whole seed is shown once, at the end\n" << out;
  }
}

TEST(ReadSeedFileTest, QuietEmptyAndFailures) {
  TempDir dir;
  const std::string target = RandomBytes(8192, 3);
  auto zs = newSyncer(dir, target);
  dir.WriteFile("whole", target);
  dir.WriteFile("empty", "");
  dir.WriteFile("small", target.substr(2048, 150));  // fewer than 200 bytes

  // Quiet: only the clearing text.
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(readSeedFile(*zs, dir.Join("whole"), true)); }),
            kClear);
  EXPECT_EQ(zs->Status(), StatusComplete);

  // An empty seed: no progress line.
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(readSeedFile(*zs, dir.Join("empty"), false)); }),
            "reading seed file " + dir.Join("empty") + ":\n" + kClear);

  // A seed below 200 bytes gets progress lines, and nothing divides by 0.
  const std::string small =
      captureStderr([&] { EXPECT_FALSE(readSeedFile(*zs, dir.Join("small"), false)); });
  EXPECT_NE(small.find(" 100.0% processed; "), std::string::npos) << small;

  // A missing seed: the heading, then the error; no clearing text.
  Error err;
  const std::string missing =
      captureStderr([&] { err = readSeedFile(*zs, dir.Join("nope"), false); });
  EXPECT_EQ(missing, "reading seed file " + dir.Join("nope") + ":\n");
  EXPECT_EQ(err.message(), "could not open seed file " + dir.Join("nope") + ": open " +
                               dir.Join("nope") + ": No such file or directory");

  // A folder opens but cannot be read: that error comes back unchanged.
  err = readSeedFile(*zs, dir.path(), true);
  EXPECT_EQ(err.message(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace deltamend::zsync
