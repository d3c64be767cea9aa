// Reader of the .zsync control file: a text header of "Key: value" lines,
// an empty line, then one binary record per block that goes straight into
// the engine.
#include "control_file_parse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control_file_limits.h"
#include "internal/base/date_scan.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/digest/digest.h"
#include "internal/rcksum/rcksum.h"
#include "internal/uri/uri.h"

namespace deltamend {

const Error ErrNotZsync = Error::New("not a zsync file");
const Error ErrOldControlVersion = Error::New("zsync 0.0.4 control files are not supported");
const Error ErrMissingFields = Error::New("required fields missing from zsync control file");
const Error ErrCompressedOnly = Error::New(
    "zsync file only offers compressed download options - not supported in this version");

namespace {

// Largest block size and block count the engine and the transfer can handle:
// block numbers are 32-bit signed, and offsets within one block must fit in
// 31 bits.
constexpr int64_t kMaxBlockSize = int64_t{1} << 31;
constexpr int64_t kMaxBlocks = std::numeric_limits<rcksum::BlockID>::max();

// One pass over the stream through a fixed buffer. The underlying reader's
// error is kept until the buffered bytes in front of it are used up, so a
// line or field that ends exactly at the end of the stream still arrives.
class BufferedStream : public Reader {
 public:
  explicit BufferedStream(Reader& r) : r_(r) {}
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The bytes up to the next "\n", without it. Any error of the stream ends
  // the line (its bytes are dropped), including the end of the stream. A
  // line that grows beyond maxLen bytes sets *tooLong and ends there, with
  // no error and without reading further: an endless line costs at most
  // maxLen bytes of memory.
  Error ReadLine(std::string& line, size_t maxLen, bool* tooLong) {
    line.clear();
    *tooLong = false;
    for (;;) {
      const uint8_t* start = buf_ + pos_;
      const size_t room = maxLen - line.size();
      const size_t avail = end_ - pos_;
      const size_t look = std::min(avail, room + 1);
      const void* nl = std::memchr(start, '\n', look);
      if (nl != nullptr) {
        size_t len = static_cast<const uint8_t*>(nl) - start;
        line.append(reinterpret_cast<const char*>(start), len);
        pos_ += len + 1;
        return Error();
      }
      if (avail > room) {
        // room + 1 bytes without a "\n": the line is over the limit.
        pos_ += room + 1;
        *tooLong = true;
        return Error();
      }
      line.append(reinterpret_cast<const char*>(start), avail);
      pos_ = end_;
      if (Error err = fill()) return err;
    }
  }

  // Bytes taken from the stream and handed out (or dropped) so far.
  int64_t Consumed() const { return filled_ - static_cast<int64_t>(end_ - pos_); }

  // What the buffer holds, refilled when it is empty; the stream's error
  // only once no byte is left (ReadFull over this gives the fixed-length
  // fields their "EOF" and "unexpected EOF").
  ReadResult Read(std::span<uint8_t> out) override {
    if (out.empty()) return {0, Error()};
    if (pos_ == end_) {
      if (Error err = fill()) return {0, err};
    }
    const size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_ + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

  // Reads and drops n bytes: ErrEOF when the stream ended before the first
  // byte, ErrUnexpectedEOF when it ended part way, other errors unchanged.
  Error Discard(int64_t n) {
    int64_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        if (Error err = fill()) return endError(err, done);
      }
      size_t take = static_cast<size_t>(std::min<int64_t>(n - done, end_ - pos_));
      pos_ += take;
      done += take;
    }
    return Error();
  }

 private:
  static Error endError(const Error& err, int64_t got) {
    if (err.Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    return err;
  }

  // Refills the empty buffer; an error only when no byte came.
  Error fill() {
    pos_ = end_ = 0;
    if (pending_) return pending_;
    for (;;) {
      ReadResult rr = r_.Read(std::span<uint8_t>(buf_, sizeof buf_));
      end_ = rr.n;
      filled_ += static_cast<int64_t>(rr.n);
      if (rr.err) pending_ = rr.err;
      if (end_ > 0) return Error();
      if (pending_) return pending_;
    }
  }

  Reader& r_;
  uint8_t buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t filled_ = 0;
  Error pending_;
};

// Decimal with an optional sign, in the 64-bit signed range, nothing else.
bool parseNumber(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// A header line as a message may show it: the password of every URL in it
// masked. A malformed line can be a URL line that lacks its space ("URL:
// http://user:secret@host/" written as "URL:http://..."), so a URL may begin
// anywhere in a word, not only at its start.
std::string maskedLine(std::string_view line) {
  const auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  std::string out;
  while (!line.empty()) {
    const size_t wordEnd = std::min(line.find_first_of(" \t"), line.size());
    std::string_view word = line.substr(0, wordEnd);
    size_t start = word.find("//");
    if (start != std::string_view::npos && start > 0 && word[start - 1] == ':') {
      size_t scheme = start - 1;
      while (scheme > 0 && schemeChar(word[scheme - 1])) --scheme;
      if (scheme < start - 1) start = scheme;
    }
    if (start == std::string_view::npos) {
      out.append(word);
    } else {
      out.append(word.substr(0, start));
      out.append(uri::MaskPassword(word.substr(start)));
    }
    const size_t sepEnd = std::min(line.find_first_not_of(" \t", wordEnd), line.size());
    out.append(line.substr(wordEnd, sepEnd - wordEnd));
    line.remove_prefix(sepEnd);
  }
  return out;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// --- "MTime": "Tue, 10 Oct 2023 12:34:56 +0200", names in any case, the hour
// with one or two digits, seconds with an optional fraction ---

bool parseMTime(std::string_view value, struct timespec* out) {
  DateScanner sc(value);
  sc.Word(kDayNames, true);
  sc.Lit(", ");
  const int64_t day = sc.Digits(2, 2);
  sc.Lit(" ");
  const int month = sc.Word(kMonthNames, true) + 1;
  sc.Lit(" ");
  const int64_t year = sc.Digits(4, 4);
  sc.Lit(" ");
  const int64_t hour = sc.Digits(1, 2);
  sc.Lit(":");
  const int64_t minute = sc.Digits(2, 2);
  sc.Lit(":");
  const int64_t second = sc.Digits(2, 2);
  const int64_t nanos = sc.Fraction();
  int sign = 1;
  if (sc.Skip(" -")) {
    sign = -1;
  } else {
    sc.Lit(" +");
  }
  const int64_t zh = sc.Digits(2, 2);
  const int64_t zm = sc.Digits(2, 2);
  if (!sc.Done() || day < 1 || day > DaysInMonth(month, year) || hour > 23 || minute > 59 ||
      second > 59 || zh > 24 || zm > 59) {
    return false;
  }
  const int64_t offset = sign * (zh * 3600 + zm * 60);
  out->tv_sec = EpochSeconds(year, month, static_cast<int>(day), hour, minute, second) - offset;
  out->tv_nsec = nanos;
  return true;
}

// The settings of one parse that shape the block table.
struct TableSettings {
  int64_t seqMatches = 1;
  int64_t rsumBytes = 4;
  int64_t checksumBytes = 16;
  uint64_t strongHash = digest::kMD4;
};

// Reads the header up to and including its empty line, and makes the
// checks of its end: on success h holds a block count and t settings the
// engine accepts. Memory stays within the header limits whatever the
// stream holds.
Error readHeader(BufferedStream& in, ControlFile& h, TableSettings& t) {
  std::unordered_map<std::string, int64_t> safeHeaders = {{"Z-URL", 0}, {"Min-Version", 0}};
  int64_t headerBytes = 0;
  int64_t zmapBytes = 0;

  bool first = true;
  std::string line;
  for (;;) {
    // The line, its "\n" included, must fit both the line limit and what
    // is left of the header limit.
    const int64_t headerLeft = kMaxControlHeaderBytes - headerBytes - 1;
    if (headerLeft < 0) {
      // Full already: even the empty line would go beyond.
      return Error::Format("header longer than %lld bytes",
                           static_cast<long long>(kMaxControlHeaderBytes));
    }
    const size_t maxLen = static_cast<size_t>(std::min(kMaxControlLineBytes, headerLeft));
    bool tooLong = false;
    if (Error err = in.ReadLine(line, maxLen, &tooLong)) return err;
    if (tooLong) {
      if (static_cast<int64_t>(maxLen) == kMaxControlLineBytes) {
        return Error::Format("header line longer than %lld bytes",
                             static_cast<long long>(kMaxControlLineBytes));
      }
      return Error::Format("header longer than %lld bytes",
                           static_cast<long long>(kMaxControlHeaderBytes));
    }
    headerBytes += static_cast<int64_t>(line.size()) + 1;
    if (line.empty()) break;
    size_t sep = line.find(": ");
    if (sep == std::string::npos) {
      return Error::Format("bad line: %s", maskedLine(line).c_str());
    }
    std::string key = line.substr(0, sep);
    std::string value = line.substr(sep + 2);

    if (first) {
      first = false;
      if (key != "zsync") return ErrNotZsync;
      if (value == "0.0.4") return ErrOldControlVersion;
      continue;
    }

    int64_t n;
    if (key == "URL") {
      if (h.urls.size() == static_cast<size_t>(kMaxControlURLs)) {
        return Error::Format("more than %lld URL lines", static_cast<long long>(kMaxControlURLs));
      }
      h.urls.push_back(value);
    } else if (key == "Safe") {
      for (std::string_view part : splitAll(value, ',')) safeHeaders[std::string(part)] = 0;
    } else if (key == "MTime") {
      if (!parseMTime(value, &h.mtime)) return Error::Format("bad mtime: %s", value.c_str());
      h.hasMtime = true;
    } else if (key == "SHA-1") {
      if (value.size() != 40) return Error::New("SHA-1 digest wrong length");
      h.checksum = value;
      h.checksumMethod = digest::kSHA1;
    } else if (key == "Length") {
      if (!parseNumber(value, &n)) return Error::Format("bad length: %s", value.c_str());
      h.fileLength = n;
    } else if (key == "Z-Map2") {
      // The map only serves compressed downloads, which this reader does
      // not offer; its bytes are skipped without being held.
      if (!parseNumber(value, &n) || n < 0 || n > std::numeric_limits<int64_t>::max() / 4) {
        return Error::Format("bad Z-Map2 size: %s", value.c_str());
      }
      // Held or not, the bytes are read (and kept in a saved copy), so
      // their amount is bounded like the header's.
      if (n > (kMaxControlZMapBytes - zmapBytes) / 4) {
        return Error::Format("Z-Map2 data longer than %lld bytes",
                             static_cast<long long>(kMaxControlZMapBytes));
      }
      zmapBytes += n * 4;
      if (Error err = in.Discard(n * 4)) return err;
    } else if (key == "Filename") {
      h.targetFilename = value;
    } else if (key == "Blocksize") {
      if (!parseNumber(value, &n)) return Error::Format("bad blocksize: %s", value.c_str());
      if (n < 0 || (n & (n - 1)) != 0) {
        return Error::Format("nonsensical blocksize %lld", static_cast<long long>(n));
      }
      h.blockSize = n;
    } else if (key == "File-Hash") {
      size_t colon = value.find(':');
      if (colon != std::string::npos) {
        std::string_view name = std::string_view(value).substr(0, colon);
        uint64_t method = 0;
        if (name == "SHA-1") method = digest::kSHA1;
        if (name == "SHA-256") method = digest::kSHA256;
        if (method != 0) {
          h.checksum = value.substr(colon + 1);
          h.checksumMethod = method;
        }
      }
    } else if (key == "Hash-Lengths") {
      std::vector<std::string_view> parts = splitAll(value, ',');
      if (parts.size() != 3) return Error::Format("bad hash lengths: %s", value.c_str());
      static const char* const kFormats[] = {"bad seqMatches: %s", "bad rsumBytes: %s",
                                             "bad checksumBytes: %s"};
      int64_t nums[3];
      for (int i = 0; i < 3; ++i) {
        if (!parseNumber(parts[i], &nums[i])) {
          return Error::Format(kFormats[i], std::string(parts[i]).c_str());
        }
      }
      if (nums[1] < 1 || nums[1] > 4 || nums[0] < 1 || nums[0] > 2) {
        return Error::Format("nonsensical hash lengths: %s", value.c_str());
      }
      t.seqMatches = nums[0];
      t.rsumBytes = nums[1];
      t.checksumBytes = nums[2];
    } else if (key == "Strong-Hash-Algorithm") {
      if (value == "MD4") {
        t.strongHash = digest::kMD4;
      } else if (value == "MD5") {
        t.strongHash = digest::kMD5;
      } else if (value == "SHA-224") {
        t.strongHash = digest::kSHA224;
      } else {
        return Error::Format("unsupported strong checksum algorithm: %s", value.c_str());
      }
    } else if (auto it = safeHeaders.find(key); it != safeHeaders.end()) {
      ++it->second;
    } else {
      return Error::Format("unknown header: %s", key.c_str());
    }
  }

  if (h.fileLength == 0 || h.blockSize == 0) return ErrMissingFields;
  // Values the format cannot describe are refused here, before anything
  // is sized or counted from them.
  if (h.fileLength < 0) {
    return Error::Format("nonsensical length %lld", static_cast<long long>(h.fileLength));
  }
  if (h.blockSize > kMaxBlockSize) {
    return Error::Format("unsupported blocksize %lld (at most %lld)",
                         static_cast<long long>(h.blockSize),
                         static_cast<long long>(kMaxBlockSize));
  }
  // Rounded up without forming fileLength + blockSize - 1, which can overflow.
  h.blocks = h.fileLength / h.blockSize + (h.fileLength % h.blockSize != 0 ? 1 : 0);
  if (h.blocks > kMaxBlocks) {
    return Error::Format("too many blocks: %lld (at most %lld)", static_cast<long long>(h.blocks),
                         static_cast<long long>(kMaxBlocks));
  }
  if (t.checksumBytes < 3 || static_cast<uint64_t>(t.checksumBytes) > digest::Size(t.strongHash)) {
    return Error::Format("nonsensical strong hash size specified: %lld",
                         static_cast<long long>(t.checksumBytes));
  }
  if (h.urls.empty() && safeHeaders["Z-URL"] > 0) return ErrCompressedOnly;
  return Error();
}

}  // namespace

int64_t ControlFileCopyBound(Reader& stream) {
  BufferedStream in(stream);
  ControlFile h;
  TableSettings t;
  Error err = readHeader(in, h, t);
  int64_t read = in.Consumed();
  // The parser reads the block table only behind a sound header.
  if (!err) read += h.blocks * (t.rsumBytes + t.checksumBytes);
  return read + kMaxControlHeaderBytes;
}

Error parseControlFile(Reader& stream, ControlFile& out) {
  BufferedStream in(stream);
  TableSettings t;
  if (Error err = readHeader(in, out, t)) return err;

  const int64_t rsumBytes = t.rsumBytes;
  const int64_t checksumBytes = t.checksumBytes;
  auto made = rcksum::RcksumState::New(static_cast<rcksum::BlockID>(out.blocks), out.blockSize,
                                       t.strongHash, static_cast<int>(rsumBytes),
                                       static_cast<uint64_t>(checksumBytes), t.seqMatches);
  if (made.err) return made.err;
  out.rs = std::move(made.value);

  // Each record goes to the engine as soon as it is in: the table is never
  // held here, and a header that claims more blocks than the stream holds
  // ends with the stream's error after reading only what is there.
  uint8_t weak[4];
  for (int64_t id = 0; id < out.blocks; ++id) {
    std::memset(weak, 0, sizeof weak);
    if (Error err = ReadFull(in, std::span<uint8_t>(weak + 4 - rsumBytes, rsumBytes))) return err;
    rcksum::RSum rsum;
    rsum.A = static_cast<uint16_t>(weak[0] << 8 | weak[1]);
    rsum.B = static_cast<uint16_t>(weak[2] << 8 | weak[3]);
    rcksum::StrongChecksum strong;
    if (Error err = ReadFull(in, std::span<uint8_t>(strong.bytes, checksumBytes))) return err;
    if (Error err = out.rs->AddTargetBlock(static_cast<rcksum::BlockID>(id), rsum, strong)) {
      return err;
    }
  }
  return Error();
}

}  // namespace deltamend
