#include "internal/rcksum/seed_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/internal/rcksum/rcksum_test_util.h"

namespace deltamend::rcksum {
namespace {

using Pairs = std::vector<blockIDPair>;

struct Scan {
  Result<int64_t> read;
  std::vector<int64_t> progress;
};

Scan Feed(RcksumState& rs, Reader& r) {
  Scan s;
  auto sink = rs.NewSeedSink([&](int64_t n) { s.progress.push_back(n); });
  s.read = sink->ReadFrom(r);
  return s;
}

Scan FeedChunks(RcksumState& rs, std::string_view seed, size_t chunk, bool eofWithLast = false) {
  ChunkReader r(seed, chunk, eofWithLast);
  return Feed(rs, r);
}

// The working file as the finished target would read before truncation.
std::string Padded(std::string_view target, int64_t bs) {
  std::string s(target);
  s.resize(static_cast<size_t>(BlockCount(target.size(), bs) * bs), '\0');
  return s;
}

// The missing runs of 0..blocks-1 when exactly `known` are known.
Pairs Complement(const Pairs& known, BlockID blocks) {
  Pairs out;
  BlockID f = 0;
  for (const blockIDPair& k : known) {
    if (f < k.Start) out.push_back({f, k.Start - 1});
    f = k.End + 1;
  }
  if (f < blocks) out.push_back({f, blocks - 1});
  return out;
}

// A seed equal to the target yields every block, the last ones included,
// whether the data ends on a block boundary or inside a short last block,
// and whether it fills the 16-block buffer to its last byte or not (end of
// stream arriving with the last bytes leaves a full buffer to the final scan).
TEST(SeedSinkTest, IdenticalSeedYieldsEveryBlock) {
  const int64_t bs = 32;
  struct Case {
    size_t length;
    const char* shape;
  };
  const Case cases[] = {
      {1, "one short block"},
      {bs, "one block"},
      {2 * bs, "two blocks"},
      {3 * bs, "three blocks"},
      {3 * bs - 5, "three blocks, short last"},
      {4 * bs - 1, "four blocks, short last"},
      {16 * bs, "fills the buffer exactly"},
      {16 * bs - 1, "one byte short of the buffer"},
      {16 * bs + 1, "one byte beyond the buffer"},
      {17 * bs, "17 blocks"},
      {32 * bs, "fills the buffer twice"},
      {31 * bs + 7, "31 blocks, short last"},
      {30 * bs + 7, "30 blocks, short last"},
      {40 * bs, "40 blocks"},
  };
  for (int64_t seq : {1, 2}) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{13}}) {
      for (bool eofWithLast : {false, true}) {
        for (const Case& c : cases) {
          const std::string target = RandomBytes(c.length, static_cast<uint32_t>(c.length));
          TempFile tmp;
          auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, tmp.file());
          Scan s = FeedChunks(*rs, target, chunk, eofWithLast);
          const std::string what = std::string(c.shape) + ", seqMatches " + std::to_string(seq) +
                                   ", chunk " + std::to_string(chunk) +
                                   (eofWithLast ? ", end with data" : "");
          EXPECT_FALSE(s.read.err) << what << ": " << s.read.err.message();
          EXPECT_EQ(s.read.value, static_cast<int64_t>(c.length)) << what;
          EXPECT_EQ(rs->BlocksTodo(), 0)
              << what << ", missing " << Describe(rs->NeededBlockRanges(0, rs->blocks() - 1));
          EXPECT_EQ(tmp.Contents(), Padded(target, bs)) << what;
        }
      }
    }
  }
}

// The final scan also reaches into the zeros behind data that fills the
// whole 16-block buffer: here the short last block ends on the buffer's last
// byte, behind a prefix of unrelated data.
TEST(SeedSinkTest, ShortLastBlockEndingAFullBuffer) {
  const int64_t bs = 32;
  for (int64_t seq : {1, 2}) {
    for (size_t length : {size_t{15 * bs + 7}, size_t{14 * bs + 7}, size_t{15 * bs}}) {
      for (bool eofWithLast : {false, true}) {
        const std::string target = RandomBytes(length, static_cast<uint32_t>(length));
        const std::string seed = RandomBytes(16 * bs - length, 3) + target;
        TempFile tmp;
        auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, tmp.file());
        Scan s = FeedChunks(*rs, seed, 0, eofWithLast);
        const std::string what = "length " + std::to_string(length) + ", seqMatches " +
                                 std::to_string(seq) + (eofWithLast ? ", end with data" : "");
        ASSERT_FALSE(s.read.err) << what;
        EXPECT_EQ(rs->BlocksTodo(), 0)
            << what << ", missing " << Describe(rs->NeededBlockRanges(0, rs->blocks() - 1));
        EXPECT_EQ(tmp.Contents(), Padded(target, bs)) << what;
      }
    }
  }
}

// Targets whose weak checksums are stored one byte wide still match.
TEST(SeedSinkTest, NarrowWeakChecksumsMatch) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(20 * bs, 5);
  for (int rsumBytes : {1, 2, 3}) {
    for (int64_t seq : {1, 2}) {
      TempFile tmp;
      auto rs =
          StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq, .rsumBytes = rsumBytes},
                   tmp.file());
      Scan s = FeedChunks(*rs, RandomBytes(100, 1) + target, 0);
      ASSERT_FALSE(s.read.err);
      EXPECT_EQ(rs->BlocksTodo(), 0) << "rsumBytes " << rsumBytes << ", seqMatches " << seq;
      EXPECT_EQ(tmp.Contents(), target) << "rsumBytes " << rsumBytes << ", seqMatches " << seq;
    }
  }
}

// Blocks found in a seed at arbitrary offsets land at their own offsets.
TEST(SeedSinkTest, BlocksAreFoundWhereverTheySit) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(40 * bs, 11);
  auto block = [&](int64_t b, int64_t n = 1) { return target.substr(b * bs, n * bs); };
  const std::string junk = RandomBytes(4 * bs, 12);
  struct Case {
    const char* name;
    int64_t seq;
    std::string seed;
    Pairs known;
  };
  const Case cases[] = {
      {"unaligned block", 1, junk.substr(0, 37) + block(5) + junk, {{5, 5}}},
      // The block starts half a block before the end of the first 16-block
      // fill, so its window is carried across the refill.
      {"straddles a refill", 1, RandomBytes(16 * bs - bs / 2, 13) + block(9) + junk, {{9, 9}}},
      {"pair straddles a refill", 2, RandomBytes(16 * bs - 3, 13) + block(9, 2) + junk, {{9, 10}}},
      {"pairs: a single block is not found", 2, junk.substr(0, 50) + block(5) + junk, {}},
      {"pairs: two blocks in order are", 2, junk.substr(0, 50) + block(5, 2) + junk, {{5, 6}}},
      {"pairs: two blocks out of order are not",
       2,
       junk.substr(0, 50) + block(6) + block(5) + junk,
       {}},
      {"blocks in reverse order", 1, block(3) + block(2) + block(1) + junk, {{1, 3}}},
      {"last target block at the seed's start", 1, block(39) + junk, {{39, 39}}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      TempFile tmp;
      auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = c.seq}, tmp.file());
      Scan s = FeedChunks(*rs, c.seed, chunk);
      ASSERT_FALSE(s.read.err) << c.name;
      EXPECT_EQ(rs->NeededBlockRanges(0, 39), Complement(c.known, 40))
          << c.name << " chunk " << chunk;
      const std::string file = tmp.Contents();
      for (const blockIDPair& k : c.known) {
        for (BlockID b = k.Start; b <= k.End; b++) {
          EXPECT_EQ(file.substr(b * bs, bs), block(b)) << c.name << " block " << b;
        }
      }
    }
  }
}

TEST(SeedSinkTest, CountersForMatchesAndNearMisses) {
  const int64_t bs = 64;
  std::string target = RandomBytes(10 * bs, 21);
  // Block 7 equals block 2.
  target.replace(7 * bs, bs, target.substr(2 * bs, bs));
  const std::string tail = RandomBytes(2 * bs, 22);
  struct Case {
    const char* name;
    std::string seed;
    bool spoilBlock2;  // store a wrong strong checksum for blocks 2 and 7
    Stats want;        // BithashHit is not compared (unrelated windows may hit the filter)
    Pairs missing;
  };
  const Case cases[] = {
      // Block 2's chain also holds block 7.
      {"blocks 0-3 in order: one lookup each",
       target.substr(0, 4 * bs) + tail,
       false,
       {0, 5, 0, 5, 5, 4},
       {{4, 6}, {8, 9}}},
      {"equal blocks 2 and 7 filled by one window",
       target.substr(2 * bs, bs) + tail,
       false,
       {0, 2, 0, 2, 2, 1},
       {{0, 1}, {3, 6}, {8, 9}}},
      {"weak hit, strong miss",
       target.substr(2 * bs, bs) + tail,
       true,
       {0, 2, 0, 2, 0, 1},
       {{0, 9}}},
  };
  for (const Case& c : cases) {
    TempFile tmp;
    const TargetShape shape{.blockSize = bs};
    auto rs = StateFor(target, shape, nullptr);
    if (c.spoilBlock2) {
      for (BlockID b : {2, 7}) {
        RSum r;
        StrongChecksum strong;
        RecordFor(target.substr(b * bs, bs), shape, &r, &strong);
        strong.bytes[0] ^= 1;
        rs->AddTargetBlock(b, r, strong);
      }
    }
    rs->SetTargetFile(tmp.file());
    rs->Prepare();
    Scan s = FeedChunks(*rs, c.seed, 0);
    ASSERT_FALSE(s.read.err) << c.name;
    const Stats got = rs->GetStats();
    EXPECT_EQ(got.HashHit, c.want.HashHit) << c.name;
    EXPECT_EQ(got.HashFalsePositive, c.want.HashFalsePositive) << c.name;
    EXPECT_EQ(got.WeakHit, c.want.WeakHit) << c.name;
    EXPECT_EQ(got.StrongHit, c.want.StrongHit) << c.name;
    EXPECT_EQ(got.Checksummed, c.want.Checksummed) << c.name;
    EXPECT_GE(got.BithashHit, got.HashHit > 0 ? 1 : 0) << c.name;
    EXPECT_EQ(rs->NeededBlockRanges(0, 9), c.missing) << c.name;
  }
}

// After a match the chain is pruned: a second seed with the same content
// tries only the first known block of each checksum and writes it again.
TEST(SeedSinkTest, PrunedChainServesLaterSeeds) {
  const int64_t bs = 64;
  std::string target = RandomBytes(10 * bs, 31);
  for (BlockID b : {5, 8}) target.replace(b * bs, bs, target.substr(2 * bs, bs));
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{.blockSize = bs}, tmp.file());
  const std::string seed = target.substr(2 * bs, bs) + RandomBytes(bs, 32);
  ASSERT_FALSE(FeedChunks(*rs, seed, 0).read.err);
  EXPECT_EQ(rs->GetStats().StrongHit, 3);
  ASSERT_FALSE(FeedChunks(*rs, seed, 0).read.err);
  const Stats s = rs->GetStats();
  EXPECT_EQ(s.HashHit, 4);
  EXPECT_EQ(s.StrongHit, 4);
  EXPECT_EQ(s.Checksummed, 2);
  EXPECT_EQ(rs->BlocksTodo(), 7);
}

// How the reader splits the stream changes nothing: same blocks, same counters.
TEST(SeedSinkTest, ReadSizesDoNotChangeTheResult) {
  const int64_t bs = 32;
  const std::string target = RandomBytes(60 * bs + 9, 41);
  // Scattered pieces of the target at odd offsets, junk between them.
  std::string seed;
  for (int i = 0; i < 12; i++) {
    seed += RandomBytes(static_cast<size_t>(17 * i + 3), 100 + i);
    seed += target.substr(static_cast<size_t>((i * 5) * bs), static_cast<size_t>((i % 3 + 1) * bs));
  }
  seed += target.substr(target.size() - 9);
  for (int64_t seq : {1, 2}) {
    std::vector<std::string> files;
    std::vector<Pairs> missing;
    std::vector<Stats> stats;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{100}}) {
      TempFile tmp;
      auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, tmp.file());
      ASSERT_FALSE(FeedChunks(*rs, seed, chunk).read.err);
      files.push_back(tmp.Contents());
      missing.push_back(rs->NeededBlockRanges(0, rs->blocks() - 1));
      stats.push_back(rs->GetStats());
    }
    ASSERT_LT(missing[0].size(), 20u) << "the seed should supply blocks";
    for (size_t i = 1; i < files.size(); i++) {
      EXPECT_EQ(files[i], files[0]) << "seqMatches " << seq << " reader " << i;
      EXPECT_EQ(missing[i], missing[0]) << "seqMatches " << seq << " reader " << i;
      EXPECT_EQ(stats[i].BithashHit, stats[0].BithashHit) << "seqMatches " << seq;
      EXPECT_EQ(stats[i].HashHit, stats[0].HashHit) << "seqMatches " << seq;
      EXPECT_EQ(stats[i].StrongHit, stats[0].StrongHit) << "seqMatches " << seq;
      EXPECT_EQ(stats[i].Checksummed, stats[0].Checksummed) << "seqMatches " << seq;
    }
  }
}

TEST(SeedSinkTest, ProgressAndReadErrors) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(20 * bs, 51);
  const Error broken = Error::New("read seed: Input/output error");
  struct Case {
    const char* name;
    std::vector<ScriptedReader::Step> steps;
    int64_t total;
    std::vector<int64_t> progress;
    const Error* err;
  };
  const Case cases[] = {
      {"three reads then end",
       {{target.substr(0, 100), {}},
        {target.substr(100, 50), {}},
        {target.substr(150, 7), {}},
        {"", ErrEOF}},
       157,
       {100, 150, 157, 157},
       nullptr},
      {"end of stream with bytes",
       {{target.substr(0, 10), {}}, {target.substr(10, 5), ErrEOF}},
       15,
       {10, 15},
       nullptr},
      {"empty stream", {{"", ErrEOF}}, 0, {0}, nullptr},
      {"a read with nothing and no error",
       {{"", {}}, {"ab", {}}, {"", ErrEOF}},
       2,
       {0, 2, 2},
       nullptr},
      {"fails on the second read",
       {{target.substr(0, 100), {}}, {target.substr(100, 20), broken}},
       120,
       {100},
       &broken},
  };
  for (const Case& c : cases) {
    TempFile tmp;
    auto rs = StateFor(target, TargetShape{.blockSize = bs}, tmp.file());
    ScriptedReader r(c.steps);
    Scan s = Feed(*rs, r);
    EXPECT_EQ(s.read.value, c.total) << c.name;
    EXPECT_EQ(s.progress, c.progress) << c.name;
    if (c.err) {
      EXPECT_EQ(s.read.err, *c.err) << c.name;
      EXPECT_EQ(rs->BlocksTodo(), 20)
          << c.name << ": bytes delivered with an error are not scanned";
    } else {
      EXPECT_FALSE(s.read.err) << c.name << ": " << s.read.err.message();
    }
  }
  // Without a callback nothing is reported and the scan works all the same.
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{.blockSize = bs}, tmp.file());
  ChunkReader r(target, 0);
  auto res = rs->NewSeedSink(nullptr)->ReadFrom(r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(rs->BlocksTodo(), 0);
}

// Full buffers are scanned between reads: the callback sees each fill's total
// after its scan, and a long stream is read in buffer-sized pieces.
TEST(SeedSinkTest, FullBuffersAreScannedAsTheyArrive) {
  const int64_t bs = 16;
  const std::string target = RandomBytes(64 * bs, 61);
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{.blockSize = bs}, tmp.file());
  std::vector<int64_t> todo;
  auto sink = rs->NewSeedSink([&](int64_t) { todo.push_back(rs->BlocksTodo()); });
  ChunkReader r(target, 0);
  ASSERT_FALSE(sink->ReadFrom(r).err);
  ASSERT_GE(todo.size(), 4u);
  // After the first fill (16 blocks) 15 blocks are known: the last window of
  // the fill waits for more data.
  EXPECT_EQ(todo[0], 64 - 15);
  EXPECT_EQ(todo.back(), 0);
}

TEST(SeedSinkTest, WriteFailuresStopTheScanAndRecordNothing) {
  const int64_t bs = 64;
  // Distinct blocks, and equal ones that one window fills all at once.
  std::string equal;
  for (int i = 0; i < 8; i++) equal += RandomBytes(bs, 72);
  for (const std::string& target : {RandomBytes(8 * bs, 71), equal}) {
    TempFile tmp;
    auto readOnly = File::Open(tmp.path(), O_RDONLY);
    ASSERT_FALSE(readOnly.err);
    struct Case {
      const char* name;
      File* file;
      std::string want;
    };
    const Case cases[] = {
        {"read-only working file", &readOnly.value,
         "write " + tmp.path() + ": Bad file descriptor"},
        {"no working file", nullptr, "no file descriptor in RcksumState"},
    };
    for (const Case& c : cases) {
      for (int64_t seq : {1, 2}) {
        auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, nullptr);
        rs->SetTargetFile(c.file);
        rs->Prepare();
        const std::string what = std::string(c.name) +
                                 (target == equal ? ", equal" : ", distinct") +
                                 " blocks, seqMatches " + std::to_string(seq);
        std::vector<int64_t> progress;
        auto sink = rs->NewSeedSink([&](int64_t n) { progress.push_back(n); });
        ChunkReader r(target, 0);
        auto res = sink->ReadFrom(r);
        EXPECT_EQ(res.err.message(), c.want) << what;
        EXPECT_EQ(res.value, static_cast<int64_t>(target.size())) << what;
        EXPECT_EQ(rs->BlocksTodo(), 8) << what;
        // The failure came in the final scan: the callback still reports the end.
        const int64_t n = static_cast<int64_t>(target.size());
        EXPECT_EQ(progress, (std::vector<int64_t>{n, n})) << what;
      }
    }
  }
}

TEST(SeedSinkTest, UnpreparedStateFindsNothing) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(4 * bs, 81);
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = 2}, nullptr);
  rs->SetTargetFile(tmp.file());
  Scan s = FeedChunks(*rs, target, 0);
  EXPECT_FALSE(s.read.err);
  EXPECT_EQ(rs->BlocksTodo(), 4);
  EXPECT_EQ(rs->GetStats().HashHit, 0);
}

// --- File scans by several threads. ---

// A seed file holding data behind `skip` bytes that the scan must leave out.
class SeedFile {
 public:
  SeedFile(std::string_view data, size_t skip = 0) {
    const std::string junk = RandomBytes(skip, 999);
    EXPECT_FALSE(tmp_.file()->WriteAt(Bytes(junk), 0));
    EXPECT_FALSE(tmp_.file()->WriteAt(Bytes(data), static_cast<int64_t>(skip)));
    file_ = std::move(File::Open(tmp_.path(), O_RDONLY).value);
    EXPECT_EQ(::lseek(file_.fd(), static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
  }
  File& file() { return file_; }

 private:
  TempFile tmp_;
  File file_;
};

struct Outcome {
  Pairs missing;
  std::string contents;
  std::vector<int64_t> progress;
  Result<int64_t> read{0, Error()};
  Stats stats;
};

Outcome ScanOnce(std::string_view target, std::string_view seed, int64_t bs, int64_t seq,
                 const SeedScanPlan* plan, size_t skip = 0) {
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, tmp.file());
  Outcome o;
  auto sink = rs->NewSeedSink([&](int64_t n) { o.progress.push_back(n); });
  if (plan == nullptr) {
    ChunkReader r(seed, 0);
    o.read = sink->ReadFrom(r);
  } else {
    SeedFile f(seed, skip);
    o.read = sink->ReadFile(f.file(), *plan);
  }
  o.missing = rs->NeededBlockRanges(0, rs->blocks() - 1);
  o.contents = tmp.Contents();
  o.stats = rs->GetStats();
  return o;
}

// Every block the working file claims to hold is the target's block.
void ExpectKnownBlocksHold(const Outcome& o, std::string_view target, int64_t bs,
                           const std::string& what) {
  const std::string want = Padded(target, bs);
  const BlockID blocks = static_cast<BlockID>(BlockCount(target.size(), bs));
  BlockID b = 0;
  for (const blockIDPair& gap : o.missing) {
    for (; b < gap.Start; b++) {
      EXPECT_TRUE(o.contents.substr(b * bs, bs) == want.substr(b * bs, bs))
          << what << " block " << b;
    }
    b = gap.End + 1;
  }
  for (; b < blocks; b++) {
    EXPECT_TRUE(o.contents.substr(b * bs, bs) == want.substr(b * bs, bs)) << what << " block " << b;
  }
}

// The guarantee of the file scan: on edited images of data that does not
// repeat itself, the chunks together find exactly the blocks that one pass
// finds, with the edits (insertions, deletions, replaced runs) placed at,
// just before and just behind chunk boundaries, for chunks shorter than a
// window, of whole blocks and of odd lengths, and buffers that refill
// inside a chunk.
TEST(SeedFileScanTest, ChunksFindWhatOnePassFinds) {
  const int64_t bs = 32;
  const std::string target = RandomBytes(150 * bs + 11, 101);
  enum Kind { kInsert, kDelete, kReplace };
  const char* kKindNames[] = {"insert", "delete", "replace"};
  int cases = 0;
  for (int64_t seq : {1, 2}) {
    const int64_t context = bs * seq;
    for (int64_t chunk : {int64_t{40}, 8 * bs, 7 * bs + 5, 30 * bs + 17}) {
      for (int kind : {kInsert, kDelete, kReplace}) {
        for (int64_t length : {int64_t{1}, bs / 2, bs, 3 * bs + 3}) {
          // Edits around the second and the fifth boundary.
          for (int64_t boundary : {chunk, 5 * chunk}) {
            for (int64_t delta :
                 {-context - 1, -bs, int64_t{-1}, int64_t{0}, int64_t{1}, bs - 1, context}) {
              const int64_t at = boundary + delta;
              if (at < 0 || at + length > static_cast<int64_t>(target.size())) continue;
              std::string seed = target;
              const std::string junk =
                  RandomBytes(static_cast<size_t>(length), static_cast<uint32_t>(at * 7 + length));
              if (kind == kInsert) seed.insert(static_cast<size_t>(at), junk);
              if (kind == kDelete) seed.erase(static_cast<size_t>(at), static_cast<size_t>(length));
              if (kind == kReplace) seed.replace(static_cast<size_t>(at), junk.size(), junk);
              const std::string what = std::string(kKindNames[kind]) + " of " +
                                       std::to_string(length) + " at " + std::to_string(at) +
                                       ", chunk " + std::to_string(chunk) + ", seqMatches " +
                                       std::to_string(seq);
              const Outcome one = ScanOnce(target, seed, bs, seq, nullptr);
              ASSERT_FALSE(one.read.err) << what;
              ASSERT_LT(one.missing.size(), 4u) << what << ": the seed should supply most blocks";
              const SeedScanPlan plan{.threads = 3, .chunkBytes = chunk, .bufferBytes = 4 * bs};
              const Outcome par = ScanOnce(target, seed, bs, seq, &plan);
              ASSERT_FALSE(par.read.err) << what << ": " << par.read.err.message();
              EXPECT_EQ(par.read.value, static_cast<int64_t>(seed.size())) << what;
              EXPECT_EQ(Describe(par.missing), Describe(one.missing)) << what;
              EXPECT_TRUE(par.contents == one.contents) << what;
              cases++;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 500);
}

// A seed equal to the target, read from an offset inside its file, with
// chunk boundaries everywhere relative to the blocks: every block, the
// short last one included; the progress only grows and ends at the total.
TEST(SeedFileScanTest, WholeTargetFromAnOffsetWithGrowingProgress) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(97 * bs + 13, 111);
  for (int64_t seq : {1, 2}) {
    for (int threads : {1, 2, 8}) {
      for (int64_t chunk : {int64_t{1}, bs + 1, 10 * bs, 1000 * bs}) {
        const std::string what = "seqMatches " + std::to_string(seq) + ", threads " +
                                 std::to_string(threads) + ", chunk " + std::to_string(chunk);
        const SeedScanPlan plan{.threads = threads, .chunkBytes = chunk, .bufferBytes = 0};
        const Outcome o = ScanOnce(target, target, bs, seq, &plan, 77);
        ASSERT_FALSE(o.read.err) << what << ": " << o.read.err.message();
        EXPECT_EQ(o.read.value, static_cast<int64_t>(target.size())) << what;
        EXPECT_EQ(Describe(o.missing), "") << what;
        EXPECT_TRUE(o.contents == Padded(target, bs)) << what;
        ASSERT_FALSE(o.progress.empty()) << what;
        EXPECT_EQ(o.progress.back(), static_cast<int64_t>(target.size())) << what;
        EXPECT_TRUE(std::is_sorted(o.progress.begin(), o.progress.end())) << what;
      }
    }
  }
}

// The progress of a file scan counts what is scanned, in steps far below a
// chunk: for a seed equal to the target, the blocks known at each report
// are close to the bytes reported, so that their ratio tells how useful the
// seed is at every moment. The count grows by small steps to the whole seed
// once the threads are done.
TEST(SeedFileScanTest, ProgressCountsScannedBytesInSmallSteps) {
  const int64_t size = int64_t{4} << 20;
  const int64_t every = int64_t{16} << 10;  // a scanner's report step for this size
  const std::string target = RandomBytes(static_cast<size_t>(size) - 1000, 131);
  for (int64_t bs : {int64_t{1024}, int64_t{4096}}) {
    for (int64_t seq : {1, 2}) {
      const std::string what =
          "block size " + std::to_string(bs) + ", seqMatches " + std::to_string(seq);
      TempFile tmp;
      auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = seq}, tmp.file());
      struct Report {
        int64_t n;
        int64_t known;
      };
      std::vector<Report> reports;
      auto sink = rs->NewSeedSink([&](int64_t n) {
        reports.push_back({n, (rs->blocks() - rs->BlocksTodo()) * bs});
      });
      SeedFile f(target);
      const int threads = 4;
      const Result<int64_t> read = sink->ReadFile(f.file(), {.threads = threads});
      ASSERT_FALSE(read.err) << what << ": " << read.err.message();
      EXPECT_EQ(rs->BlocksTodo(), 0) << what;
      ASSERT_GE(reports.size(), 2u) << what;
      EXPECT_EQ(reports.back().n, static_cast<int64_t>(target.size())) << what;
      // A report counts only blocks already written. Blocks found after it
      // come on top: by each scanner, a step's worth and the windows that
      // reach into the next chunk, and one more step while the report is
      // being shown.
      const int64_t slack = (threads + 1) * (every + 2 * seq * bs);
      int64_t before = 0;
      for (size_t i = 0; i < reports.size(); i++) {
        const Report& r = reports[i];
        // Growing; the total may come twice, from the scan and at its end.
        if (i + 1 < reports.size()) {
          EXPECT_GT(r.n, before) << what << ", report " << i;
        }
        // A step and at most one window more, however late the reports come.
        EXPECT_LE(r.n - before, every + seq * bs) << what << ", report " << i;
        EXPECT_LE(r.known, r.n + slack) << what << ", report " << i;
        EXPECT_GE(r.known, r.n - slack) << what << ", report " << i;
        before = r.n;
      }
    }
  }
}

std::string Counters(const Stats& s) {
  return Sprintf("bithash %lld, hash %lld, false %lld, weak %lld, strong %lld, checksummed %lld",
                 static_cast<long long>(s.BithashHit), static_cast<long long>(s.HashHit),
                 static_cast<long long>(s.HashFalsePositive), static_cast<long long>(s.WeakHit),
                 static_cast<long long>(s.StrongHit), static_cast<long long>(s.Checksummed));
}

// A scanner reports its progress wherever it happens to be: inside a
// window, just behind a match, before a refill. Wherever the reports fall,
// the scan examines the same windows as one that reports only at the ends
// of its chunks: the same blocks, the same counters. Only at the end of the
// seed may the counters differ: with seqMatches 2 the last block is tested
// alone there unless it is known, and a report before that test has written
// (made known) the window that found it.
TEST(SeedFileScanTest, ReportsInsideTheScanChangeNothing) {
  const int64_t bs = 32;
  const std::string target = RandomBytes(150 * bs + 11, 141);
  // Unrelated data, target blocks out of place and out of order, an
  // insertion; then unrelated data, or the target's end with its short last
  // block.
  const std::string body = RandomBytes(50, 142) + target.substr(0, 40 * bs) + RandomBytes(7, 143) +
                           target.substr(40 * bs + 5, 60 * bs) + target.substr(3 * bs, 10 * bs) +
                           RandomBytes(bs + 3, 144) + target.substr(100 * bs, 30 * bs);
  struct Case {
    std::string seed;
    const char* end;
  };
  const Case cases[] = {
      {body + RandomBytes(3 * bs, 145), "unrelated data"},
      {body + target.substr(130 * bs), "the target's end"},
  };
  for (const Case& c : cases) {
    for (int64_t seq : {1, 2}) {
      for (int64_t chunk : {8 * bs, 30 * bs + 17, int64_t{1} << 20}) {
        const SeedScanPlan quiet{.threads = 1,
                                 .chunkBytes = chunk,
                                 .bufferBytes = 4 * bs,
                                 .reportBytes = int64_t{1} << 40};
        const Outcome want = ScanOnce(target, c.seed, bs, seq, &quiet);
        ASSERT_FALSE(want.read.err) << want.read.err.message();
        for (int64_t every : {int64_t{1}, int64_t{7}, bs, 3 * bs + 1}) {
          const std::string what = std::string("ending in ") + c.end + ", seqMatches " +
                                   std::to_string(seq) + ", chunk " + std::to_string(chunk) +
                                   ", a report every " + std::to_string(every);
          const SeedScanPlan plan{
              .threads = 1, .chunkBytes = chunk, .bufferBytes = 4 * bs, .reportBytes = every};
          const Outcome got = ScanOnce(target, c.seed, bs, seq, &plan);
          ASSERT_FALSE(got.read.err) << what << ": " << got.read.err.message();
          EXPECT_EQ(got.read.value, static_cast<int64_t>(c.seed.size())) << what;
          EXPECT_EQ(Describe(got.missing), Describe(want.missing)) << what;
          EXPECT_TRUE(got.contents == want.contents) << what;
          if (seq == 1 || c.end == cases[0].end) {
            EXPECT_EQ(Counters(got.stats), Counters(want.stats)) << what;
          }
          ASSERT_FALSE(got.progress.empty()) << what;
          EXPECT_TRUE(std::is_sorted(got.progress.begin(), got.progress.end())) << what;
          EXPECT_EQ(got.progress.back(), static_cast<int64_t>(c.seed.size())) << what;
        }
      }
    }
  }
}

// Data that repeats within a window: the blocks found near a boundary may
// differ from one pass's, but every block written is the target's.
TEST(SeedFileScanTest, RepeatingDataWritesOnlyVerifiedBlocks) {
  const int64_t bs = 16;
  std::string target;
  for (int i = 0; i < 40; i++)
    target += std::string(static_cast<size_t>(bs / 2 + i % 5), 'a' + i % 3);
  const std::string seed = target.substr(5) + target;
  for (int64_t seq : {1, 2}) {
    for (int64_t chunk : {int64_t{3}, bs + 3, 5 * bs}) {
      const SeedScanPlan plan{.threads = 4, .chunkBytes = chunk, .bufferBytes = 0};
      const Outcome o = ScanOnce(target, seed, bs, seq, &plan);
      const std::string what =
          "seqMatches " + std::to_string(seq) + ", chunk " + std::to_string(chunk);
      ASSERT_FALSE(o.read.err) << what;
      ExpectKnownBlocksHold(o, target, bs, what);
    }
  }
}

// A seed that is not a regular file is read in one pass; a failing write
// stops a file scan with the write's error and records nothing.
TEST(SeedFileScanTest, PipesAndWriteFailures) {
  const int64_t bs = 64;
  const std::string target = RandomBytes(40 * bs, 121);
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      File w(fds[1], "pipe");
      EXPECT_FALSE(w.Write(Bytes(target)));
    });
    File r(fds[0], "pipe");
    TempFile tmp;
    auto rs = StateFor(target, TargetShape{.blockSize = bs}, tmp.file());
    auto got = rs->NewSeedSink(nullptr)->ReadFile(r);
    writer.join();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.value, static_cast<int64_t>(target.size()));
    EXPECT_EQ(rs->BlocksTodo(), 0);
  }
  {
    TempFile tmp;
    auto readOnly = File::Open(tmp.path(), O_RDONLY);
    ASSERT_FALSE(readOnly.err);
    auto rs = StateFor(target, TargetShape{.blockSize = bs}, &readOnly.value);
    SeedFile f(target);
    std::vector<int64_t> progress;
    auto sink = rs->NewSeedSink([&](int64_t n) { progress.push_back(n); });
    auto got = sink->ReadFile(f.file(), {.threads = 4, .chunkBytes = 5 * bs, .bufferBytes = 0});
    EXPECT_EQ(got.err.message(), "write " + tmp.path() + ": Bad file descriptor");
    EXPECT_EQ(rs->BlocksTodo(), 40);
    EXPECT_TRUE(progress.empty() || progress.back() < static_cast<int64_t>(target.size()) ||
                progress.size() == 1);
  }
}

// The missing runs of target when exactly its blocks equal to block are known.
Pairs AllBut(std::string_view target, std::string_view block, int64_t bs) {
  Pairs known;
  for (int64_t b = 0; b < BlockCount(target.size(), bs); b++) {
    if (PaddedBlock(target, b, bs) != block) continue;
    const BlockID id = static_cast<BlockID>(b);
    if (!known.empty() && known.back().End == id - 1) {
      known.back().End = id;
    } else {
      known.push_back({id, id});
    }
  }
  return Complement(known, static_cast<BlockID>(BlockCount(target.size(), bs)));
}

// Targets with more equal blocks than a batch of a chain holds: a
// zero-padded image, equal blocks between distinct ones (a run of claims
// each), and two kinds of equal blocks taking turns. A seed equal to the
// target yields every block, in one pass and in a file scan; a seed that is
// one of the equal blocks alone fills all its copies from its one window,
// each entry of the chain tried once.
TEST(SeedFileScanTest, EqualBlocksBeyondABatch) {
  const int64_t bs = 32;
  const size_t n = 3 * RcksumState::kChainBatch + 7;
  const std::string zero(bs, '\0');
  const std::string z = RandomBytes(bs, 151);
  const std::string y = RandomBytes(bs, 152);
  std::string padded = RandomBytes(5 * bs, 153);
  std::string between;
  std::string turns;
  for (size_t i = 0; i < n; i++) {
    padded += zero;
    between += z + RandomBytes(bs, static_cast<uint32_t>(1000 + i));
    turns += i % 3 == 2 ? y : z;
  }
  struct Case {
    const char* name;
    std::string target;
    std::string block;  // the equal block that the short seed holds
  };
  const Case cases[] = {
      {"zero-padded", padded + "short last block", zero},
      {"equal blocks between distinct ones", between, z},
      {"two kinds taking turns", turns, y},
  };
  for (const Case& c : cases) {
    const int64_t blocks = BlockCount(c.target.size(), bs);
    for (int64_t seq : {1, 2}) {
      const std::string what = std::string(c.name) + ", seqMatches " + std::to_string(seq);
      const Outcome one = ScanOnce(c.target, c.target, bs, seq, nullptr);
      ASSERT_FALSE(one.read.err) << what;
      EXPECT_EQ(Describe(one.missing), "") << what << ", one pass";
      EXPECT_TRUE(one.contents == Padded(c.target, bs)) << what << ", one pass";
      const SeedScanPlan plan{.threads = 4, .chunkBytes = 7 * bs + 5, .bufferBytes = 0};
      const Outcome par = ScanOnce(c.target, c.target, bs, seq, &plan);
      ASSERT_FALSE(par.read.err) << what;
      EXPECT_EQ(Describe(par.missing), "") << what << ", file scan";
      EXPECT_TRUE(par.contents == Padded(c.target, bs)) << what << ", file scan";
    }
    const Outcome single = ScanOnce(c.target, c.block, bs, 1, nullptr);
    ASSERT_FALSE(single.read.err) << c.name;
    const Pairs missing = AllBut(c.target, c.block, bs);
    EXPECT_EQ(Describe(single.missing), Describe(missing)) << c.name;
    ExpectKnownBlocksHold(single, c.target, bs, c.name);
    int64_t copies = blocks;
    for (const blockIDPair& m : missing) copies -= m.End - m.Start + 1;
    ASSERT_GT(copies, static_cast<int64_t>(RcksumState::kChainBatch)) << c.name;
    Stats want;
    want.HashHit = want.WeakHit = want.StrongHit = copies;
    want.Checksummed = 1;
    want.BithashHit = single.stats.BithashHit;
    EXPECT_EQ(Counters(single.stats), Counters(want)) << c.name;
  }
}

// Two kinds of blocks taking turns, a b a b ..., matched by a seed "a b"
// with seqMatches 2 after some blocks came from elsewhere: the window's two
// blocks are claimed for different target blocks side by side, and each
// gets its own data, not its neighbour's.
TEST(SeedSinkTest, BlocksClaimedSideBySideKeepTheirData) {
  const int64_t bs = 32;
  const std::string a = RandomBytes(bs, 171);
  const std::string b = RandomBytes(bs, 172);
  std::string target;
  for (int i = 0; i < 6; i++) target += a + b;
  const struct {
    const char* name;
    std::vector<BlockID> known;
  } cases[] = {
      {"nothing known", {}},
      {"block 0 known", {0}},
      {"blocks 0 and 3 known", {0, 3}},
      {"every a known but the last", {0, 2, 4, 6, 8}},
  };
  for (const auto& c : cases) {
    TempFile tmp;
    auto rs = StateFor(target, TargetShape{.blockSize = bs, .seqMatches = 2}, tmp.file());
    for (BlockID id : c.known) {
      ASSERT_FALSE(rs->SubmitBlocks(Bytes(target).subspan(id * bs, bs), id, id)) << c.name;
    }
    ChunkReader r(a + b, 0);
    ASSERT_FALSE(Feed(*rs, r).read.err) << c.name;
    EXPECT_EQ(rs->BlocksTodo(), 0) << c.name;
    EXPECT_TRUE(tmp.Contents() == target) << c.name;
  }
}

// One call of a chain check with cursor on the window's chain: the runs it
// claims.
std::vector<ClaimedRun> CheckChainOnce(RcksumState& rs, std::string_view window,
                                       RcksumState::ChainCursor& cursor) {
  const int64_t bs = rs.blockSize();
  const RSum r0 = CalcRsumBlock(Bytes(window.substr(0, bs)));
  const RSum r1 = rs.seqMatches() > 1 ? CalcRsumBlock(Bytes(window.substr(bs, bs))) : RSum{};
  const uint32_t key = rs.calcRhashFromRSums(r0, r1);
  RcksumState::WindowChecksums sums;
  Stats stats;
  std::vector<ClaimedRun> runs;
  rs.checkChecksumsOnHashChain(key, Bytes(window).data(), r0, r1, sums, stats, runs, cursor);
  return runs;
}

// Calls a chain check with cursor until the chain ends, and gives the runs
// of every call.
std::vector<std::vector<ClaimedRun>> CheckWholeChain(RcksumState& rs, std::string_view window,
                                                     RcksumState::ChainCursor& cursor) {
  std::vector<std::vector<ClaimedRun>> calls;
  while (!cursor.done) calls.push_back(CheckChainOnce(rs, window, cursor));
  return calls;
}

std::string RunsText(const std::vector<ClaimedRun>& runs) {
  std::string s;
  for (const ClaimedRun& r : runs) {
    s += Sprintf("%d+%d@%lld%s ", r.first, r.count, static_cast<long long>(r.offset),
                 r.repeated ? " repeated" : "");
  }
  return s;
}

// What a chain check claims in one call stays small however long the
// chain is. Equal blocks one after another become one repeated run (behind
// the window's first block with seqMatches 2). Equal blocks between
// distinct ones come a batch of runs at a time, every block once over all
// calls, and the chain is pruned once it has ended; a scanner that claims
// the rest and prunes between two calls of another leaves that one
// nothing more to claim.
TEST(ChainCheckTest, ClaimsComeInBoundedBatches) {
  const int64_t bs = 32;
  const int n = 2 * static_cast<int>(RcksumState::kChainBatch) + 3;
  const std::string z = RandomBytes(bs, 161);
  std::string row;
  std::string between;
  for (int i = 0; i < n; i++) {
    row += z;
    between += z + RandomBytes(bs, static_cast<uint32_t>(2000 + i));
  }
  {
    const struct {
      int64_t seq;
      std::string runs;
    } cases[] = {
        {1, Sprintf("0+%d@0 repeated ", n)},
        {2, Sprintf("0+2@0 2+%d@32 repeated ", n - 2)},
    };
    for (const auto& c : cases) {
      TempFile tmp;
      auto rs = StateFor(row, TargetShape{.blockSize = bs, .seqMatches = c.seq}, tmp.file());
      RcksumState::ChainCursor cursor;
      const auto calls = CheckWholeChain(*rs, z + z, cursor);
      ASSERT_EQ(calls.size(), 1u) << "seqMatches " << c.seq;
      EXPECT_EQ(RunsText(calls[0]), c.runs) << "seqMatches " << c.seq;
      const ClaimedRun& last = calls[0].back();
      ASSERT_FALSE(rs->writeClaimed(Bytes(z), last.first, last.first + last.count - 1, true));
      EXPECT_EQ(Describe(rs->NeededBlockRanges(0, n - 1)), c.seq == 1 ? "" : "0-1 ")
          << "seqMatches " << c.seq;
      EXPECT_TRUE(tmp.Contents().substr(last.first * bs) == row.substr(last.first * bs))
          << "seqMatches " << c.seq;
    }
  }
  TempFile tmp;
  auto rs = StateFor(between, TargetShape{.blockSize = bs}, tmp.file());
  const uint32_t key = rs->calcRhashFromRSums(CalcRsumBlock(Bytes(z)), RSum{});
  std::vector<int> claims(2 * n);
  auto count = [&](const std::vector<ClaimedRun>& runs) {
    for (const ClaimedRun& r : runs) {
      for (BlockID b = r.first; b < r.first + r.count; b++) claims[b]++;
    }
  };
  // One scanner's first call, then another's whole check, then the first's.
  RcksumState::ChainCursor first;
  const std::vector<ClaimedRun> runs = CheckChainOnce(*rs, z, first);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(runs.size(), RcksumState::kChainBatch);
  count(runs);
  RcksumState::ChainCursor second;
  const auto calls = CheckWholeChain(*rs, z, second);
  EXPECT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_LE(c.size(), RcksumState::kChainBatch);
    count(c);
  }
  EXPECT_EQ(RcksumTestPeer::ChainOfKey(*rs, key), (std::vector<BlockID>{0}));
  const auto rest = CheckWholeChain(*rs, z, first);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(RunsText(rest[0]), "");
  for (int b = 0; b < 2 * n; b++) EXPECT_EQ(claims[b], b % 2 == 0 ? 1 : 0) << "block " << b;
}

}  // namespace
}  // namespace deltamend::rcksum
