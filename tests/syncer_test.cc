// A Syncer's life: naming and the working file, target data, the queries,
// renaming and finalisation.
#include "syncer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/work_file.h"
#include "internal/rcksum/rcksum.h"
#include "internal/rcksum/seed_sink.h"
#include "tests/support/control_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_readers.h"

namespace deltamend {
namespace {

using testing::ChunkReader;
using testing::ControlOptions;
using testing::FailingReader;
using testing::RandomBytes;
using testing::TempDir;
using testing::WholeFileHash;

// The error text SubmitTargetData gives when a block's checksum does not match the control file.
const char kMismatch[] = "downloaded target data does not match zsync file";

// The umask can only be read by setting it, so it is set to 0 and the old value is put back at
// once.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// directory_iterator gives no particular order, so callers that expect more than one name sort the
// result first.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Keeps both halves of NewFromControlFile's result, so a test can check the error and whether a
// Syncer came back.
struct Made {
  std::unique_ptr<Syncer> s;
  Error err;
};

// The control file is handed to the parser through a MemoryReader holding its text.
Made makeSyncer(const std::string& control, const TargetOptions& opts) {
  MemoryReader r(control);
  auto [s, err] = Syncer::NewFromControlFile(r, opts);
  return {std::move(s), err};
}

// The 10000-byte target in blocks of 4096 (3 blocks) used by most tests.
class TargetTest : public ::testing::Test {
 protected:
  // Seed 1 gives the fixture's 10000-byte target. With 4096-byte blocks the blocks start at 0,
  // 4096 and 8192, and the last one is 10000 - 8192 = 1808 bytes long.
  TargetTest() : target_(RandomBytes(10000, 1)) {}

  // Whatever blocksize and filename the caller set are overwritten. The target goes into this
  // test's dir_, and on a construction error the returned pointer is empty.
  std::unique_ptr<Syncer> make(ControlOptions o = ControlOptions()) {
    o.blocksize = 4096;
    o.filename = "app";
    Made m =
        makeSyncer(testing::MakeControlFile(target_, o), TargetOptions{dir_.path(), "", "", ""});
    EXPECT_EQ(m.err.message(), "");
    return std::move(m.s);
  }

  // Bytes of the target at [off, off + n); used to build block-aligned submissions.
  std::string slice(size_t off, size_t n) const { return target_.substr(off, n); }

  TempDir dir_;
  std::string target_;
};

// The cases show the TargetOptions fields as output folder, required name prefix, fallback name
// and override name. The prefix is matched against the last path element of Filename. A rejected
// Filename is not replaced by the fallback; only an override replaces it. The fallback is used
// only when the control file has no Filename.
TEST(SyncerNamingTest, TargetNames) {
  struct Case {
    const char* name;
    std::string filename;  // control file's "Filename"; empty writes none
    TargetOptions opts;    // OutputDir is relative to the test's directory
    std::string want;      // target path relative to the test's directory
    const Error* err;
  } cases[] = {
      {"override wins", "evil", {"/out", "app", "", "new.bin"}, "/out/new.bin", nullptr},
      {"override taken as given", "x", {"/out", "", "", "../up"}, "/up", nullptr},
      {"last element with prefix",
       "sub/dir/app-1.2",
       {"/out", "app", "fb", ""},
       "/out/app-1.2",
       nullptr},
      {"prefix is case-sensitive",
       "sub/dir/app-1.2",
       {"/out", "App", "fb", ""},
       "",
       &ErrFilenameRejected},
      {"empty prefix admits all", "sub/dir/x-1.2", {"/out", "", "", ""}, "/out/x-1.2", nullptr},
      {"trailing slashes dropped", "dir/app//", {"/out", "app", "", ""}, "/out/app", nullptr},
      {"dot-dot rejected", "a/..", {"/out", "", "", ""}, "", &ErrFilenameRejected},
      {"dot rejected", ".", {"/out", "", "", ""}, "", &ErrFilenameRejected},
      {"root rejected", "///", {"/out", "", "", ""}, "", &ErrFilenameRejected},
      {"escape sequence rejected",
       "app\x1b]0;x\a.bin",
       {"/out", "app", "", ""},
       "",
       &ErrFilenameRejected},
      {"carriage return rejected", "app\r", {"/out", "", "", ""}, "", &ErrFilenameRejected},
      {"delete rejected", "app\x7f", {"/out", "", "", ""}, "", &ErrFilenameRejected},
      {"control character in a folder rejected",
       "sub\x01/app",
       {"/out", "", "", ""},
       "",
       &ErrFilenameRejected},
      {"override replaces a rejected name",
       "app\x1b",
       {"/out", "", "", "new.bin"},
       "/out/new.bin",
       nullptr},
      {"UTF-8 admitted",
       "app-\xc3\xa4\xe6\x97\xa5",
       {"/out", "app", "", ""},
       "/out/app-\xc3\xa4\xe6\x97\xa5",
       nullptr},
      {"fallback", "", {"/out", "app", "fb", ""}, "/out/fb", nullptr},
      {"nothing", "", {"/out", "app", "", ""}, "", &ErrNoTargetFilename},
      {"output dir with slash", "app", {"/out/", "", "", ""}, "/out/app", nullptr},
      {"output dir cleaned", "app", {"//out/./sub/..", "", "", ""}, "/out/app", nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // out/sub exists so that "//out/./sub/.." runs through a real folder, and so that rejected
    // cases can check that out still holds only sub.
    std::filesystem::create_directories(dir.Join("out/sub"));
    ControlOptions o;
    o.filename = c.filename;
    TargetOptions opts = c.opts;
    // Every case's OutputDir starts with "/out", so concatenation places it inside this case's
    // fresh directory.
    opts.OutputDir = dir.path() + opts.OutputDir;
    // A one-byte target is enough here: only naming and the working file are tested.
    Made m = makeSyncer(testing::MakeControlFile("x", o), opts);
    if (c.err != nullptr) {
      EXPECT_TRUE(m.err == *c.err) << c.name << ": " << m.err.message();
      EXPECT_EQ(m.s, nullptr) << c.name;
      // A rejected name must fail before any lock or working file is made in the output folder.
      EXPECT_THAT(listDir(dir.Join("out")), ::testing::ElementsAre("sub"))
          << c.name << ": nothing may be created";
      continue;
    }
    ASSERT_EQ(m.err.message(), "") << c.name;
    EXPECT_EQ(m.s->GetTargetFilename(), dir.path() + c.want) << c.name;

    // The working file goes by its ".part" name in messages, but has no
    // name on disk yet; under that name it shows empty, read-write, 0600
    // less the umask.
    const std::string part = m.s->GetTargetFilename() + ".part";
    EXPECT_EQ(m.s->currentFilename(), part) << c.name;
    EXPECT_FALSE(std::filesystem::exists(part)) << c.name;
    // Only after RenameFile does the working file have a name on disk that stat can look at.
    ASSERT_EQ(m.s->RenameFile(part).message(), "") << c.name;
    struct stat st;
    ASSERT_EQ(stat(part.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_size, 0) << c.name;
    // The working file is created with mode 0600, less the process umask.
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~currentUmask()) << c.name;
    EXPECT_EQ(m.s->currentFilename(), part) << c.name;
  }
}

// Changes the process's working directory, so the old one is saved first and restored at the end.
TEST(SyncerNamingTest, CurrentDirectory) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ControlOptions o;
  o.filename = "app";
  // One after the other: both name the target app, and a target has one
  // transfer at a time.
  for (const char* outputDir : {".", ""}) {
    // Both "." and "" must give the bare name "app", with no "./" in front.
    Made m = makeSyncer(testing::MakeControlFile("x", o), {outputDir, "", "", ""});
    ASSERT_EQ(m.err.message(), "") << outputDir;
    EXPECT_EQ(m.s->GetTargetFilename(), "app");
    EXPECT_EQ(m.s->currentFilename(), "app.part");
    // The target's lock in the current folder; the working file gets its
    // name there.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.zs-lock"}) << outputDir;
    ASSERT_EQ(m.s->RenameFile("app.part").message(), "") << outputDir;
    std::vector<std::string> names = listDir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.part", "app.zs-lock"})) << outputDir;
    // Destroying the Syncer frees the target's lock for the next iteration. Removing app.part
    // makes the next listing start with only the lock again.
    m.s.reset();
    std::filesystem::remove(dir.Join("app.part"));
  }
  ASSERT_EQ(chdir(old), 0);
}

// The output folder does not exist, so creating the working file fails. The error names the folder
// and the ".part" path even though the file would not yet have a name.
TEST(SyncerNamingTest, WorkingFileCannotBeCreated) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  ControlOptions o;
  o.filename = "app";
  Made m = makeSyncer(testing::MakeControlFile("x", o), {missing, "", "", ""});
  EXPECT_EQ(m.s, nullptr);
  EXPECT_EQ(m.err.message(), "failed to create temporary file in " + missing + ": open " + missing +
                                 "/app.part: No such file or directory");
}

TEST(SyncerNamingTest, ParserErrorsPassUnchanged) {
  TempDir dir;
  // A control file that declares the old format version is rejected with ErrOldControlVersion. The
  // empty directory shows that parsing comes before any file is created.
  Made m = makeSyncer("zsync: 0.0.4\n\n", {dir.path(), "", "fb", ""});
  EXPECT_TRUE(m.err == ErrOldControlVersion);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// Each case runs six times with a fresh Syncer: reads of 1, 1000 and 1 MiB bytes, each with end of
// stream in a read of its own or together with the last data. count is the bytes of whole blocks
// taken in, and needed uses inclusive ranges, so {0, 9999} is the whole target.
TEST_F(TargetTest, SubmitTargetData) {
  const Error broken = Error::New("connection reset");
  // The 1808-byte last block followed by 2288 zero bytes fills a whole 4096-byte block, which is
  // accepted as the target's tail.
  std::string padded = slice(8192, 1808) + std::string(2288, '\0');
  // Block 0 is good and block 1 is all 'x'. The count of 8192 shows that the failing block's bytes
  // are counted, while only block 0 stops being needed.
  std::string bad1 = slice(0, 4096) + std::string(4096, 'x') + slice(8192, 1808);
  struct Case {
    const char* name;
    int64_t offset;
    std::string data;
    int64_t count;
    std::string err;
    std::vector<ByteRange> needed;  // afterwards
  } cases[] = {
      {"short last block", 8192, slice(8192, 1808), 1808, "", {{0, 8191}}},
      {"last block padded", 8192, padded, 4096, "", {{0, 8191}}},
      {"last block with garbage behind it",
       8192,
       slice(8192, 1808) + std::string(2288, 'x'),
       4096,
       kMismatch,
       {{0, 9999}}},
      {"short middle block", 0, slice(0, 5000), 4096, "unexpected EOF", {{4096, 9999}}},
      {"empty stream", 4096, "", 0, "", {{0, 9999}}},
      {"mismatch after a good block", 0, bad1, 8192, kMismatch, {{4096, 9999}}},
      {"whole target", 0, target_, 10000, "", {}},
      {"middle run", 4096, slice(4096, 4096), 4096, "", {{0, 4095}, {8192, 9999}}},
      {"a block beyond the end",
       8192,
       padded + std::string(4096, '\0'),
       4096,
       "received data beyond the end of the target (offset 12288)",
       {{0, 8191}}},
      {"part of a block beyond the end", 8192, padded + "abc", 4096, "unexpected EOF", {{0, 8191}}},
      {"offset beyond the end",
       12288,
       std::string(4096, '\0'),
       0,
       "received data beyond the end of the target (offset 12288)",
       {{0, 9999}}},
  };
  // Worked outcomes: "short middle block" reads 4096 + 904 bytes and then hits EOF, so only block
  // 0 counts. "part of a block beyond the end" overruns by 3 bytes and gets "unexpected EOF",
  // while a whole extra block gets the beyond-the-end error at 12288 = 3 * 4096.
  for (const Case& c : cases) {
    // Reads of 1 byte make every block straddle reads; 1 MiB is larger than any case's data, so
    // the data then arrives in one read.
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
      for (bool eofWithData : {false, true}) {
        auto s = make();
        ChunkReader r(c.data, chunk, eofWithData);
        Result<int64_t> got = s->SubmitTargetData(c.offset, r);
        std::string where = std::string(c.name) + ", reads of " + std::to_string(chunk) +
                            (eofWithData ? ", EOF with data" : "");
        EXPECT_EQ(got.value, c.count) << where;
        EXPECT_EQ(got.err.message(), c.err) << where;
        EXPECT_EQ(s->NeededByteRanges(), c.needed) << where;
      }
    }
  }
}

// The reader's own error must come back unchanged, with only whole blocks verified before it
// counted. A block whose last byte arrives with the error still counts, but the short last block
// does not: 10000 bytes ending in an error give 8192.
TEST_F(TargetTest, SubmitTargetDataReadErrors) {
  const Error broken = Error::New("connection reset");
  struct Case {
    const char* name;
    std::string data;  // delivered before the error (the error comes with its last bytes)
    int64_t count;
    std::vector<ByteRange> needed;
  } cases[] = {
      {"at once", "", 0, {{0, 9999}}},
      {"inside a block", slice(0, 5000), 4096, {{4096, 9999}}},
      {"with a block's last byte", slice(0, 4096), 4096, {{4096, 9999}}},
      {"with the short last block", target_, 8192, {{8192, 9999}}},
  };
  for (const Case& c : cases) {
    auto s = make();
    FailingReader r(c.data, broken);
    Result<int64_t> got = s->SubmitTargetData(0, r);
    EXPECT_EQ(got.value, c.count) << c.name;
    EXPECT_TRUE(got.err == broken) << c.name << ": " << got.err.message();
    EXPECT_EQ(s->NeededByteRanges(), c.needed) << c.name;
  }
}

// A target of many blocks, so that a stream spans several groups that are
// checksummed at the same time: the outcome must still be that of handing in
// one block after another.
TEST(SyncerLongStreamTest, OutcomeFollowsStreamOrder) {
  // 701 blocks of 1024 bytes, the last one 300 bytes long: 700 * 1024 + 300 = 717100 bytes.
  // Padding to whole blocks gives 717824 = 701 * 1024, which is the offset in the beyond-the-end
  // message.
  constexpr size_t kBs = 1024;
  constexpr size_t kBlocks = 701;
  const std::string target = RandomBytes((kBlocks - 1) * kBs + 300, 3);
  const std::string padded = target + std::string(kBs - 300, '\0');
  // Flips one bit inside the given block, so that block alone fails its checksum.
  auto corrupt = [&](std::string data, size_t block) {
    data[block * kBs + 7] ^= 1;
    return data;
  };
  // The inclusive last byte of the target, 717099, which ends every needed range below.
  const int64_t end = static_cast<int64_t>(target.size()) - 1;
  const Error broken = Error::New("connection reset");
  struct Case {
    const char* name;
    int64_t offset;
    std::string data;
    Error readErr;  // comes with the last bytes; none: the stream ends
    int64_t count;
    std::string err;
    std::vector<ByteRange> needed;
    int64_t fileLen;  // the working file's length afterwards
  } cases[] = {
      {"whole target",
       0,
       target,
       Error(),
       static_cast<int64_t>(target.size()),
       "",
       {},
       static_cast<int64_t>(padded.size())},
      {"from the middle",
       100 * kBs,
       target.substr(100 * kBs),
       Error(),
       static_cast<int64_t>(target.size() - 100 * kBs),
       "",
       {{0, 100 * kBs - 1}},
       static_cast<int64_t>(padded.size())},
      {"bad block deep in the stream",
       0,
       corrupt(target, 400),
       Error(),
       401 * kBs,
       kMismatch,
       {{400 * kBs, end}},
       400 * kBs},
      {"bad block first of its group",
       0,
       corrupt(target, 256),
       Error(),
       257 * kBs,
       kMismatch,
       {{256 * kBs, end}},
       256 * kBs},
      {"bad block last of its group",
       0,
       corrupt(target, 255),
       Error(),
       256 * kBs,
       kMismatch,
       {{255 * kBs, end}},
       255 * kBs},
      {"bad short last block",
       0,
       target.substr(0, target.size() - 1) + "!",
       Error(),
       static_cast<int64_t>(target.size()),
       kMismatch,
       {{700 * kBs, end}},
       700 * kBs},
      {"read error mid-stream",
       0,
       target.substr(0, 500 * kBs + 10),
       broken,
       500 * kBs,
       "connection reset",
       {{500 * kBs, end}},
       500 * kBs},
      {"bad block, then a read error",
       0,
       corrupt(target, 300).substr(0, 600 * kBs),
       broken,
       301 * kBs,
       kMismatch,
       {{300 * kBs, end}},
       300 * kBs},
      {"ends inside a middle block",
       0,
       target.substr(0, 500 * kBs + 10),
       Error(),
       500 * kBs,
       "unexpected EOF",
       {{500 * kBs, end}},
       500 * kBs},
      {"data beyond the target",
       0,
       padded + std::string(2 * kBs, 'x'),
       Error(),
       static_cast<int64_t>(padded.size()),
       "received data beyond the end of the target (offset 717824)",
       {},
       static_cast<int64_t>(padded.size())},
      {"bad block, then data beyond the target",
       0,
       corrupt(padded, 650) + std::string(2 * kBs, 'x'),
       Error(),
       651 * kBs,
       kMismatch,
       {{650 * kBs, end}},
       650 * kBs},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
      for (bool eofWithData : {false, true}) {
        // FailingReader ignores the chunk size and the EOF setting, so read-error cases run once.
        if (c.readErr && (chunk != 1000 || eofWithData)) continue;
        TempDir dir;
        ControlOptions o;
        o.blocksize = kBs;
        o.filename = "app";
        // Each run gets a fresh directory and Syncer, so file lengths and needed ranges start from
        // nothing.
        Made m = makeSyncer(testing::MakeControlFile(target, o), {dir.path(), "", "", ""});
        ASSERT_EQ(m.err.message(), "");
        // Named as the download finds it, so that its length can be seen.
        ASSERT_EQ(m.s->RenameFile(dir.Join("app.part")).message(), "");
        ChunkReader chunked(c.data, chunk, eofWithData);
        FailingReader failing(c.data, c.readErr);
        // Both readers are built each time, but a case with a read error is fed from FailingReader
        // only.
        Reader& r = c.readErr ? static_cast<Reader&>(failing) : chunked;
        Result<int64_t> got = m.s->SubmitTargetData(c.offset, r);
        std::string where = std::string(c.name) + ", reads of " + std::to_string(chunk) +
                            (eofWithData ? ", EOF with data" : "");
        // In a stream with a bad block, count includes the bad block, but the file stops before it
        // and everything from it to the end stays needed. Case names put blocks 255 and 256 on
        // either side of a group boundary.
        EXPECT_EQ(got.value, c.count) << where;
        EXPECT_EQ(got.err.message(), c.err) << where;
        EXPECT_EQ(m.s->NeededByteRanges(), c.needed) << where;
        // Nothing behind a failing block reaches the file.
        EXPECT_EQ(std::filesystem::file_size(m.s->currentFilename()),
                  static_cast<uintmax_t>(c.fileLen))
            << where;
      }
    }
  }
}

// An offset that is not a multiple of the blocksize ends the process instead of returning an
// error; 100 with blocksize 4096 is such an offset.
TEST_F(TargetTest, MisalignedOffsetStopsTheProcess) {
  auto s = make();
  MemoryReader r("data");
  EXPECT_DEATH(s->SubmitTargetData(100, r),
               "misaligned data block passed as target data \\(100, blocksize 4096\\)");
}

TEST_F(TargetTest, QueriesFollowKnownBlocks) {
  auto s = make();
  // Progress counts whole blocks, so the total is 3 * 4096 = 12288 even though the target is 10000
  // bytes.
  EXPECT_EQ(s->Progress(), std::make_pair(int64_t{0}, int64_t{12288}));
  EXPECT_EQ(s->Status(), StatusEmpty);
  EXPECT_EQ(s->NeededByteRanges(), (std::vector<ByteRange>{{0, 9999}}));

  // Submitting only block 1 takes the status from empty to partial and splits the needed range
  // around it.
  const std::string block1 = slice(4096, 4096);
  MemoryReader b1(block1);
  ASSERT_EQ(s->SubmitTargetData(4096, b1).err.message(), "");
  EXPECT_EQ(s->Progress(), std::make_pair(int64_t{4096}, int64_t{12288}));
  EXPECT_EQ(s->Status(), StatusPartial);
  EXPECT_EQ(s->NeededByteRanges(), (std::vector<ByteRange>{{0, 4095}, {8192, 9999}}));

  // Blocks that are already known may come again; after the whole target, progress is full and
  // nothing is needed.
  MemoryReader rest(target_);
  ASSERT_EQ(s->SubmitTargetData(0, rest).err.message(), "");
  EXPECT_EQ(s->Progress(), std::make_pair(int64_t{12288}, int64_t{12288}));
  EXPECT_EQ(s->Status(), StatusComplete);
  EXPECT_TRUE(s->NeededByteRanges().empty());
}

// A one-byte target still makes a full 4096-byte block for progress. The needed range {0, 0}
// covers its single byte, and the submit returns the 1 byte actually read.
TEST(SyncerQueryTest, OneByteTargetCountsWholeBlocks) {
  TempDir dir;
  ControlOptions o;
  o.blocksize = 4096;
  Made m = makeSyncer(testing::MakeControlFile("z", o), {dir.path(), "", "t", ""});
  ASSERT_EQ(m.err.message(), "");
  EXPECT_EQ(m.s->Progress(), std::make_pair(int64_t{0}, int64_t{4096}));
  EXPECT_EQ(m.s->NeededByteRanges(), (std::vector<ByteRange>{{0, 0}}));
  MemoryReader r("z");
  EXPECT_EQ(m.s->SubmitTargetData(0, r).value, 1);
  EXPECT_EQ(m.s->Progress(), std::make_pair(int64_t{4096}, int64_t{4096}));
}

// Every weak and strong checksum width read from the table must agree with
// what the engine computes from seed data: a seed holding the target (moved
// by a few bytes) must then yield every block.
TEST(SyncerSeedTest, RecordsOfEveryWidthMatchSeeds) {
  // Six blocks in all, five of 1024 bytes and one of 300. Five bytes of junk in front shift every
  // block off the block grid of the seed, so only the rolling search can find them.
  const std::string target = RandomBytes(5 * 1024 + 300, 7);
  const std::string seed = "junk!" + target;
  struct Case {
    int seqMatches, rsumBytes, checksumBytes;
    const char* strong;
  } cases[] = {
      {1, 4, 16, ""}, {1, 3, 16, "MD4"}, {1, 2, 8, "MD5"},      {1, 1, 16, "MD5"},
      {2, 4, 3, ""},  {2, 3, 5, "MD4"},  {2, 2, 28, "SHA-224"}, {2, 1, 20, "SHA-224"},
  };
  // Each row pairs a seqMatches value with weak checksum widths of 4 down to 1 byte and various
  // strong checksum widths and hash names.
  for (const Case& c : cases) {
    TempDir dir;
    ControlOptions o;
    o.blocksize = 1024;
    o.seqMatches = c.seqMatches;
    o.rsumBytes = c.rsumBytes;
    o.checksumBytes = c.checksumBytes;
    o.strongHash = c.strong;
    Made m = makeSyncer(testing::MakeControlFile(target, o), {dir.path(), "", "t", ""});
    std::string name = std::to_string(c.seqMatches) + "," + std::to_string(c.rsumBytes) + "," +
                       std::to_string(c.checksumBytes) + " " + c.strong;
    ASSERT_EQ(m.err.message(), "") << name;
    int64_t reported = -1;
    auto sink = m.s->NewSeedSink([&](int64_t n) { reported = n; });
    MemoryReader r(seed);
    Result<int64_t> read = sink->ReadFrom(r);
    EXPECT_EQ(read.err.message(), "") << name;
    EXPECT_EQ(m.s->Status(), StatusComplete) << name;
    // StrongHit above zero shows that blocks were taken through strong checksum matches.
    EXPECT_GT(m.s->RStats().StrongHit, 0) << name;
    // Finalize with no argument moves the complete file to the target name, and the target's
    // content is then read back from the returned path.
    auto [path, err] = m.s->Finalize();
    EXPECT_EQ(err.message(), "") << name;
    EXPECT_EQ(testing::ReadFileOrDie(path), target) << name;
  }
}

// A failed rename keeps the old name and the message gives both paths. Writes then keep going
// through the same open file under its ".part" name.
TEST_F(TargetTest, RenameFile) {
  auto s = make();
  const std::string part = dir_.Join("app.part");
  EXPECT_EQ(s->currentFilename(), part);
  EXPECT_FALSE(std::filesystem::exists(part));
  ASSERT_EQ(s->RenameFile(part).message(), "");
  EXPECT_EQ(s->currentFilename(), part);
  std::vector<std::string> names = listDir(dir_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.part", "app.zs-lock"}));

  const std::string bad = dir_.Join("no/such/dir");
  EXPECT_EQ(s->RenameFile(bad).message(),
            "rename " + part + " " + bad + ": No such file or directory");
  EXPECT_EQ(s->currentFilename(), part);

  // The engine keeps writing through the same open file.
  const std::string block1 = slice(4096, 4096);
  MemoryReader r(block1);
  ASSERT_EQ(s->SubmitTargetData(4096, r).err.message(), "");
  // Only block 1 was submitted, so the file ends right after it and the bytes from 4096 on are
  // exactly that block.
  EXPECT_EQ(testing::ReadFileOrDie(part).substr(4096), block1);
}

// Digests may be in upper or lower case, on an SHA-1 line or as File-Hash with SHA-1 or SHA-256.
// An empty File-Hash value does not make the check fail. A digest of other data, or one that is
// too short, one character too long or of another algorithm's length, gives "checksum mismatch".
TEST_F(TargetTest, FinalizeWholeFileDigest) {
  const std::string other = RandomBytes(10000, 99);
  struct Case {
    const char* name;
    WholeFileHash hash;
    bool upper;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {"SHA-1 lower case", WholeFileHash::kSHA1Line, false, {}, ""},
      {"SHA-1 upper case", WholeFileHash::kSHA1Line, true, {}, ""},
      {"File-Hash SHA-1", WholeFileHash::kFileHashSHA1, false, {}, ""},
      {"File-Hash SHA-256 upper case", WholeFileHash::kFileHashSHA256, true, {}, ""},
      {"no digest", WholeFileHash::kNone, false, {}, ""},
      {"empty digest skips the test", WholeFileHash::kSHA1Line, false, {"File-Hash: SHA-1:"}, ""},
      {"digest of other data",
       WholeFileHash::kNone,
       false,
       {"SHA-1: " + testing::HexDigest(other, 3)},
       "checksum mismatch"},
      {"digest too short",
       WholeFileHash::kNone,
       false,
       {"File-Hash: SHA-256:abc"},
       "checksum mismatch"},
      {"digest one too long",
       WholeFileHash::kNone,
       false,
       {"File-Hash: SHA-1:" + testing::HexDigest(target_, 3) + "0"},
       "checksum mismatch"},
      {"SHA-256 digest under SHA-1",
       WholeFileHash::kNone,
       false,
       {"File-Hash: SHA-1:" + testing::HexDigest(target_, 5)},
       "checksum mismatch"},
  };
  for (const Case& c : cases) {
    ControlOptions o;
    o.wholeHash = c.hash;
    o.upperCaseDigest = c.upper;
    // extraHeaders adds these lines as they stand; the cases that bring their own digest turn off
    // the generated one with kNone.
    o.extraHeaders = c.extra;
    auto s = make(o);
    MemoryReader r(target_);
    ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "") << c.name;
    const std::string part = dir_.Join("app.part");
    ASSERT_EQ(s->RenameFile(part).message(), "") << c.name;
    // On success the returned path is the target, and the ".part" name is gone. On failure it is
    // the ".part" path.
    auto [path, err] = s->Finalize();
    EXPECT_EQ(err.message(), c.err) << c.name;
    const std::string target = dir_.Join("app");
    if (c.err.empty()) {
      EXPECT_EQ(path, target) << c.name;
      EXPECT_EQ(testing::ReadFileOrDie(target), target_) << c.name;
      EXPECT_FALSE(std::filesystem::exists(part)) << c.name;
      EXPECT_EQ(s->GetTargetFilename(), target) << c.name;
    } else {
      // The ".part" file stays, already cut to the target's length.
      EXPECT_EQ(path, part) << c.name;
      EXPECT_EQ(std::filesystem::file_size(part), 10000u) << c.name;
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    // Removed so that the next case's Finalize does not find an old file under the target name.
    std::filesystem::remove(target);
  }
}

// A block that target data brings a second time is written again, and the
// whole-file check covers the file as it is then, though its start may have
// been hashed while other bytes were in place: here the working file was
// spoilt behind the engine's back and is mended by the second copy.
TEST_F(TargetTest, FinalizeChecksBlocksWrittenAgain) {
  auto s = make();
  MemoryReader r(target_);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  ASSERT_EQ(s->RenameFile(dir_.Join("app.part")).message(), "");
  {
    // Opening the working file by name is possible only because RenameFile gave it one just
    // before.
    auto f = File::Open(s->currentFilename(), O_WRONLY);
    ASSERT_EQ(f.err.message(), "");
    const std::string junk(4096, 'x');
    ASSERT_EQ(
        f.value.WriteAt({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}, 0).message(),
        "");
  }
  const std::string first = slice(0, 4096);
  MemoryReader again(first);
  // The resubmitted block 0 is checked again and written again, and its 4096 bytes count as read.
  Result<int64_t> got = s->SubmitTargetData(0, again);
  ASSERT_EQ(got.err.message(), "");
  ASSERT_EQ(got.value, 4096);
  auto [path, err] = s->Finalize();
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("app")), target_);
}

// Finalize on an incomplete transfer moves, cuts and forgets nothing. The file keeps its 8192
// bytes, and status, progress and needed ranges are unchanged, so the transfer can go on.
TEST_F(TargetTest, FinalizeIncompleteChangesNothing) {
  auto s = make();
  const std::string first = slice(0, 8192);
  MemoryReader r(first);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  const std::string cur = dir_.Join("app.part");
  ASSERT_EQ(s->RenameFile(cur).message(), "");
  auto [path, err] = s->Finalize();
  EXPECT_EQ(err.message(), "file is not complete");
  EXPECT_EQ(path, cur);
  EXPECT_EQ(std::filesystem::file_size(cur), 8192u);
  EXPECT_EQ(s->Status(), StatusPartial);
  EXPECT_EQ(s->Progress(), std::make_pair(int64_t{8192}, int64_t{12288}));
  EXPECT_EQ(s->NeededByteRanges(), (std::vector<ByteRange>{{8192, 9999}}));

  // The transfer can still be completed and finalised.
  const std::string tail = slice(8192, 1808);
  MemoryReader last(tail);
  ASSERT_EQ(s->SubmitTargetData(8192, last).err.message(), "");
  auto [path2, err2] = s->Finalize();
  EXPECT_EQ(err2.message(), "");
  EXPECT_EQ(testing::ReadFileOrDie(path2), target_);
}

TEST_F(TargetTest, FinalizedTargetLengthTimeAndPermissions) {
  ControlOptions o;
  // The mtime header carries a fractional second and a time zone offset, and both must reach the
  // finished file.
  o.mtime = "Mon, 02 Jan 2006 15:04:05.5 -0700";
  auto s = make(o);
  // Block 2 is submitted whole, so the file is longer than the target until
  // Finalize cuts it.
  const std::string padded = target_ + std::string(2288, '\0');
  MemoryReader r(padded);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  ASSERT_EQ(s->RenameFile(dir_.Join("app.part")).message(), "");
  ASSERT_EQ(std::filesystem::file_size(s->currentFilename()), 12288u);
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  auto [path, err] = s->Finalize();
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(path, dir_.Join("app"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10000);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~currentUmask());
  // The fractional .5 of a second arrives as 500000000 nanoseconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 1136239445);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  // The access time is not taken from the header: it is no earlier than the moment before
  // Finalize.
  EXPECT_GE(st.st_atim.tv_sec, before.tv_sec);
  EXPECT_EQ(s->GetTargetFilename(), path);
}

// Also a working file that never had a name: it takes the target's name
// straight away, with its permissions.
TEST_F(TargetTest, FinalizeWithoutMTimeLeavesTheTimeAlone) {
  auto s = make();
  MemoryReader r(target_);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  auto [path, err] = s->Finalize();
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(path, dir_.Join("app"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // With no mtime header the modification time is left as the writes set it, so it lies close to
  // the present.
  EXPECT_GE(st.st_mtim.tv_sec, before.tv_sec - 60);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~currentUmask());
  EXPECT_EQ(testing::ReadFileOrDie(path), target_);
  s.reset();
  // After the Syncer is gone, only the target remains: no lock file and no working file.
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"app"});
}

// A folder under the target name makes the final rename fail. The error wraps the rename's own
// message, and the file stays under ".part", already cut to 10000 bytes.
TEST_F(TargetTest, FinalizeCannotMoveOntoADirectory) {
  auto s = make();
  MemoryReader r(target_);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  const std::string part = dir_.Join("app.part");
  ASSERT_EQ(s->RenameFile(part).message(), "");
  std::filesystem::create_directory(dir_.Join("app"));
  auto [path, err] = s->Finalize();
  const std::string target = dir_.Join("app");
  EXPECT_EQ(err.message(), "unable to move " + part + " to " + target + ": rename " + part + " " +
                               target + ": Is a directory");
  EXPECT_EQ(path, part);
  EXPECT_EQ(std::filesystem::file_size(part), 10000u);
}

// The first Syncer holds the target's lock file from creation until it is destroyed.
TEST_F(TargetTest, OneTransferPerTarget) {
  auto first = make();
  const std::string part = dir_.Join("app.part");
  ASSERT_EQ(first->RenameFile(part).message(), "");
  const std::string block0 = slice(0, 4096);
  MemoryReader r(block0);
  ASSERT_EQ(first->SubmitTargetData(0, r).err.message(), "");
  const std::string lock = dir_.Join("app.zs-lock");
  EXPECT_TRUE(std::filesystem::is_regular_file(lock));
  std::vector<std::string> before = listDir(dir_.path());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<std::string>{"app.part", "app.zs-lock"}));

  // A second transfer to the same target, named either way, is refused and
  // leaves the folder as it was.
  ControlOptions o;
  o.blocksize = 4096;
  o.filename = "app";
  const std::string control = testing::MakeControlFile(target_, o);
  // The same target is named twice, once through the control file's Filename and once through an
  // override under "dir/.". Both resolve to the same path and so meet the same lock.
  for (const TargetOptions& opts :
       {TargetOptions{dir_.path(), "", "", ""}, TargetOptions{dir_.path() + "/.", "", "", "app"}}) {
    Made second = makeSyncer(control, opts);
    // The busy error can be tested with Is, and its message names the target path.
    EXPECT_TRUE(second.err.Is(ErrTargetBusy)) << second.err.message();
    EXPECT_EQ(second.err.message(),
              "cannot update " + dir_.Join("app") + ": another run is working on the same target");
    EXPECT_EQ(second.s, nullptr);
    std::vector<std::string> after = listDir(dir_.path());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
  // The refused attempts left the first transfer's data as it was.
  EXPECT_EQ(testing::ReadFileOrDie(part).substr(0, 4096), block0);

  // Another target in the same folder has a lock of its own.
  Made other = makeSyncer(control, {dir_.path(), "", "", "other"});
  EXPECT_EQ(other.err.message(), "");

  // Once the first lets go, the target is free again.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(part)) << "the .part file stays to resume from";
  Made third = makeSyncer(control, {dir_.path(), "", "", ""});
  EXPECT_EQ(third.err.message(), "");
}

// app.zs-new is the name the working file has from the start when unnamed files are refused.
TEST_F(TargetTest, AbandonRemovesOnlyAWorkingFileWithoutItsPartName) {
  const std::string part = dir_.Join("app.part");
  const std::string own = dir_.Join("app.zs-new");
  const std::string bad = dir_.Join("no/such/dir");
  struct Case {
    const char* name;
    std::string renameTo;  // empty: no rename
    bool stays;            // the working file is still there afterwards
  } cases[] = {
      {"never renamed", "", false},
      {"rename failed", bad, false},
      {"renamed to .part", part, true},
  };
  // Unnamed working files, and named ones where the file system refuses
  // unnamed files: either way only the ".part" file outlives the transfer.
  for (bool refuseUnnamed : {false, true}) {
    // This switch affects every working file made afterwards, so it is set back to false after the
    // loop.
    WorkFile::RefuseUnnamedForTesting(refuseUnnamed);
    for (const Case& c : cases) {
      const std::string where = std::string(c.name) + (refuseUnnamed ? ", named" : ", unnamed");
      auto s = make();
      EXPECT_EQ(s->currentFilename(), part) << where;
      // With unnamed files refused, the working file exists right away as app.zs-new; otherwise it
      // has no name at all.
      EXPECT_EQ(std::filesystem::exists(own), refuseUnnamed) << where;
      EXPECT_FALSE(std::filesystem::exists(part)) << where;
      const std::string block0 = slice(0, 4096);
      MemoryReader r(block0);
      ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "") << where;
      if (!c.renameTo.empty()) {
        const std::string err = s->RenameFile(c.renameTo).message();
        if (c.stays) {
          EXPECT_EQ(err, "") << where;
        } else {
          // In both modes the failed rename's message gives the app.zs-new path as its source.
          EXPECT_EQ(err, "rename " + own + " " + bad + ": No such file or directory") << where;
          EXPECT_EQ(s->currentFilename(), part) << where;
        }
      }
      s->Abandon();
      // Abandon removes the working file unless it holds the ".part" name, and it removes the lock
      // too: the listing is taken while the Syncer still exists.
      EXPECT_EQ(listDir(dir_.path()),
                c.stays ? std::vector<std::string>{"app.part"} : std::vector<std::string>{})
          << where;
      // The queries still answer.
      EXPECT_EQ(s->Status(), StatusPartial) << where;
      // A second Abandon, and destroying the Syncer afterwards, change nothing more on disk.
      s->Abandon();
      s.reset();
      EXPECT_EQ(std::filesystem::exists(part), c.stays) << where;
      std::filesystem::remove(part);
    }
  }
  WorkFile::RefuseUnnamedForTesting(false);

  // A finished target stays, of course.
  auto s = make();
  MemoryReader r(target_);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  ASSERT_EQ(s->Finalize().err.message(), "");
  s.reset();
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("app")), target_);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"app"});
}

// A folder under the lock's name makes opening the lock fail. The working file made before locking
// is removed again.
TEST_F(TargetTest, LockFileCannotBeCreated) {
  std::filesystem::create_directory(dir_.Join("app.zs-lock"));
  ControlOptions o;
  o.filename = "app";
  Made m = makeSyncer(testing::MakeControlFile(target_, o), {dir_.path(), "", "", ""});
  const std::string lock = dir_.Join("app.zs-lock");
  EXPECT_EQ(m.err.message(), "failed to lock " + lock + ": open " + lock + ": Is a directory");
  EXPECT_EQ(m.s, nullptr);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"app.zs-lock"})
      << "the working file is removed again";
}

// A name of up to 247 bytes simply gains ".zs-lock", which gives 255 bytes. A longer last element
// keeps its first 230 bytes and gains a digest of the whole name plus ".zs-lock", so the element
// stays 255 bytes long.
TEST(SyncerLockNameTest, EveryTargetHasALockFileName) {
  const std::string n247(247, 'a');
  const std::string n248(248, 'a');
  const std::string n255(255, 'a');
  EXPECT_EQ(Syncer::LockFilename("app"), "app.zs-lock");
  EXPECT_EQ(Syncer::LockFilename("/d/x/app"), "/d/x/app.zs-lock");
  EXPECT_EQ(Syncer::LockFilename("/d/" + n247), "/d/" + n247 + ".zs-lock");
  // Longer names keep a prefix and gain a digest of the whole name.
  for (const std::string& name : {n248, n255, n255.substr(1) + "b"}) {
    // The same name gives the same lock name on each call, so separate runs agree on which file to
    // lock.
    const std::string lock = Syncer::LockFilename("/d/" + name);
    EXPECT_EQ(lock.size(), 3u + 255u) << name;
    EXPECT_EQ(lock.substr(0, 3 + 230), "/d/" + name.substr(0, 230));
    EXPECT_TRUE(lock.ends_with(".zs-lock")) << lock;
    EXPECT_EQ(Syncer::LockFilename("/d/" + name), lock) << "stable";
  }
  // These two names agree in length and in their first 230 bytes and differ only at the end, yet
  // their lock names differ: the digest covers the whole name.
  EXPECT_NE(Syncer::LockFilename(n255), Syncer::LockFilename(n255.substr(1) + "b"));
  EXPECT_NE(Syncer::LockFilename(n248), Syncer::LockFilename(n255));
}

// A different file is renamed onto the ".part" name after the data was verified. Finalize refuses
// to move it, creates no target and leaves the foreign file's content alone.
TEST_F(TargetTest, FinalizeMovesOnlyTheVerifiedFile) {
  auto s = make();
  MemoryReader r(target_);
  ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "");
  const std::string part = dir_.Join("app.part");
  ASSERT_EQ(s->RenameFile(part).message(), "");
  // Something outside the lock puts another file under the .part name.
  const std::string foreign = RandomBytes(10000, 7);
  dir_.WriteFile("foreign", foreign);
  ASSERT_EQ(::rename(dir_.Join("foreign").c_str(), part.c_str()), 0);

  auto [path, err] = s->Finalize();
  const std::string target = dir_.Join("app");
  EXPECT_EQ(err.message(), "unable to move " + part + " to " + target +
                               ": the file under that name is not the one that was verified");
  EXPECT_EQ(path, part);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(testing::ReadFileOrDie(part), foreign);
}

// Given a name for the old target, Finalize keeps it there as the verified
// file takes the target's name, by a second name where links work (the
// cases here; tests/cmd/zsync/old_target_test.cc has the others); every
// failure leaves each file under the name it had before. A working file
// that never got its ".part" name is no exception.
TEST_F(TargetTest, FinalizeKeepsTheOldTarget) {
  // Three names are checked after each Finalize(backup): the target, the ".part" file and the
  // backup, app.zs-old. holds records each one as its content, "(absent)" or "(folder)".
  const std::string old = RandomBytes(5000, 3);
  const std::string older = RandomBytes(3000, 4);
  const std::string foreign = RandomBytes(10000, 7);
  const auto absent = std::string("(absent)");
  const auto folder = std::string("(folder)");
  const std::string app = dir_.Join("app");
  const std::string part = dir_.Join("app.part");
  const std::string backup = dir_.Join("app.zs-old");
  struct Case {
    const char* name;
    bool oldTarget;                    // an old file stands under the target's name
    bool renamed;                      // the working file got its ".part" name
    std::vector<std::string> headers;  // extra control-file lines
    std::function<void(const TempDir&)> setup;
    std::string err;  // whole message; "" for success
    // What each name holds afterwards.
    std::string app, part, backup;
  };
  // A folder with something in it cannot be replaced by the old target, so the old target is not
  // moved and the error is ErrOldTargetNotMoved.
  const auto folderHoldingAFile = [](const TempDir& d) {
    ::mkdir(d.Join("app.zs-old").c_str(), 0755);
    d.WriteFile("app.zs-old/keep", "k");
  };
  // The message for that case wraps the failed rename of the target to the backup name.
  const std::string notMoved =
      "unable to back up old file " + app + ", rename " + app + " " + backup + ": Is a directory";
  // An older backup file and an empty folder under the backup name both give way to the old
  // target. In every failure the target keeps its old content and the verified file stays under
  // ".part".
  const std::vector<Case> cases = {
      {"old target", true, true, {}, {}, "", target_, absent, old},
      {"old target, never renamed", true, false, {}, {}, "", target_, absent, old},
      {"no old target", false, true, {}, {}, "", target_, absent, absent},
      {"no old target, never renamed", false, false, {}, {}, "", target_, absent, absent},
      {"an older backup",
       true,
       true,
       {},
       [&](const TempDir& d) { d.WriteFile("app.zs-old", older); },
       "",
       target_,
       absent,
       old},
      {"an empty folder under the backup name",
       true,
       true,
       {},
       [](const TempDir& d) { ::mkdir(d.Join("app.zs-old").c_str(), 0755); },
       "",
       target_,
       absent,
       old},
      {"a folder holding a file under the backup name",
       true,
       true,
       {},
       folderHoldingAFile,
       notMoved,
       old,
       target_,
       folder},
      {"a folder holding a file under the backup name, never renamed",
       true,
       false,
       {},
       folderHoldingAFile,
       notMoved,
       old,
       target_,
       folder},
      {"checksum mismatch",
       true,
       true,
       {"SHA-1: " + std::string(40, '0')},
       [&](const TempDir& d) { d.WriteFile("app.zs-old", older); },
       "checksum mismatch",
       old,
       target_,
       older},
      {"another file under the .part name",
       true,
       true,
       {},
       [&](const TempDir& d) {
         d.WriteFile("foreign", foreign);
         ::rename(d.Join("foreign").c_str(), d.Join("app.part").c_str());
       },
       "unable to move " + part + " to " + app +
           ": the file under that name is not the one that was verified",
       old,
       foreign,
       absent},
      // Put there by something outside the lock after the run began.
      {"a folder under the target's name",
       false,
       true,
       {},
       [](const TempDir& d) { ::mkdir(d.Join("app").c_str(), 0755); },
       "cannot update " + app + ": not a regular file",
       folder,
       target_,
       absent},
  };
  // The folder test comes first, because ReadFileOrDie cannot read a folder and would record a
  // failure.
  const auto holds = [](const std::string& path) {
    if (std::filesystem::is_directory(path)) return std::string("(folder)");
    return std::filesystem::exists(path) ? testing::ReadFileOrDie(path) : std::string("(absent)");
  };
  for (const Case& c : cases) {
    // The cases share dir_, so the three names are cleared before each one.
    for (const char* name : {"app", "app.part", "app.zs-old"}) {
      std::filesystem::remove_all(dir_.Join(name));
    }
    if (c.oldTarget) dir_.WriteFile("app", old);
    ControlOptions o;
    // A case that gives its own digest line turns off the generated digest, so its line is the
    // only one checked.
    if (!c.headers.empty()) o.wholeHash = WholeFileHash::kNone;
    o.extraHeaders = c.headers;
    auto s = make(o);
    MemoryReader r(target_);
    ASSERT_EQ(s->SubmitTargetData(0, r).err.message(), "") << c.name;
    if (c.renamed) {
      ASSERT_EQ(s->RenameFile(part).message(), "") << c.name;
    }
    // setup runs after the data is in and the ".part" rename is done, just before Finalize, like
    // interference from outside during the run.
    if (c.setup) c.setup(dir_);

    auto [path, err] = s->Finalize(backup);
    EXPECT_EQ(err.message(), c.err) << c.name;
    // ErrOldTargetNotMoved marks only the failure to move the old target to the backup name.
    EXPECT_EQ(err.Is(ErrOldTargetNotMoved), c.err == notMoved) << c.name;
    EXPECT_EQ(path, c.err.empty() ? app : part) << c.name;
    EXPECT_TRUE(holds(app) == c.app) << c.name;
    EXPECT_TRUE(holds(part) == c.part) << c.name;
    EXPECT_TRUE(holds(backup) == c.backup) << c.name;
    s.reset();
    std::vector<std::string> left = listDir(dir_.path());
    // No case, successful or failed, leaves a ".zs-new" file behind once the Syncer is gone.
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) {
      return n.ends_with(".zs-new");
    })) << c.name;
  }
}

}  // namespace
}  // namespace deltamend
