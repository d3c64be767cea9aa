// Control files outside what the format can describe, headers that promise
// more blocks than they carry, and the decoding of each record width.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "control_file_parse.h"
#include "internal/base/io.h"
#include "internal/rcksum/rcksum.h"
#include "syncer.h"
#include "tests/internal/rcksum/rcksum_test_util.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

#ifdef DELTAMEND_ASAN
// Under AddressSanitizer an address-space limit cannot be used; a cap on
// single allocations makes a table sized from a header's claim fail just
// as surely.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }
#endif

namespace deltamend {
namespace {

using rcksum::RcksumTestPeer;
using rcksum::RSum;

std::string errText(const std::string& data) {
  MemoryReader r(data);
  ControlFile control;
  return parseControlFile(r, control).message();
}

std::string header(const std::string& length, const std::string& blocksize,
                   const std::string& more = "") {
  return "zsync: 0.6.2\nLength: " + length + "\nBlocksize: " + blocksize + "\n" + more + "\n";
}

TEST(ControlFileLimitsTest, RefusedBeforeTheEngine) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"negative length", header("-1", "1024"), "nonsensical length -1"},
      {"smallest length", header("-9223372036854775808", "1024"),
       "nonsensical length -9223372036854775808"},
      {"blocksize 2^32", header("1", "4294967296"),
       "unsupported blocksize 4294967296 (at most 2147483648)"},
      {"blocksize 2^62", header("1", "4611686018427387904"),
       "unsupported blocksize 4611686018427387904 (at most 2147483648)"},
      {"2^31 blocks", header("2147483648", "1"),
       "too many blocks: 2147483648 (at most 2147483647)"},
      {"largest length", header("9223372036854775807", "1024"),
       "too many blocks: 9007199254740992 (at most 2147483647)"},
      {"largest length, largest blocks", header("9223372036854775807", "2147483648"),
       "too many blocks: 4294967296 (at most 2147483647)"},
      {"negative Z-Map2", header("1", "1024", "Z-Map2: -1\n"), "bad Z-Map2 size: -1"},
      {"Z-Map2 overflowing", header("1", "1024", "Z-Map2: 2305843009213693952\n"),
       "bad Z-Map2 size: 2305843009213693952"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(c.input), c.want) << c.name;
  }
  // The largest Z-Map2 count whose size fits is refused by the bound on
  // Z-Map2 data; a count at that bound is read like any other.
  EXPECT_EQ(errText(header("1", "1024", "Z-Map2: 2305843009213693951\n")),
            "Z-Map2 data longer than 67108864 bytes");
  EXPECT_EQ(errText(header("1", "1024", "Z-Map2: 16777216\n")), "unexpected EOF");
  EXPECT_EQ(errText("zsync: 1\nZ-Map2: 16777216\n"), "EOF");
}

TEST(ControlFileLimitsTest, LargestBlockSizeAndBlockCountAccepted) {
  struct Case {
    std::string length, blocksize;
    int64_t blocks;
  } cases[] = {
      {"1", "2147483648", 1},
      {"2147483647", "1", 2147483647},
  };
  for (const Case& c : cases) {
    // Only the header: the table ends at once, but the limits have passed.
    EXPECT_EQ(errText(header(c.length, c.blocksize)), "EOF") << c.length << "/" << c.blocksize;
  }
}

// Parses input in a child process whose address space is capped, and ends
// the child with 0 when the parse gave want and the engine's tables stayed
// small.
[[noreturn]] void parseInCappedChild(const std::string& input, const std::string& want) {
#ifndef DELTAMEND_ASAN
  struct rlimit lim;
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, rlim_t{2} << 30);
  setrlimit(RLIMIT_AS, &lim);
#endif
  MemoryReader r(input);
  ControlFile control;
  Error err = parseControlFile(r, control);
  rcksum::RcksumState* rs = control.rs.get();
  bool small = rs != nullptr && RcksumTestPeer::TableCapacity(*rs) <= 64;
  _exit(err.message() == want && small ? 0 : 1);
}

// A header that claims far more blocks than its table holds ends with the
// stream's error, and what it costs follows the records that arrived, not
// the claim. Run in a child with its address space capped (a table sized
// from the claim would need tens of gigabytes), and checked on the
// engine's tables directly.
TEST(ControlFileLimitsTest, ClaimedBlocksCostNothingUntilTheyArrive) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"2^30 blocks of 1024, 10 records", header("1099511627776", "1024") + std::string(200, 'r'),
       "EOF"},
      {"2^31-1 blocks of 1, a record and a half", header("2147483647", "1") + std::string(30, 'r'),
       "unexpected EOF"},
      {"2^31-1 blocks of 1, no table", header("2147483647", "1"), "EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(parseInCappedChild(c.input, c.want), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// The start of a control file followed by one piece repeated without end,
// read in chunks as a network body would arrive.
class EndlessReader : public Reader {
 public:
  EndlessReader(std::string start, std::string piece)
      : start_(std::move(start)), piece_(std::move(piece)) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      const std::string& src = pos_ < start_.size() ? start_ : piece_;
      const size_t at = pos_ < start_.size() ? pos_ : (pos_ - start_.size()) % piece_.size();
      const size_t take = std::min(buf.size() - n, src.size() - at);
      std::memcpy(buf.data() + n, src.data() + at, take);
      n += take;
      pos_ += take;
    }
    return {n, Error()};
  }

 private:
  std::string start_, piece_;
  uint64_t pos_ = 0;
};

#ifndef DELTAMEND_ASAN
// The process's address space now, in bytes.
rlim_t addressSpaceInUse() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmSize: %llu kB", &kib) == 1) return rlim_t{kib} << 10;
  }
  return 0;
}
#endif

// Parses an endless stream in a child whose address space may grow by no
// more than the fixed budget of 64 MiB over what it already has; ends the
// child with 0 when the parse gave want.
[[noreturn]] void parseEndlessInBudget(const std::string& start, const std::string& piece,
                                       const std::string& want) {
  EndlessReader r(start, piece);
#ifndef DELTAMEND_ASAN
  const rlim_t inUse = addressSpaceInUse();
  if (inUse == 0) _exit(2);
  struct rlimit lim;
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, inUse + (rlim_t{64} << 20));
  setrlimit(RLIMIT_AS, &lim);
#endif
  ControlFile control;
  Error err = parseControlFile(r, control);
  _exit(err.message() == want ? 0 : 1);
}

// Control files that never end: each is refused at its bound with the
// parser's own message, and the memory taken stays within the budget
// (without the bounds, each of them grows until the allocation fails and
// the process aborts).
TEST(ControlFileLimitsTest, EndlessHeadersRefusedWithinBudget) {
  const std::string zsync = "zsync: 0.6.2\n";
  struct Case {
    const char* name;
    std::string start, piece;
    std::string want;
  } cases[] = {
      {"line without end", zsync + "URL: http://127.0.0.1/", "a",
       "header line longer than 65536 bytes"},
      {"first line without end", "zsync: ", "0", "header line longer than 65536 bytes"},
      {"URL lines without end", zsync, "URL: http://127.0.0.1/app\n", "more than 1000 URL lines"},
      {"long URL lines without end", zsync,
       "URL: http://127.0.0.1/" + std::string(60000, 'u') + "\n",
       "header longer than 1048576 bytes"},
      {"harmless lines without end", zsync + "Safe: X-Pad\n",
       "X-Pad: " + std::string(60000, 'p') + "\n", "header longer than 1048576 bytes"},
      {"Safe keys without end", zsync,
       "Safe: " +
           [] {
             std::string keys;
             for (int i = 0; i < 6000; ++i) keys += (i ? "," : "") + std::to_string(i);
             return keys;
           }() +
           "\n",
       "header longer than 1048576 bytes"},
      {"Z-Map2 data without end", zsync + "Z-Map2: 1000000000\n", std::string(4096, '\0'),
       "Z-Map2 data longer than 67108864 bytes"},
      {"Z-Map2 lines without end", zsync, "Z-Map2: 1048576\n" + std::string(4 << 20, '\0'),
       "Z-Map2 data longer than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(parseEndlessInBudget(c.start, c.piece, c.want), ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The bounds themselves: what reaches a bound exactly is read as before,
// one byte or one line more is refused.
TEST(ControlFileLimitsTest, BoundsAreExact) {
  const std::string start = "zsync: 0.6.2\nLength: 1\nBlocksize: 1024\n";
  // Header lines of the given total size (each "\n" counted), made of
  // harmless lines; the empty line that ends the header is not included.
  auto padding = [](size_t total) {
    std::string out;
    while (out.size() < total) {
      size_t len = std::min<size_t>(total - out.size(), 60000);
      if (len < 15) len = total - out.size();  // never a line too short for its key
      out += "Min-Version: " + std::string(len - 14, 'v') + "\n";
    }
    return out;
  };
  auto urls = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "URL: http://127.0.0.1/" + std::to_string(i) + "\n";
    return out;
  };
  const std::string line65536 = "Min-Version: " + std::string(65536 - 13, 'v') + "\n";
  const std::string line65537 = "Min-Version: " + std::string(65537 - 13, 'v') + "\n";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      // "EOF": the header passed, and the missing table ended the parse.
      {"line of 65536 bytes", start + line65536 + "\n", "EOF"},
      {"line of 65537 bytes", start + line65537 + "\n", "header line longer than 65536 bytes"},
      {"line of 65537 bytes, stream ends there", start + line65537.substr(0, 65537),
       "header line longer than 65536 bytes"},
      {"header of 1048576 bytes", start + padding(1048576 - start.size() - 1) + "\n", "EOF"},
      {"header of 1048577 bytes", start + padding(1048577 - start.size() - 1) + "\n",
       "header longer than 1048576 bytes"},
      {"1000 URL lines", start + urls(1000) + "\n", "EOF"},
      {"1001 URL lines", start + urls(1001) + "\n", "more than 1000 URL lines"},
      {"Z-Map2 data of 64 MiB in two lines",
       start + "Z-Map2: 8388608\n" + std::string(32 << 20, '\n') + "Z-Map2: 8388608\n" +
           std::string(32 << 20, '\n') + "\n",
       "EOF"},
      {"Z-Map2 data of 64 MiB and one entry",
       start + "Z-Map2: 8388608\n" + std::string(32 << 20, '\n') + "Z-Map2: 8388609\n",
       "Z-Map2 data longer than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(c.input), c.want) << c.name;
  }
}

TEST(ControlFileRecordTest, WeakChecksumWidths) {
  // Two blocks; the record bytes of block 1 are 12 34 56 78 cut to the
  // width, then a strong checksum of three bytes.
  struct Case {
    int rsumBytes;
    std::string weak;
    RSum want;  // as the engine keeps it (A masked to the width)
  } cases[] = {
      {4, "\x12\x34\x56\x78", {0x1234, 0x5678}},
      {3, "\x34\x56\x78", {0x0034, 0x5678}},
      {2, "\x56\x78", {0x0000, 0x5678}},
      {1, "\x78", {0x0000, 0x0078}},
  };
  for (const Case& c : cases) {
    const std::string zeros(c.rsumBytes, '\0');
    std::string input =
        header("2048", "1024", "Hash-Lengths: 1," + std::to_string(c.rsumBytes) + ",3\n") + zeros +
        "abc" + c.weak + "def";
    MemoryReader r(input);
    ControlFile control;
    Error err = parseControlFile(r, control);
    ASSERT_EQ(err.message(), "") << c.rsumBytes;
    rcksum::RcksumState* rs = control.rs.get();
    EXPECT_EQ(RcksumTestPeer::StoredRsum(*rs, 0), (RSum{0, 0})) << c.rsumBytes;
    EXPECT_EQ(RcksumTestPeer::StoredRsum(*rs, 1), c.want) << c.rsumBytes;
  }
}

}  // namespace
}  // namespace deltamend
