// The control-file writer against records and headers worked out by hand,
// so that the writer and the parser cannot share one misreading of the
// format.
#include "tests/support/control_writer.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "internal/digest/digest.h"

namespace deltamend::testing {
namespace {

// Each integer becomes one char, so 0x00 and values above 0x7F are kept as bytes.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A digest through the digest facility, for blocks without a published value.
std::string rawDigest(std::string_view data, uint64_t id) {
  digest::Hasher h(id);
  h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  uint8_t out[digest::kMaxSize];
  // Final fills the buffer and returns the digest length, which bounds the string.
  size_t n = h.Final(out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

TEST(ControlWriterTest, RecordsOfATinyFile) {
  // "abc" in blocks of 2: "ab" and "c" padded with one zero byte.
  // "ab":   A = 97 + 98 = 0x00C3, B = 2*97 + 98 = 292 = 0x0124.
  // "c\0":  A = 99 = 0x0063,      B = 2*99 + 0 = 198 = 0x00C6.
  const std::string md4ab = rawDigest("ab", digest::kMD4).substr(0, 3);
  const std::string md4c0 = rawDigest(std::string("c\0", 2), digest::kMD4).substr(0, 3);
  // The weak sum is written big-endian as A then B, 16 bits each, and rsumBytes keeps only its
  // last bytes. 4 gives 00 C3 01 24, 3 drops the leading 00, 2 keeps only B, and 1 keeps only B's
  // low byte. Each record ends with the first checksumBytes = 3 bytes of the block's MD4 digest.
  struct Case {
    int rsumBytes;
    std::string weak0, weak1;
  } cases[] = {
      {4, bytes({0x00, 0xC3, 0x01, 0x24}), bytes({0x00, 0x63, 0x00, 0xC6})},
      {3, bytes({0xC3, 0x01, 0x24}), bytes({0x63, 0x00, 0xC6})},
      {2, bytes({0x01, 0x24}), bytes({0x00, 0xC6})},
      {1, bytes({0x24}), bytes({0xC6})},
  };
  for (const Case& c : cases) {
    ControlOptions o;
    o.blocksize = 2;
    o.rsumBytes = c.rsumBytes;
    o.checksumBytes = 3;
    o.wholeHash = WholeFileHash::kNone;
    std::string got = MakeControlFile("abc", o);
    std::string header = "zsync: 0.6.2\nBlocksize: 2\nLength: 3\nHash-Lengths: 1," +
                         std::to_string(c.rsumBytes) + ",3\n\n";
    EXPECT_EQ(got, header + c.weak0 + md4ab + c.weak1 + md4c0) << "rsumBytes " << c.rsumBytes;
  }
}

TEST(ControlWriterTest, StrongChecksumsAgainstPublishedDigests) {
  // One block of "a" (block size 1): A = B = 97. Digests of "a" from
  // RFC 1320 (MD4) and RFC 1321 (MD5).
  struct Case {
    const char* algo;
    int checksumBytes;
    std::string strong;
  } cases[] = {
      {"", 16, unhex("bde52cb31de33e46245e05fbdbd6fb24")},
      {"MD4", 5, unhex("bde52cb31d")},
      {"MD5", 16, unhex("0cc175b9c0f1b6a831c399e269772661")},
  };
  // An empty algo writes no Strong-Hash-Algorithm line and uses MD4, the same 16 bytes as the
  // first test vector. MD4 with 5 bytes keeps the digest's first 5. writeHashLengths false omits
  // Hash-Lengths. The one weak record is 00 61 00 61.
  for (const Case& c : cases) {
    ControlOptions o;
    o.blocksize = 1;
    o.checksumBytes = c.checksumBytes;
    o.strongHash = c.algo;
    o.writeHashLengths = false;
    o.wholeHash = WholeFileHash::kNone;
    std::string header = "zsync: 0.6.2\nBlocksize: 1\nLength: 1\n";
    if (*c.algo) header += std::string("Strong-Hash-Algorithm: ") + c.algo + "\n";
    EXPECT_EQ(MakeControlFile("a", o), header + "\n" + bytes({0, 97, 0, 97}) + c.strong)
        << c.algo << " " << c.checksumBytes;
  }
}

TEST(ControlWriterTest, HeaderLines) {
  ControlOptions o;
  o.blocksize = 4;
  o.checksumBytes = 3;
  o.filename = "abc";
  o.mtime = FormatMTime(1136214245);
  o.urls = {"http://h/abc", "abc"};
  o.safe = "X-A,X-B";
  o.zmap2 = std::string("\n\n\n\n\0\0\0\1", 8);
  o.extraHeaders = {"X-A: 1"};
  // "abc" is padded to 4 with a zero byte. A = 97+98+99+0 = 294 = 0x0126, and B = 4*97 + 3*98 +
  // 2*99 + 1*0 = 880 = 0x0370.
  const std::string rec = bytes({0x01, 0x26, 0x03, 0x70}) +
                          rawDigest(std::string("abc\0", 4), digest::kMD4).substr(0, 3);
  struct Case {
    WholeFileHash hash;
    bool upper;
    std::string line;
  } cases[] = {
      {WholeFileHash::kSHA1Line, false, "SHA-1: a9993e364706816aba3e25717850c26c9cd0d89d\n"},
      {WholeFileHash::kSHA1Line, true, "SHA-1: A9993E364706816ABA3E25717850C26C9CD0D89D\n"},
      {WholeFileHash::kFileHashSHA1, false,
       "File-Hash: SHA-1:a9993e364706816aba3e25717850c26c9cd0d89d\n"},
      {WholeFileHash::kFileHashSHA256, false,
       "File-Hash: SHA-256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
      {WholeFileHash::kNone, false, ""},
  };
  // o is reused, and only wholeHash and upperCaseDigest change between cases. Z-Map2's count of 2
  // comes from its 8 bytes, which follow raw, then the extra headers, then the empty line.
  for (const Case& c : cases) {
    o.wholeHash = c.hash;
    o.upperCaseDigest = c.upper;
    std::string want =
        "zsync: 0.6.2\n"
        "Filename: abc\n"
        "MTime: Mon, 02 Jan 2006 15:04:05 +0000\n"
        "Blocksize: 4\n"
        "Length: 3\n"
        "Hash-Lengths: 1,4,3\n"
        "Safe: X-A,X-B\n"
        "URL: http://h/abc\n"
        "URL: abc\n" +
        c.line + "Z-Map2: 2\n" + std::string("\n\n\n\n\0\0\0\1", 8) + "X-A: 1\n\n" + rec;
    EXPECT_EQ(MakeControlFile("abc", o), want) << c.line;
  }
}

}  // namespace
}  // namespace deltamend::testing
