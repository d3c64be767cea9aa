// A control file may name blocks of up to 2^31 bytes. The seed scan keeps
// its buffers within a fixed budget, whatever the block size, and refuses
// block sizes that do not fit it; within the budget, its memory follows the
// data actually read, not the block size.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/zeroed_buffer.h"
#include "tests/internal/rcksum/rcksum_test_util.h"
#include "tests/support/sanitizers.h"

namespace deltamend::rcksum {
namespace {

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

TEST(HugeBlockTest, ShortSeedCostsMemoryForItsDataOnly) {
  // The largest block size that one pass takes with seqMatches 1: a buffer
  // of the whole budget, of which the short seed fills a few bytes.
  constexpr int64_t kBlockSize = int64_t{1} << 24;
  const std::string target = "a short target in one huge block";
  TempFile work;
  auto rs = StateFor(target, TargetShape{kBlockSize, 1, 4, 16, digest::kMD4}, work.file());
  const int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);

  MemoryReader seed(target);
  auto sink = rs->NewSeedSink(nullptr);
  Result<int64_t> got = sink->ReadFrom(seed);
  const int64_t grown = ResidentBytes() - before;  // measured while the sink lives

  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, static_cast<int64_t>(target.size()));
  EXPECT_EQ(rs->BlocksTodo(), 0) << "the short block is found through the zeros behind it";
  EXPECT_LT(grown, 256 << 20) << "resident memory grew by " << grown << " bytes";
}

int64_t VirtualBytes() {
  long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int got = std::fscanf(f, "%ld", &pages);
  std::fclose(f);
  return got == 1 ? pages * ::sysconf(_SC_PAGESIZE) : -1;
}

// Room in the capped child beside the scan's budget: the scanning threads'
// stacks and the allocator's per-thread arenas, which do not grow with the
// input.
constexpr int64_t kSlack = int64_t{160} << 20;

// Scans the seed file at path into rs with the address space capped at what
// the process holds now plus the scan budget and kSlack; ends the child with
// 0 when the result is want (an empty want: no error and every block found).
[[noreturn]] void scanInCappedChild(RcksumState& rs, const std::string& path, bool parallel,
                                    const std::string& want) {
#ifndef DELTAMEND_ASAN
  struct rlimit lim;
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = static_cast<rlim_t>(VirtualBytes() + kSeedScanBudget + kSlack);
  setrlimit(RLIMIT_AS, &lim);
#endif
  auto f = File::Open(path, O_RDONLY);
  if (f.err) _exit(2);
  auto sink = rs.NewSeedSink(nullptr);
  Result<int64_t> got = parallel ? sink->ReadFile(f.value) : sink->ReadFrom(f.value);
  if (!want.empty()) _exit(got.err.message() == want && got.value == 0 ? 0 : 3);
  if (got.err) {
    std::fprintf(stderr, "%s\n", got.err.message().c_str());
    _exit(4);
  }
  _exit(rs.BlocksTodo() == 0 ? 0 : 5);
}

// Huge blocks under a capped address space: block sizes whose least buffer
// fits the budget are scanned in it, one pass or several threads, and
// larger ones are refused before anything is read. Without the budget a
// pass would take 16 blocks and a window (seqMatches 1 at 2^24: 272 MiB;
// 2^30: 17 GiB) and the child would die of it.
TEST(HugeBlockTest, SeedScanStaysWithinItsBudget) {
  struct Case {
    int64_t blockSize;
    int64_t seqMatches;
    const char* want;
  } cases[] = {
      {int64_t{1} << 22, 2, ""},
      {int64_t{1} << 23, 2, ""},
      {int64_t{1} << 24, 1, ""},
      {int64_t{1} << 24, 2,
       "block size 16777216 needs more than the seed scan's memory budget of 64 MiB"},
      {int64_t{1} << 25, 1,
       "block size 33554432 needs more than the seed scan's memory budget of 64 MiB"},
      {int64_t{1} << 30, 1,
       "block size 1073741824 needs more than the seed scan's memory budget of 64 MiB"},
      {int64_t{1} << 31, 2,
       "block size 2147483648 needs more than the seed scan's memory budget of 64 MiB"},
  };
  for (const Case& c : cases) {
    // A target of zero blocks, found in a seed of zeros (a file with a hole,
    // which costs no disk) six blocks long.
    // Refused sizes get a table of one block whose checksums are never
    // worked out: nothing is read to compare with them.
    const bool refused = *c.want != '\0';
    TempFile work;
    std::unique_ptr<RcksumState> rs;
    if (refused) {
      rs = std::move(RcksumState::New(1, c.blockSize, digest::kMD4, 4, 16, c.seqMatches).value);
      rs->SetTargetFile(work.file());
      rs->Prepare();
    } else {
      const std::string target(static_cast<size_t>(2 * c.blockSize), '\0');
      rs = StateFor(target, TargetShape{.blockSize = c.blockSize, .seqMatches = c.seqMatches},
                    work.file());
    }
    TempFile seed;
    ASSERT_EQ(::ftruncate(seed.file()->fd(), refused ? 4096 : 6 * c.blockSize), 0);
    for (bool parallel : {false, true}) {
      EXPECT_EXIT(scanInCappedChild(*rs, seed.path(), parallel, c.want),
                  ::testing::ExitedWithCode(0), "")
          << "block size " << c.blockSize << ", seqMatches " << c.seqMatches
          << (parallel ? ", file scan" : ", one pass");
    }
  }
}

TEST(ZeroedBufferTest, ReadsZeroAndRefusesImpossibleSizes) {
  auto small = ZeroedBuffer::New(100);
  ASSERT_FALSE(small.err);
  EXPECT_EQ(small.value.size(), 100u);
  EXPECT_EQ(small.value.data()[99], 0);

  auto none = ZeroedBuffer::New(0);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value.data(), nullptr);

  auto impossible = ZeroedBuffer::New(SIZE_MAX / 2);
  ASSERT_TRUE(impossible.err);
  EXPECT_EQ(impossible.err.message().rfind("cannot allocate a buffer of ", 0), 0u)
      << impossible.err.message();
}

}  // namespace
}  // namespace deltamend::rcksum
