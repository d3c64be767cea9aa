// Writes .zsync control files for tests and demos: from the target's bytes
// and a few options, the header lines and the block table.
//
// The block records are computed here on their own (weak sums by hand,
// strong digests through internal/digest), not with the engine, so a fault
// in the engine's checksums cannot hide behind a writer that shares it.
#ifndef DELTAMEND_TESTS_SUPPORT_CONTROL_WRITER_H_
#define DELTAMEND_TESTS_SUPPORT_CONTROL_WRITER_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace deltamend::testing {

// Which whole-file digest line to write.
enum class WholeFileHash {
  kNone,
  kSHA1Line,        // "SHA-1: <hex>"
  kFileHashSHA1,    // "File-Hash: SHA-1:<hex>"
  kFileHashSHA256,  // "File-Hash: SHA-256:<hex>"
};

struct ControlOptions {
  std::string version = "0.6.2";  // value of the first line
  int64_t blocksize = 2048;
  // Written as "Hash-Lengths: seq,rsum,checksum" when writeHashLengths.
  int seqMatches = 1;
  int rsumBytes = 4;
  int checksumBytes = 16;
  bool writeHashLengths = true;
  // "MD4", "MD5" or "SHA-224"; empty writes no line (MD4 is the default).
  std::string strongHash;
  WholeFileHash wholeHash = WholeFileHash::kSHA1Line;
  bool upperCaseDigest = false;
  std::string mtime;     // raw "MTime" value; empty writes no line
  std::string filename;  // raw "Filename" value; empty writes no line
  std::vector<std::string> urls;
  std::string safe;  // raw "Safe" value; empty writes no line
  // When set, a "Z-Map2" line with size() / 4 as its count and these bytes
  // (size() must be a multiple of 4).
  std::optional<std::string> zmap2;
  // Raw lines (without "\n") written last in the header.
  std::vector<std::string> extraHeaders;
  // Length to declare; by default the target's length.
  std::optional<int64_t> length;
};

// One block's record: the last rsumBytes bytes of big-endian A*65536+B,
// then the first checksumBytes bytes of the block's digest. data is one
// whole block (the caller pads the last one).
std::string BlockRecord(std::string_view block, const ControlOptions& opts);

// The complete control file for target.
std::string MakeControlFile(std::string_view target, const ControlOptions& opts);

// The same for the file at path.
Result<std::string> MakeControlFileFromPath(const std::string& path, const ControlOptions& opts);

// Lower-case hexadecimal digest of data under the digest id.
std::string HexDigest(std::string_view data, uint64_t digestId);

// "Mon, 02 Jan 2006 15:04:05 +0000" for t, in UTC.
std::string FormatMTime(time_t t);

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_CONTROL_WRITER_H_
