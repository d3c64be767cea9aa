// Reading a .zsync control file: what it says about the target, and the
// engine state loaded with its block table. A Syncer is made from the
// result (Syncer::NewFromControlFile).
#ifndef DELTAMEND_CONTROL_FILE_PARSE_H_
#define DELTAMEND_CONTROL_FILE_PARSE_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/rcksum/rcksum.h"

namespace deltamend {

// Parser errors, returned unchanged with these texts.
extern const Error ErrNotZsync;           // "not a zsync file"
extern const Error ErrOldControlVersion;  // "zsync 0.0.4 control files are not supported"
extern const Error ErrMissingFields;      // "required fields missing from zsync control file"
extern const Error ErrCompressedOnly;  // "zsync file only offers compressed download options - ..."

// What a control file describes. A plain record: parseControlFile fills it
// and a Syncer takes it over.
struct ControlFile {
  int64_t fileLength = 0;  // "Length"
  int64_t blocks = 0;      // fileLength / blockSize, rounded up
  int64_t blockSize = 0;   // "Blocksize", a power of two
  // Expected digest of the whole target as hex digits ("SHA-1" or
  // "File-Hash"); empty: no whole-file test. checksumMethod is its digest id.
  std::string checksum;
  uint64_t checksumMethod = 0;
  std::vector<std::string> urls;   // every "URL" value, in file order
  std::string targetFilename;      // the "Filename" value exactly as written
  struct timespec mtime = {0, 0};  // "MTime"; only when hasMtime
  bool hasMtime = false;
  // The engine state with every block's checksums loaded and no hash index
  // built yet.
  std::unique_ptr<rcksum::RcksumState> rs;
};

// Reads the control file from stream into out, which must be fresh (every
// field zero or empty). Reads the header and exactly the block table behind
// it, nothing further; the stream is not closed. On failure the fields read
// so far may be set (rs included) and the error is the parser's, or the
// stream's unchanged ("EOF" for a stream that ends early).
Error parseControlFile(Reader& stream, ControlFile& out);

}  // namespace deltamend

#endif  // DELTAMEND_CONTROL_FILE_PARSE_H_
