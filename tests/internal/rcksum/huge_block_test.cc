// A control file may name blocks of up to 2^31 bytes. The seed buffer holds
// 16 such blocks and a window of zeros, so its memory must follow the data
// actually read, not the block size.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/zeroed_buffer.h"
#include "tests/internal/rcksum/rcksum_test_util.h"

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
  constexpr int64_t kBlockSize = int64_t{1} << 26;  // 64 MiB: buffer of 17 blocks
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
