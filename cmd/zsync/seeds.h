// Reading a local seed file into the transfer.
#ifndef DELTAMEND_CMD_ZSYNC_SEEDS_H_
#define DELTAMEND_CMD_ZSYNC_SEEDS_H_

#include <string>

#include "internal/base/error.h"
#include "syncer.h"

namespace deltamend::zsync {

// A seed that the run picked itself is absent or is no regular file.
extern const Error ErrSeedSkipped;  // "seed skipped: no regular file"

// Reads the whole seed file at path into the transfer, on the caller's
// thread. Unless quiet, tells which seed is read and draws its progress on
// standard error.
//
// A seed that the user named is opened as it is, so a pipe works. One that
// the run picked itself (an earlier run's ".part" file, the old target) is
// read only when it is a regular file, through the descriptor that was
// checked: anyone who can write to the folder could have put a FIFO, a
// device or a folder under such a name. Anything else returns
// ErrSeedSkipped, having written nothing, as if the name were absent.
Error readSeedFile(Syncer& zs, const std::string& path, bool quiet, bool picked = false);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_SEEDS_H_
