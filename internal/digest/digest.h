// Message digests by numeric id, over Nettle.
//
// Ids: 1 MD4, 2 MD5, 3 SHA-1, 4 SHA-224, 5 SHA-256. A Hasher is a plain value
// (no allocation), so making one per block checksum is cheap, and it streams:
// feed any number of Update calls, then Final once.
#ifndef DELTAMEND_INTERNAL_DIGEST_DIGEST_H_
#define DELTAMEND_INTERNAL_DIGEST_DIGEST_H_

#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace deltamend::digest {

enum : uint64_t {
  kMD4 = 1,
  kMD5 = 2,
  kSHA1 = 3,
  kSHA224 = 4,
  kSHA256 = 5,
};

// The largest digest of any supported algorithm (SHA-256).
inline constexpr size_t kMaxSize = 32;

// Whether the algorithm with this id can be used (0 and unknown ids: no).
bool Available(uint64_t id);

// Digest size in bytes; 0 for an unavailable id.
size_t Size(uint64_t id);

class Hasher {
 public:
  // A hasher for an available id. Calling with an unavailable id is a
  // contract violation (check Available first).
  explicit Hasher(uint64_t id);

  void Update(std::span<const uint8_t> data);
  // Writes Size(id) bytes into out (which must hold kMaxSize) and returns
  // that size. The hasher must not be used afterwards.
  size_t Final(uint8_t* out);

 private:
  uint64_t id_;
  union {
    md4_ctx md4;
    md5_ctx md5;
    sha1_ctx sha1;
    sha224_ctx sha224;
    sha256_ctx sha256;
  } ctx_;
};

}  // namespace deltamend::digest

#endif  // DELTAMEND_INTERNAL_DIGEST_DIGEST_H_
