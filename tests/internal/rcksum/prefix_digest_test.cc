#include "internal/rcksum/prefix_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "tests/support/control_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::rcksum {
namespace {

std::string HexOf(digest::Hasher h) {
  uint8_t out[digest::kMaxSize];
  const size_t n = h.Final(out);
  return HexEncode(std::span<const uint8_t>(out, n));
}

// What Finalize does with a PrefixDigest: the hasher it hands over, fed with
// the file from hashed() on.
std::string FinishDigest(PrefixDigest& d, const File& f) {
  digest::Hasher h = d.TakeHasher();
  std::vector<uint8_t> buf(1000);
  for (int64_t off = d.hashed();;) {
    const ssize_t n = ::pread(f.fd(), buf.data(), buf.size(), off);
    if (n <= 0) break;
    h.Update({buf.data(), static_cast<size_t>(n)});
    off += n;
  }
  return HexOf(h);
}

// The digest is that of the file's bytes however much of it was announced
// as known, in whatever steps, and with the last block cut to the length.
TEST(PrefixDigestTest, DigestOfTheFileWhateverWasKnown) {
  constexpr int64_t kBlock = 4096;
  const std::string data = testing::RandomBytes(10 * kBlock + 123, 7);
  struct Case {
    const char* name;
    std::vector<int64_t> advances;  // known prefixes announced, in blocks
    uint64_t id;
  } cases[] = {
      {"nothing known", {}, digest::kSHA1},
      {"all at once", {11}, digest::kSHA1},
      {"in steps", {1, 2, 5, 9, 11}, digest::kSHA1},
      {"part of it", {3, 4}, digest::kSHA1},
      {"smaller counts change nothing", {6, 2, 6, 1}, digest::kSHA1},
      {"beyond the length", {12, 100}, digest::kSHA1},
      {"SHA-256", {4, 11}, digest::kSHA256},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The file holds the last block whole (zero-filled), as a working file
    // does before Finalize cuts it; the digest covers the length only.
    const std::string padded = data + std::string(11 * kBlock - data.size(), '\0');
    testing::WriteFileOrDie(dir.Join("f"), padded);
    auto f = File::Open(dir.Join("f"), O_RDONLY);
    ASSERT_EQ(f.err.message(), "") << c.name;
    PrefixDigest d(f.value, c.id, kBlock, static_cast<int64_t>(data.size()));
    for (int64_t n : c.advances) d.Advance(n);
    digest::Hasher h = d.TakeHasher();
    EXPECT_LE(d.hashed(), static_cast<int64_t>(data.size())) << c.name;
    h.Update({reinterpret_cast<const uint8_t*>(data.data()) + d.hashed(),
              data.size() - static_cast<size_t>(d.hashed())});
    EXPECT_EQ(HexOf(h), testing::HexDigest(data, c.id)) << c.name;
  }
}

// Bytes hashed before the file changed under them count for nothing once
// the change is announced: the digest is that of the file as it is.
TEST(PrefixDigestTest, InvalidatedDigestStartsOver) {
  constexpr int64_t kBlock = 1024;
  const std::string before = testing::RandomBytes(64 * kBlock, 1);
  std::string after = before;
  after[5] ^= 1;
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("f"), before);
  auto f = File::Open(dir.Join("f"), O_RDWR);
  ASSERT_EQ(f.err.message(), "");
  PrefixDigest d(f.value, digest::kSHA1, kBlock, static_cast<int64_t>(before.size()));
  d.Advance(64);
  d.Invalidate();
  ASSERT_EQ(
      f.value.WriteAt({reinterpret_cast<const uint8_t*>(after.data()), after.size()}, 0).message(),
      "");
  d.Advance(64);
  EXPECT_EQ(FinishDigest(d, f.value), testing::HexDigest(after, digest::kSHA1));
  EXPECT_EQ(d.hashed(), 0);
}

// A file shorter than what was announced (cut behind the digest's back):
// the background read stops, and the caller reads the file itself.
TEST(PrefixDigestTest, FileShorterThanAnnounced) {
  constexpr int64_t kBlock = 1024;
  const std::string data = testing::RandomBytes(3 * kBlock, 2);
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("f"), data);
  auto f = File::Open(dir.Join("f"), O_RDONLY);
  ASSERT_EQ(f.err.message(), "");
  PrefixDigest d(f.value, digest::kSHA1, kBlock, 8 * kBlock);
  d.Advance(8);
  EXPECT_EQ(FinishDigest(d, f.value), testing::HexDigest(data, digest::kSHA1));
}

// Stopping (as a transfer that is given up does) ends the thread whether or
// not anything was announced; a second Stop and the destructor do nothing
// more.
TEST(PrefixDigestTest, StopEndsTheThread) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("f"), testing::RandomBytes(1 << 20, 3));
  auto f = File::Open(dir.Join("f"), O_RDONLY);
  ASSERT_EQ(f.err.message(), "");
  for (int64_t known : {0, 1, 256}) {
    PrefixDigest d(f.value, digest::kMD5, 4096, 1 << 20);
    d.Advance(known);
    d.Stop();
    d.Stop();
  }
}

}  // namespace
}  // namespace deltamend::rcksum
