// Test access to a Syncer's private state: the parser on its own (no
// working file), and the fields that have no public accessor.
#ifndef DELTAMEND_TESTS_SUPPORT_SYNCER_TEST_PEER_H_
#define DELTAMEND_TESTS_SUPPORT_SYNCER_TEST_PEER_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "syncer.h"

namespace deltamend {

class SyncerTestPeer {
 public:
  // Runs only the control-file parser on a fresh Syncer.
  static Result<std::unique_ptr<Syncer>> Parse(Reader& r) {
    std::unique_ptr<Syncer> s(new Syncer());
    Error err = s->parseControlFile(r);
    return {std::move(s), err};
  }
  static int64_t blocks(const Syncer& s) { return s.blocks_; }
  static const std::string& checksum(const Syncer& s) { return s.checksum_; }
  static uint64_t checksumMethod(const Syncer& s) { return s.checksumMethod_; }
  static bool hasMtime(const Syncer& s) { return s.hasMtime_; }
  static struct timespec mtime(const Syncer& s) { return s.mtime_; }
  // The raw "Filename" value after Parse; the target path after NewFromControlFile.
  static const std::string& targetFilename(const Syncer& s) { return s.targetFilename_; }
  static rcksum::RcksumState* rs(Syncer& s) { return s.rs_.get(); }
};

}  // namespace deltamend

#endif  // DELTAMEND_TESTS_SUPPORT_SYNCER_TEST_PEER_H_
