// Control files outside what the format can describe, headers that promise
// more blocks than they carry, and the decoding of each record width.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal/base/io.h"
#include "internal/rcksum/rcksum.h"
#include "syncer.h"
#include "tests/internal/rcksum/rcksum_test_util.h"
#include "tests/support/syncer_test_peer.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define DELTAMEND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DELTAMEND_ASAN 1
#endif
#endif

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
  return SyncerTestPeer::Parse(r).err.message();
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
      {"2^31 blocks", header("2147483648", "1"), "too many blocks: 2147483648 (at most 2147483647)"},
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
  // The largest Z-Map2 count whose size fits is read like any other.
  EXPECT_EQ(errText(header("1", "1024", "Z-Map2: 2305843009213693951\n")), "unexpected EOF");
  EXPECT_EQ(errText("zsync: 1\nZ-Map2: 2305843009213693951\n"), "EOF");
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
  auto [s, err] = SyncerTestPeer::Parse(r);
  rcksum::RcksumState* rs = SyncerTestPeer::rs(*s);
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
    EXPECT_EXIT(parseInCappedChild(c.input, c.want), ::testing::ExitedWithCode(0), "")
        << c.name;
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
    std::string input = header("2048", "1024", "Hash-Lengths: 1," + std::to_string(c.rsumBytes) +
                                                   ",3\n") +
                        zeros + "abc" + c.weak + "def";
    MemoryReader r(input);
    auto [s, err] = SyncerTestPeer::Parse(r);
    ASSERT_EQ(err.message(), "") << c.rsumBytes;
    rcksum::RcksumState* rs = SyncerTestPeer::rs(*s);
    EXPECT_EQ(RcksumTestPeer::StoredRsum(*rs, 0), (RSum{0, 0})) << c.rsumBytes;
    EXPECT_EQ(RcksumTestPeer::StoredRsum(*rs, 1), c.want) << c.rsumBytes;
  }
}

}  // namespace
}  // namespace deltamend
