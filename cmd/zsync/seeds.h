// Reading a local seed file into the transfer.
#ifndef DELTAMEND_CMD_ZSYNC_SEEDS_H_
#define DELTAMEND_CMD_ZSYNC_SEEDS_H_

#include <string>

#include "internal/base/error.h"
#include "syncer.h"

namespace deltamend::zsync {

// Reads the whole seed file at path into the transfer, on the caller's
// thread. Unless quiet, tells which seed is read and draws its progress on
// standard error.
Error readSeedFile(Syncer& zs, const std::string& path, bool quiet);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_SEEDS_H_
