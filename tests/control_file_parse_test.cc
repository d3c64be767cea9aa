// The control-file reader: header lines, their failures, and the block table.
#include "control_file_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/digest/digest.h"
#include "syncer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_readers.h"

namespace deltamend {
namespace {

using testing::ChunkReader;
using testing::FailingReader;

// The parser alone, on a fresh record.
Result<std::unique_ptr<ControlFile>> parseStream(Reader& r) {
  // Each call gets its own record, so no field carries over between cases. The record is returned
  // even when err is set, and callers read its fields only after checking for an empty message.
  auto control = std::make_unique<ControlFile>();
  Error err = parseControlFile(r, *control);
  return {std::move(control), err};
}

// Wraps the string in a MemoryReader so the whole input can be read in one parse.
Result<std::unique_ptr<ControlFile>> parse(const std::string& data) {
  MemoryReader r(data);
  return parseStream(r);
}

// An empty string means the parse succeeded. Tests compare this text exactly, so changing the
// wording of any message breaks them.
std::string errText(const std::string& data) { return parse(data).err.message(); }

// A header of the given lines behind the first line, its empty line, and
// a block table of one record (4 + 16 bytes) for the default settings.
std::string oneBlock(const std::string& lines) {
  // Example: oneBlock("Length: 1\nBlocksize: 2048\n") has 13 bytes for the first line, 26 for the
  // two lines and 1 for the empty line, then 20 table bytes, 60 in all. Each line passed in must
  // end in "\n" so that the added "\n" forms the empty line.
  return "zsync: 0.6.2\n" + lines + "\n" + std::string(20, 'r');
}

TEST(ControlFileParseTest, HeaderFailures) {
  // base supplies both required fields, so each case appended to it reaches the check for its own
  // line instead of stopping on missing fields.
  const std::string base = "Length: 1\nBlocksize: 2048\n";
  // The value is everything after the first ": ", so "Blocksize:  2048" keeps its second space and
  // fails. Keys are matched case-sensitively. A lone Blocksize of 3000 is rejected by its range
  // check before the missing Length is noticed. Hash-Lengths is split on commas without trimming,
  // so " 3" is reported as a bad rsumBytes. Rejected bounds include seqMatches 0 and 3, rsumBytes
  // 0 and 5, and checksumBytes 2 or below. MD4 and MD5 reject 20, SHA-224 rejects 29. A Z-Map2
  // count N is followed by 4*N raw bytes.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"last line without newline", "zsync: 0.6.2\nLength: 5", "EOF"},
      {"no empty line", "zsync: 0.6.2\nLength: 5\n", "EOF"},
      {"empty first line", "\nzsync: 0.6.2\n", "required fields missing from zsync control file"},
      {"web page", "<html>\n<body>\n", "bad line: <html>"},
      {"colon without space", "zsync:0.6.2\n\n", "bad line: zsync:0.6.2"},
      {"first key not zsync", "Length: 5\n\n", "not a zsync file"},
      {"old version", "zsync: 0.0.4\n\n", "zsync 0.0.4 control files are not supported"},
      {"empty version accepted", "zsync: \n\n", "required fields missing from zsync control file"},
      {"second zsync line", oneBlock(base + "zsync: 0.6.2\n"), "unknown header: zsync"},
      {"key in lower case", oneBlock("length: 1\n"), "unknown header: length"},
      {"key without space", oneBlock("Length:1\n"), "bad line: Length:1"},
      // A bad line may be a URL line with its password: the message masks it.
      {"URL without space", oneBlock(base + "URL:http://u:p@h/a\n"),
       "bad line: URL:http://u:***@h/a"},
      {"URL behind a tab", oneBlock(base + "URL\thttps://me:s3cr:et@h:8/a?x=1\n"),
       "bad line: URL\thttps://me:***@h:8/a?x=1"},
      {"two URLs", oneBlock(base + "x http://a:b@h/ y,ftp://c:d@g\n"),
       "bad line: x http://a:***@h/ y,ftp://c:***@g"},
      {"scheme-relative URL", oneBlock(base + "URL://u:p@h/\n"), "bad line: URL://u:***@h/"},
      {"URL without password", oneBlock(base + "URL:http://u@h/\n"), "bad line: URL:http://u@h/"},
      {"unknown key", oneBlock(base + "X-Foo: 1\n"), "unknown header: X-Foo"},
      {"no Length", oneBlock("Blocksize: 2048\n"),
       "required fields missing from zsync control file"},
      {"Length 0", oneBlock("Length: 0\nBlocksize: 2048\n"),
       "required fields missing from zsync control file"},
      {"no Blocksize", oneBlock("Length: 1\n"), "required fields missing from zsync control file"},
      {"Blocksize 0", oneBlock("Length: 1\nBlocksize: 0\n"),
       "required fields missing from zsync control file"},
      {"Blocksize 3000", oneBlock("Blocksize: 3000\n"), "nonsensical blocksize 3000"},
      {"Blocksize -2048", oneBlock("Blocksize: -2048\n"), "nonsensical blocksize -2048"},
      {"Blocksize smallest number", oneBlock("Blocksize: -9223372036854775808\n"),
       "nonsensical blocksize -9223372036854775808"},
      {"Blocksize not a number", oneBlock("Blocksize: 2k\n"), "bad blocksize: 2k"},
      {"Blocksize with space", oneBlock("Blocksize:  2048\n"), "bad blocksize:  2048"},
      {"Length not a number", oneBlock("Length: 0x10\n"), "bad length: 0x10"},
      {"Length sign only", oneBlock("Length: -\n"), "bad length: -"},
      {"Length above 64 bits", oneBlock("Length: 9223372036854775808\n"),
       "bad length: 9223372036854775808"},
      {"Length empty", oneBlock("Length: \n"), "bad length: "},
      {"Hash-Lengths two parts", oneBlock(base + "Hash-Lengths: 2,4\n"), "bad hash lengths: 2,4"},
      {"Hash-Lengths four parts", oneBlock(base + "Hash-Lengths: 2,4,8,1\n"),
       "bad hash lengths: 2,4,8,1"},
      {"Hash-Lengths spaces", oneBlock(base + "Hash-Lengths: 2, 3, 8\n"), "bad rsumBytes:  3"},
      {"Hash-Lengths bad seqMatches", oneBlock(base + "Hash-Lengths: x,3,8\n"),
       "bad seqMatches: x"},
      {"Hash-Lengths bad checksumBytes", oneBlock(base + "Hash-Lengths: 2,3,\n"),
       "bad checksumBytes: "},
      {"seqMatches 3", oneBlock(base + "Hash-Lengths: 3,4,16\n"),
       "nonsensical hash lengths: 3,4,16"},
      {"seqMatches 0", oneBlock(base + "Hash-Lengths: 0,4,16\n"),
       "nonsensical hash lengths: 0,4,16"},
      {"rsumBytes 5", oneBlock(base + "Hash-Lengths: 1,5,16\n"),
       "nonsensical hash lengths: 1,5,16"},
      {"rsumBytes 0", oneBlock(base + "Hash-Lengths: 1,0,16\n"),
       "nonsensical hash lengths: 1,0,16"},
      {"checksumBytes 2", oneBlock(base + "Hash-Lengths: 1,4,2\n"),
       "nonsensical strong hash size specified: 2"},
      {"checksumBytes negative", oneBlock(base + "Hash-Lengths: 1,4,-1\n"),
       "nonsensical strong hash size specified: -1"},
      {"checksumBytes 20 under MD4", oneBlock(base + "Hash-Lengths: 1,4,20\n"),
       "nonsensical strong hash size specified: 20"},
      {"checksumBytes 20 under MD5",
       oneBlock(base + "Hash-Lengths: 1,4,20\nStrong-Hash-Algorithm: MD5\n"),
       "nonsensical strong hash size specified: 20"},
      {"checksumBytes 29 under SHA-224",
       oneBlock(base + "Strong-Hash-Algorithm: SHA-224\nHash-Lengths: 1,4,29\n"),
       "nonsensical strong hash size specified: 29"},
      {"algorithm in lower case", oneBlock(base + "Strong-Hash-Algorithm: md4\n"),
       "unsupported strong checksum algorithm: md4"},
      {"algorithm SHA-1", oneBlock(base + "Strong-Hash-Algorithm: SHA-1\n"),
       "unsupported strong checksum algorithm: SHA-1"},
      {"SHA-1 of 39", oneBlock(base + "SHA-1: " + std::string(39, 'a') + "\n"),
       "SHA-1 digest wrong length"},
      {"SHA-1 of 41", oneBlock(base + "SHA-1: " + std::string(41, 'a') + "\n"),
       "SHA-1 digest wrong length"},
      {"bad MTime", oneBlock(base + "MTime: yesterday\n"), "bad mtime: yesterday"},
      {"Z-URL without URL", oneBlock(base + "Z-URL: x.gz\n"),
       "zsync file only offers compressed download options - not supported in this version"},
      {"Safe with a space", oneBlock(base + "Safe: X-A, X-B\nX-B: 1\n"), "unknown header: X-B"},
      {"Z-Map2 not a number", oneBlock(base + "Z-Map2: many\n"), "bad Z-Map2 size: many"},
      {"Z-Map2 stream ends at once", "zsync: 1\nZ-Map2: 1\n", "EOF"},
      {"Z-Map2 stream ends inside", "zsync: 1\nZ-Map2: 3\n12345", "unexpected EOF"},
      // \r\n line ends: the \r stays in every value, and the empty line that
      // holds only \r is a line without ": ".
      {"CRLF Blocksize", "zsync: 0.6.2\r\nBlocksize: 2048\r\nLength: 1\r\n\r\n",
       "bad blocksize: 2048\r"},
      {"CRLF empty line", "zsync: 0.6.2\r\nURL: http://h/x\r\nFilename: x\r\n\r\n", "bad line: \r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(c.input), c.want) << c.name;
  }
}

// Compares with Error's operator== against the exported error objects, so callers can branch on
// identity and not on message text.
TEST(ControlFileParseTest, ErrorValuesKeepTheirIdentity) {
  // The last case cuts the 60-byte oneBlock at 50. That leaves 40 header bytes, then the 4 weak
  // bytes and 6 of the 16 strong bytes, so the stream ends inside a field and gives
  // ErrUnexpectedEOF rather than ErrEOF.
  struct Case {
    std::string input;
    const Error* want;
  } cases[] = {
      {"Length: 5\n\n", &ErrNotZsync},
      {"zsync: 0.0.4\n\n", &ErrOldControlVersion},
      {"zsync: 1\n\n", &ErrMissingFields},
      {oneBlock("Length: 1\nBlocksize: 2048\nZ-URL: a\n"), &ErrCompressedOnly},
      {"", &ErrEOF},
      {oneBlock("Length: 1\nBlocksize: 2048\n").substr(0, 50), &ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    Error err = parse(c.input).err;
    // Both messages are printed because == alone reports only true or false.
    EXPECT_TRUE(err == *c.want) << c.want->message() << " got " << err.message();
  }
}

// A leading plus is accepted on numbers. Table sizes follow Hash-Lengths: 2,3,8 gives one 11-byte
// record, 1,4,20 gives 24 bytes and 1,4,28 gives 32. With SHA-224, 20 is accepted even when
// Hash-Lengths comes first, so the size is judged against the algorithm regardless of line order.
// A SHA-1 line is checked only for length. Z-URL passes when a URL line appears before or after
// it. Z-Map2 bytes may hold newlines and ": " without being read as lines. An unknown version
// after "zsync: " is accepted.
TEST(ControlFileParseTest, AcceptedHeaders) {
  const std::string base = "Length: 1\nBlocksize: 2048\n";
  // Safe names are split on commas without trimming, so " X-B" with its leading space becomes an
  // allowed key, and "Safe: " allows the empty key of ": ignored".
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"plus sign", oneBlock("Length: +1\nBlocksize: +2048\n")},
      {"Hash-Lengths 2,3,8",
       "zsync: 1\n" + base + "Hash-Lengths: 2,3,8\n\n" + std::string(11, 'r')},
      {"SHA-224 after Hash-Lengths",
       "zsync: 1\n" + base + "Hash-Lengths: 1,4,20\nStrong-Hash-Algorithm: SHA-224\n\n" +
           std::string(24, 'r')},
      {"SHA-224 before Hash-Lengths",
       "zsync: 1\n" + base + "Strong-Hash-Algorithm: SHA-224\nHash-Lengths: 1,4,28\n\n" +
           std::string(32, 'r')},
      {"SHA-1 of 40 non-hex", oneBlock(base + "SHA-1: " + std::string(40, 'z') + "\n")},
      {"Safe two keys", oneBlock(base + "Safe: X-A,X-B\nX-A: 1\nX-B: 2\n")},
      {"Safe key with its space", oneBlock(base + "Safe: X-A, X-B\n X-B: 1\n")},
      {"Safe empty key", oneBlock(base + "Safe: \n: ignored\n")},
      {"Min-Version", oneBlock(base + "Min-Version: 99.0\nMin-Version: \n")},
      {"Z-URL with a URL", oneBlock(base + "Z-URL: x.gz\nURL: x\n")},
      {"URL before Z-URL", oneBlock("URL: x\n" + base + "Z-URL: x.gz\n")},
      {"Safe resets Z-URL", oneBlock(base + "Z-URL: a.gz\nZ-URL: b.gz\nSafe: Z-URL\n")},
      {"Z-Map2 of 0", oneBlock(base + "Z-Map2: 0\n")},
      {"Z-Map2 with newlines",
       oneBlock(base + "Z-Map2: 3\n" + std::string("\n\n\nab: \n\n\n\n\0\0", 12))},
      {"File-Hash unknown name", oneBlock(base + "File-Hash: sha-1:abc\nFile-Hash: nothing\n")},
      {"unknown version", "zsync: 9.9-beta\n" + base + "\n" + std::string(20, 'r')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(c.input), "") << c.name;
  }
}

// Only "\n" ends a line, so Filename and the second URL keep their "\r". The first URL shows that
// only the first ": " separates key from value. The 60 table bytes are exactly 3 default records,
// and the bytes after them cause no error.
TEST(ControlFileParseTest, FieldsFromTheHeader) {
  const std::string input =
      "zsync: 0.6.2\n"
      "Filename: sub/dir/app-1.2\r\n"
      "MTime: Tue, 10 Oct 2023 12:34:56 +0200\n"
      "Blocksize: 1024\n"
      "Length: 3000\n"
      "URL: http://example.com/a: b\n"
      "URL: relative/app\r\n"
      "SHA-1: 0123456789abcdefABCDEF0123456789abcdef01\n"
      "\n" +
      std::string(3 * 20, 'r') + "ignored trailing bytes";
  auto [s, err] = parse(input);
  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(s->fileLength, 3000);
  EXPECT_EQ(s->blockSize, 1024);
  // 3000 bytes in blocks of 1024 gives ceil(3000/1024) = 3 blocks, matching the 60 table bytes.
  EXPECT_EQ(s->blocks, 3);
  EXPECT_EQ(s->urls, (std::vector<std::string>{"http://example.com/a: b", "relative/app\r"}));
  EXPECT_EQ(s->targetFilename, "sub/dir/app-1.2\r");
  // The hex is stored as written, with its mixed case.
  EXPECT_EQ(s->checksum, "0123456789abcdefABCDEF0123456789abcdef01");
  EXPECT_EQ(s->checksumMethod, digest::kSHA1);
  EXPECT_TRUE(s->hasMtime);
  EXPECT_EQ(s->mtime.tv_sec, 1696934096);  // 2023-10-10 10:34:56 UTC
  ASSERT_NE(s->rs.get(), nullptr);
  // The parsed table is kept in rs with one entry per block.
  EXPECT_EQ(s->rs.get()->blocks(), 3);

  // Without MTime, SHA-1 or URL lines, these fields keep their empty defaults.
  auto [plain, err2] = parse(oneBlock("Length: 1\nBlocksize: 2048\n"));
  ASSERT_EQ(err2.message(), "");
  EXPECT_FALSE(plain->hasMtime);
  EXPECT_EQ(plain->checksum, "");
  EXPECT_TRUE(plain->urls.empty());
}

// checksum and method follow the last digest line that names a known algorithm. A later File-Hash
// overrides an earlier SHA-1 line, and the reverse also holds. The value is everything after the
// first colon following the name, so "a:b" keeps its colon. An empty value sets the method but
// clears the checksum. Names are case-sensitive. A File-Hash with no colon or an unsupported name
// changes nothing, leaving method 0 when no other line set it.
TEST(ControlFileParseTest, WholeFileDigestLines) {
  const std::string sha1 = "SHA-1: " + std::string(40, 'a') + "\n";
  struct Case {
    const char* name;
    std::string lines;
    std::string checksum;
    uint64_t method;
  } cases[] = {
      {"none", "", "", 0},
      {"SHA-1 line", sha1, std::string(40, 'a'), digest::kSHA1},
      {"File-Hash SHA-256", "File-Hash: SHA-256:abc\n", "abc", digest::kSHA256},
      {"File-Hash SHA-1 after SHA-1", sha1 + "File-Hash: SHA-1:xyz\n", "xyz", digest::kSHA1},
      {"SHA-1 after File-Hash", "File-Hash: SHA-256:abc\n" + sha1, std::string(40, 'a'),
       digest::kSHA1},
      {"empty File-Hash clears", sha1 + "File-Hash: SHA-1:\n", "", digest::kSHA1},
      {"value holds colons", "File-Hash: SHA-256:a:b\n", "a:b", digest::kSHA256},
      {"lower-case name ignored", sha1 + "File-Hash: sha-256:abc\n", std::string(40, 'a'),
       digest::kSHA1},
      {"no colon ignored", "File-Hash: SHA-256\n", "", 0},
      {"other name ignored", "File-Hash: MD5:abc\n", "", 0},
  };
  for (const Case& c : cases) {
    auto [s, err] = parse(oneBlock("Length: 1\nBlocksize: 2048\n" + c.lines));
    ASSERT_EQ(err.message(), "") << c.name;
    EXPECT_EQ(s->checksum, c.checksum) << c.name;
    EXPECT_EQ(s->checksumMethod, c.method) << c.name;
  }
}

// The day name is not compared with the date, but "Monday" is rejected. The month is matched
// without regard to case. The hour may have one or two digits, while day, minute and second need
// two and the year four. A fraction after "." or "," is cut to nanoseconds. The offset must have
// four digits, so "GMT" and "+00" fail.
TEST(ControlFileParseTest, MTimeValues) {
  // Worked numbers: -0700 adds 7*3600 = 25200 to 1136214245, giving 1136239445. +0130 subtracts
  // 5400 from 951782400, giving 951777000. ".25" becomes 250000000 ns, and a 12-digit fraction
  // keeps its first 9 digits. Out-of-range calendar values and a trailing "\r" are rejected.
  struct Case {
    std::string value;
    bool ok;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", true, 1136239445, 0},
      {"Mon, 02 Jan 2006 15:04:05 +0000", true, 1136214245, 0},
      {"mon, 02 JAN 2006 15:04:05 +0000", true, 1136214245, 0},
      {"Fri, 02 Jan 2006 15:04:05 +0000", true, 1136214245, 0},  // day name not compared
      {"Mon, 02 Jan 2006 5:04:05 +0000", true, 1136178245, 0},   // one-digit hour
      {"Mon, 02 Jan 2006 15:04:05.25 +0000", true, 1136214245, 250000000},
      {"Mon, 02 Jan 2006 15:04:05,123456789123 +0000", true, 1136214245, 123456789},
      {"Thu, 01 Jan 1970 00:00:00 +0000", true, 0, 0},
      {"Wed, 31 Dec 1969 23:59:59 +0000", true, -1, 0},
      {"Tue, 29 Feb 2000 00:00:00 +0130", true, 951777000, 0},
      {"Mon, 02 Jan 2006 15:04:05 +0000\r", false, 0, 0},
      {"Mon, 02 Jan 2006 15:04:05 GMT", false, 0, 0},
      {"Mon, 2 Jan 2006 15:04:05 +0000", false, 0, 0},
      {"Mon, 02 Jan 06 15:04:05 +0000", false, 0, 0},
      {"Mon, 02 Jan 2006 15:4:05 +0000", false, 0, 0},
      {"Mon, 02 Jan 2006 15:04:05 +00", false, 0, 0},
      {"Mon, 02 Jan 2006 15:04:05. +0000", false, 0, 0},
      {"Mon, 30 Feb 2006 15:04:05 +0000", false, 0, 0},
      {"Mon, 00 Jan 2006 15:04:05 +0000", false, 0, 0},
      {"Mon, 02 Jan 2006 24:00:00 +0000", false, 0, 0},
      {"Mon, 02 Jan 2006 15:60:00 +0000", false, 0, 0},
      {"Mon, 02 Jan 2006 15:04:60 +0000", false, 0, 0},
      {"Mon, 02 Foo 2006 15:04:05 +0000", false, 0, 0},
      {"Monday, 02 Jan 2006 15:04:05 +0000", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Each value is the only MTime line in an otherwise valid header, so any error comes from that
    // line. The rejected value is quoted whole in the message.
    auto [s, err] = parse(oneBlock("Length: 1\nBlocksize: 2048\nMTime: " + c.value + "\n"));
    if (!c.ok) {
      EXPECT_EQ(err.message(), "bad mtime: " + c.value);
      continue;
    }
    ASSERT_EQ(err.message(), "") << c.value;
    EXPECT_EQ(s->mtime.tv_sec, c.sec) << c.value;
    EXPECT_EQ(s->mtime.tv_nsec, c.nsec) << c.value;
  }
}

// blocks is the length divided by the block size, rounded up: 4097/2048 gives 3. The last two rows
// use 2^31, one past the largest 32-bit signed value.
TEST(ControlFileParseTest, NumberOfBlocks) {
  struct Case {
    int64_t length, blocksize, blocks;
  } cases[] = {
      {1, 2048, 1},
      {2048, 2048, 1},
      {4096, 2048, 2},
      {4097, 2048, 3},
      {5, 1, 5},
      {int64_t{1} << 31, int64_t{1} << 31, 1},
      {(int64_t{1} << 31) + 1, int64_t{1} << 31, 2},
  };
  for (const Case& c : cases) {
    std::string header = "zsync: 1\nLength: " + std::to_string(c.length) +
                         "\nBlocksize: " + std::to_string(c.blocksize) + "\n\n";
    // The table is sized for the expected count with the default 20-byte records, so a larger
    // computed count ends in an EOF message.
    auto [s, err] = parse(header + std::string(c.blocks * 20, 'r'));
    ASSERT_EQ(err.message(), "") << c.length << "/" << c.blocksize;
    EXPECT_EQ(s->blocks, c.blocks) << c.length << "/" << c.blocksize;
  }
}

// Where the stream stops inside the block table decides between "EOF" (at
// the border of a field) and "unexpected EOF" (inside one).
TEST(ControlFileParseTest, BlockTableEnds) {
  // 3 blocks, records of 3 + 5 bytes.
  const std::string header = "zsync: 1\nLength: 5000\nBlocksize: 2048\nHash-Lengths: 1,3,5\n\n";
  // Records here are 8 bytes, 3 weak and 5 strong. Counts ending on a field border (0, 3, 8, 11)
  // give "EOF", and counts ending inside a field (1, 4, 15, 23) give "unexpected EOF". 24 bytes, 3
  // full records, completes the table, and any extra bytes are ignored.
  struct Case {
    size_t tableBytes;
    std::string want;
  } cases[] = {
      {0, "EOF"},
      {1, "unexpected EOF"},
      {3, "EOF"},
      {4, "unexpected EOF"},
      {8, "EOF"},
      {11, "EOF"},
      {15, "unexpected EOF"},
      {23, "unexpected EOF"},
      {24, ""},
      {1000, ""},
  };
  for (const Case& c : cases) {
    // Reads of 1, 7 and 4096 bytes split the table at different points, so the result must depend
    // only on where the data stops.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      ChunkReader r(header + std::string(c.tableBytes, 'r'), chunk);
      EXPECT_EQ(parseStream(r).err.message(), c.want)
          << c.tableBytes << " table bytes, reads of " << chunk;
    }
  }
}

TEST(ControlFileParseTest, StreamErrorsPassUnchanged) {
  const Error broken = Error::New("connection reset");
  // "Z-Map2: 2" takes the raw bytes "12345678", then the empty line follows, then the 20-byte
  // table.
  const std::string full = oneBlock("Length: 1\nBlocksize: 2048\nZ-Map2: 2\n12345678");
  // Fail at every length: inside the header, inside Z-Map2, inside the table.
  for (size_t n = 0; n < full.size(); ++n) {
    FailingReader r(full.substr(0, n), broken);
    Error err = parseStream(r).err;
    // Comparison is by identity, so the reader's error must not be replaced by ErrEOF or
    // ErrUnexpectedEOF, even where the data stops at a field border.
    EXPECT_TRUE(err == broken) << n << ": " << err.message();
  }
  // An error that comes with the table's last bytes is never read.
  FailingReader r(full, broken);
  EXPECT_EQ(parseStream(r).err.message(), "");
}

// Lines and fields that straddle reads of the 4096-byte buffer.
TEST(ControlFileParseTest, LongLinesAndSmallReads) {
  // The 10000-byte URL spans more than two buffers. The 8000 newline bytes of Z-Map2 2000 (4 bytes
  // per unit) must be taken as raw data and not as the empty line; the "\n" after them is the real
  // one.
  const std::string url(10000, 'u');
  const std::string input = "zsync: 1\nURL: " + url +
                            "\nLength: 1\nBlocksize: 1024\nZ-Map2: 2000\n" +
                            std::string(8000, '\n') + "\n" + std::string(20, 'r');
  // Read sizes of 1, one below and one above the buffer, and larger than the whole input.
  for (size_t chunk : {size_t{1}, size_t{4095}, size_t{4097}, size_t{100000}}) {
    ChunkReader r(input, chunk);
    auto [s, err] = parseStream(r);
    ASSERT_EQ(err.message(), "") << chunk;
    EXPECT_EQ(s->urls, std::vector<std::string>{url}) << chunk;
  }
}

// The fuzzer starts from these; each must make a Syncer.
TEST(ControlFileParseTest, FuzzSeedCorpusIsValid) {
  // Counting the files makes the test fail on an empty corpus directory instead of passing with no
  // checks.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(DELTAMEND_SOURCE_DIR
                                                           "/fuzz/corpus/control_file_parse")) {
    testing::TempDir dir;
    const std::string data = testing::ReadFileOrDie(e.path().string());
    MemoryReader r(data);
    // This goes through Syncer::NewFromControlFile and not the bare parser, so each seed must also
    // satisfy that construction. Each seed gets its own temporary directory.
    auto [s, err] = Syncer::NewFromControlFile(r, {dir.path(), "", "fallback", ""});
    EXPECT_EQ(err.message(), "") << e.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace deltamend
