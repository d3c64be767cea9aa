// Bounds on what a control file may hold, so that no control file, however
// long or endless, takes more memory or disk than its block table plus a
// fixed amount. Each bound lies far beyond any real control file.
#ifndef DELTAMEND_CONTROL_FILE_LIMITS_H_
#define DELTAMEND_CONTROL_FILE_LIMITS_H_

#include <cstdint>

#include "internal/base/io.h"

namespace deltamend {

// One header line, without its "\n". Real lines stay below 4 KiB; signed
// download URLs reach a few KiB.
inline constexpr int64_t kMaxControlLineBytes = int64_t{64} << 10;
// The whole header, every line with its "\n" and the empty line that ends
// it. Room for the largest number of URL lines at about 1 KiB each.
inline constexpr int64_t kMaxControlHeaderBytes = int64_t{1} << 20;
// "URL" lines. Real control files carry one or a few mirrors.
inline constexpr int64_t kMaxControlURLs = 1000;
// All "Z-Map2" data together (4 bytes an entry): 16 Mi entries.
inline constexpr int64_t kMaxControlZMapBytes = int64_t{64} << 20;

// How much of a control file is worth saving: reads the header from stream
// and returns the bytes the parser can read, the block table the header
// announces included (or the bytes up to where the parser refuses the
// header), plus kMaxControlHeaderBytes of whatever follows. Errors of the
// stream end the header like a refusal; the caller learns of them from
// the stream itself.
int64_t ControlFileCopyBound(Reader& stream);

}  // namespace deltamend

#endif  // DELTAMEND_CONTROL_FILE_LIMITS_H_
