/*
 * Builds the text of a zsync control file: header lines in a fixed order taken from
 * ControlOptions, a blank line, then one binary record per block of the target. Each block record
 * joins a weak sum computed here with a truncated strong digest from digest::Hasher. HexDigest
 * supplies the whole-file digest line. MakeControlFileFromPath reads a whole file and hands it to
 * MakeControlFile, and FormatMTime gives a value for the mtime option.
 */
#include "tests/support/control_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "internal/base/io.h"
#include "internal/digest/digest.h"

namespace deltamend::testing {
namespace {

// Any other name, including an empty or unknown one, falls back to MD4.
uint64_t strongId(const std::string& name) {
  if (name == "MD5") return digest::kMD5;
  if (name == "SHA-224") return digest::kSHA224;
  return digest::kMD4;
}

std::string digestBytes(std::string_view data, uint64_t id) {
  digest::Hasher h(id);
  h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  uint8_t out[digest::kMaxSize];
  // Final returns how many bytes it wrote, which depends on the algorithm, so only that many are
  // kept.
  size_t n = h.Final(out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string HexDigest(std::string_view data, uint64_t digestId) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digestBytes(data, digestId)) {
    // High nibble first: byte 0xa5 gives "a5".
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

std::string BlockRecord(std::string_view block, const ControlOptions& opts) {
  // a sums the bytes and b sums the running values of a, both modulo 65536 through the casts; for
  // "ab" (97, 98), a goes 97 then 195 and b goes 97 then 292.
  uint16_t a = 0, b = 0;
  for (unsigned char c : block) {
    a = static_cast<uint16_t>(a + c);
    b = static_cast<uint16_t>(b + a);
  }
  const char weak[4] = {static_cast<char>(a >> 8), static_cast<char>(a & 0xff),
                        static_cast<char>(b >> 8), static_cast<char>(b & 0xff)};
  // weak holds A then B big-endian; starting at weak + 4 - rsumBytes keeps the last rsumBytes
  // bytes, so rsumBytes 2 keeps B alone; rsumBytes must be between 0 and 4.
  std::string rec(weak + 4 - opts.rsumBytes, opts.rsumBytes);
  // substr keeps at most checksumBytes bytes; asking for more than the digest's size yields the
  // whole digest.
  rec += digestBytes(block, strongId(opts.strongHash)).substr(0, opts.checksumBytes);
  return rec;
}

std::string MakeControlFile(std::string_view target, const ControlOptions& opts) {
  std::string out = "zsync: " + opts.version + "\n";
  if (!opts.filename.empty()) out += "Filename: " + opts.filename + "\n";
  if (!opts.mtime.empty()) out += "MTime: " + opts.mtime + "\n";
  out += "Blocksize: " + std::to_string(opts.blocksize) + "\n";
  // length changes only the declared value; the block table below always comes from target, so the
  // two can disagree on purpose.
  out += "Length: " + std::to_string(opts.length.value_or(target.size())) + "\n";
  if (opts.writeHashLengths) {
    out += "Hash-Lengths: " + std::to_string(opts.seqMatches) + "," +
           std::to_string(opts.rsumBytes) + "," + std::to_string(opts.checksumBytes) + "\n";
  }
  if (!opts.strongHash.empty()) out += "Strong-Hash-Algorithm: " + opts.strongHash + "\n";
  if (!opts.safe.empty()) out += "Safe: " + opts.safe + "\n";
  for (const std::string& url : opts.urls) out += "URL: " + url + "\n";
  std::string hex;
  switch (opts.wholeHash) {
    case WholeFileHash::kNone:
      break;
    case WholeFileHash::kSHA1Line:
      out += "SHA-1: ";
      hex = HexDigest(target, digest::kSHA1);
      break;
    case WholeFileHash::kFileHashSHA1:
      out += "File-Hash: SHA-1:";
      hex = HexDigest(target, digest::kSHA1);
      break;
    case WholeFileHash::kFileHashSHA256:
      out += "File-Hash: SHA-256:";
      hex = HexDigest(target, digest::kSHA256);
      break;
  }
  if (opts.wholeHash != WholeFileHash::kNone) {
    // Only the hex digits change case; the "File-Hash: SHA-1:" prefix stays as written.
    if (opts.upperCaseDigest) std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    out += hex + "\n";
  }
  if (opts.zmap2) {
    out += "Z-Map2: " + std::to_string(opts.zmap2->size() / 4) + "\n";
    // The bytes are appended raw with no newline after them; the caller's bytes decide what
    // follows.
    out += *opts.zmap2;
  }
  for (const std::string& line : opts.extraHeaders) out += line + "\n";
  // The blank line ends the header; binary block records follow directly.
  out += "\n";

  const size_t bs = static_cast<size_t>(opts.blocksize);
  // The last block is padded with zeros to bs: 5000 bytes at blocksize 2048 give three records,
  // the third over 904 bytes and 1144 zeros. An empty target gives no records.
  for (size_t off = 0; off < target.size(); off += bs) {
    std::string block(target.substr(off, bs));
    block.resize(bs, '\0');
    out += BlockRecord(block, opts);
  }
  return out;
}

Result<std::string> MakeControlFileFromPath(const std::string& path, const ControlOptions& opts) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (f.err) return {"", f.err};
  std::string data;
  uint8_t buf[65536];
  for (;;) {
    ReadResult rr = f.value.Read(buf);
    // Bytes are appended before the error check, so data returned together with EOF is kept.
    data.append(reinterpret_cast<const char*>(buf), rr.n);
    if (rr.err.Is(ErrEOF)) break;
    if (rr.err) return {"", rr.err};
  }
  return {MakeControlFile(data, opts), Error()};
}

std::string FormatMTime(time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  // Built by hand: the names must be English whatever the locale.
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace deltamend::testing
