#include "cmd/zsync/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

namespace deltamend::zsync {
namespace {

using std::chrono::milliseconds;

Clock::duration ms(double v) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(v));
}

TEST(ElapsedTextTest, Table) {
  struct Case {
    double ms;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {50, "0s"},
      {99.9, "0s"},
      {100, "100ms"},
      {350, "300ms"},
      {999, "900ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {59999, "59.9s"},
      {60000, "1m0s"},
      {61250, "1m1.2s"},
      {120000, "2m0s"},
      {60500, "1m0.5s"},
      {3599999, "59m59.9s"},
      {3600000, "1h0m0s"},
      {3603190, "1h0m3.1s"},
      {90061100, "25h1m1.1s"},
      {-5, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsedText(ms(c.ms)), c.want) << c.ms;
}

TEST(ProgressLineTest, Seed) {
  // 2 MB in 1.95 s: the rate uses the time before it is cut down.
  EXPECT_EQ(seedProgressLine(ms(1950), 2000000, 4000000, 1048576),
            "1.9s 1.0MBps 50.0% processed; 52.4% useful \r");
  EXPECT_EQ(seedProgressLine(ms(250), 200, 200, 0),
            "200ms 0.0MBps 100.0% processed; 0.0% useful \r");
  // A later seed can be more than 100 % useful.
  EXPECT_EQ(seedProgressLine(ms(61250), 1000, 200000, 4096),
            "1m1.2s 0.0MBps 0.5% processed; 409.6% useful \r");
  EXPECT_EQ(seedProgressLine(ms(0), 10, 100, 0), "0s +InfMBps 10.0% processed; 0.0% useful \r");
}

TEST(ProgressLineTest, Download) {
  EXPECT_EQ(downloadProgressLine(ms(2000), 3000000, 1000000, 4000000),
            "\r2s 1.0MBps 75.0% of target obtained");
  EXPECT_EQ(downloadProgressLine(ms(10), 4096, 0, 81920), "\r0s 0.4MBps 5.0% of target obtained");
  EXPECT_EQ(downloadProgressLine(ms(3603190), 0, 0, 4096),
            "\r1h0m3.1s 0.0MBps 0.0% of target obtained");
  EXPECT_EQ(downloadProgressLine(ms(0), 0, 0, 4096), "\r0s NaNMBps 0.0% of target obtained");
}

// Runs fn with standard error captured and returns what it wrote.
template <class Fn>
std::string captureStderr(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

int countLines(const std::string& out) {
  int n = 0;
  for (char c : out) n += c == '\r';
  return n;
}

TEST(SeedProgressTest, OneLinePerStep) {
  struct Case {
    int64_t size;
    int64_t chunk;
    int wantLines;
  };
  const Case cases[] = {
      {200, 1, 200},       // step 1: every byte is a step
      {400, 1, 200},       // step 2
      {399, 1, 399},       // step 1 (399 / 200), fewer than 400 lines
      {200000, 4096, 49},  // a line per read, each passes a step
      {199, 1, 199},       // below 200 bytes: drawn per byte, no division by zero
      {1, 1, 1},          {150, 150, 1},
  };
  for (const Case& c : cases) {
    int queries = 0;
    const std::string out = captureStderr([&] {
      seedProgress cb(c.size, [&] {
        queries++;
        return std::pair<int64_t, int64_t>{0, 4096};
      });
      for (int64_t n = c.chunk; n < c.size + c.chunk; n += c.chunk) cb(std::min(n, c.size));
      cb(c.size);  // the end of the file repeats the final count
    });
    EXPECT_EQ(countLines(out), c.wantLines) << c.size;
    EXPECT_EQ(queries, c.wantLines) << c.size << ": the transfer is asked only for a line";
    EXPECT_NE(out.find(" 100.0% processed"), std::string::npos) << c.size;
    EXPECT_EQ(out.find(" 100.0% processed"), out.rfind(" 100.0% processed")) << c.size;
  }
}

TEST(SeedProgressTest, NoLineWithoutAFurtherStep) {
  // 1000 bytes: step 5. Reads of 3, 4 (7 passes 5), 9 (same step), 10.
  const std::string out = captureStderr([] {
    seedProgress cb(1000, [] { return std::pair<int64_t, int64_t>{0, 1}; });
    for (int64_t n : {3, 7, 9, 10}) cb(n);
  });
  std::regex line(R"((\S+) +\S+MBps (\S+)% processed; 0\.0% useful \r)");
  std::vector<std::string> shares;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    shares.push_back((*it)[2]);
  }
  EXPECT_EQ(shares, (std::vector<std::string>{"0.7", "1.0"})) << out;
}

// The count can reach the seed's size within the step of the line before
// (a count that comes in uneven steps): the end still gets its line, with
// the figure at that time, and only once.
TEST(SeedProgressTest, TheEndGetsALineOfItsOwn) {
  int64_t got = 0;
  const std::string out = captureStderr([&] {
    // 1004 bytes: step 5; 1001 lies in the last step, with 1004.
    seedProgress cb(1004, [&] { return std::pair<int64_t, int64_t>{got, 4096}; });
    got = 100;
    cb(1001);
    got = 990;
    cb(1004);
    cb(1004);
  });
  std::regex line(R"(\S+ +\S+MBps (\S+)% processed; (\S+)% useful \r)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    lines.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"99.7 10.0", "100.0 98.6"})) << out;
}

TEST(ProgressReporterTest, AttemptLines) {
  std::pair<int64_t, int64_t> state{1000000, 4000000};
  const std::string out = captureStderr([&] {
    auto r = progressReporter::NewProgressReporter([&] { return state; }, std::chrono::hours(1));
    r->progress("http://a/x", FetchStarted, Error());
    state.first = 2000000;
    r->progress("http://a/x", FetchFinished, Error::New("connection refused"));
    r->progress("../b", FetchStarted, Error());
    state.first = 4000000;
    r->progress("../b", FetchFinished, Error());
    r->progress("../b", 7, Error());
    r->Close();
  });
  std::regex want(
      "downloading new blocks from http://a/x:\n"
      "failed to complete download from http://a/x: connection refused\n"
      "downloading new blocks from \\.\\./b:\n"
      "\r0s [0-9.]+MBps 100\\.0% of target obtained\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(ProgressReporterTest, RedrawsUntilClosedAndNeverAfter) {
  std::atomic<bool> closed{false};
  std::atomic<int> queriesAfterClose{0};
  std::atomic<int> queries{0};
  const std::string out = captureStderr([&] {
    auto r = progressReporter::NewProgressReporter(
        [&] {
          queries++;
          if (closed) queriesAfterClose++;
          std::this_thread::sleep_for(milliseconds(2));  // widen the window
          return std::pair<int64_t, int64_t>{512, 1024};
        },
        milliseconds(5));
    r->progress("u", FetchStarted, Error());
    while (queries < 6) std::this_thread::sleep_for(milliseconds(1));
    r->Close();
    closed = true;
    std::this_thread::sleep_for(milliseconds(50));
  });
  EXPECT_EQ(queriesAfterClose, 0);
  EXPECT_GE(countLines(out), 5);
  EXPECT_NE(out.find("\r0s 0.0MBps 50.0% of target obtained"), std::string::npos) << out;
}

TEST(ProgressReporterTest, CloseBeforeFirstTickWritesNothing) {
  const std::string out = captureStderr([] {
    auto r = progressReporter::NewProgressReporter(
        [] {
          return std::pair<int64_t, int64_t>{0, 1};
        },
        std::chrono::seconds(1));
    r->Close();
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace deltamend::zsync
