/*
 * Maps each numeric id to a Nettle algorithm through parallel switches. Size is the one list of
 * known ids, and Available is built on it. The constructor sets id_ and initializes the matching
 * member of the ctx_ union. Update and Final switch on that same id_, so they always touch the
 * member the constructor made live.
 */
#include "internal/digest/digest.h"

#include "internal/base/error.h"

namespace deltamend::digest {

bool Available(uint64_t id) { return Size(id) != 0; }

size_t Size(uint64_t id) {
  switch (id) {
    case kMD4:
      return MD4_DIGEST_SIZE;
    case kMD5:
      return MD5_DIGEST_SIZE;
    case kSHA1:
      return SHA1_DIGEST_SIZE;
    case kSHA224:
      return SHA224_DIGEST_SIZE;
    case kSHA256:
      return SHA256_DIGEST_SIZE;
    default:
      return 0;
  }
}

Hasher::Hasher(uint64_t id) : id_(id) {
  switch (id) {
    case kMD4:
      md4_init(&ctx_.md4);
      break;
    case kMD5:
      md5_init(&ctx_.md5);
      break;
    case kSHA1:
      sha1_init(&ctx_.sha1);
      break;
    case kSHA224:
      sha224_init(&ctx_.sha224);
      break;
    case kSHA256:
      sha256_init(&ctx_.sha256);
      break;
    default:
      // An id that Size does not know gets no context at all, so construction stops here rather
      // than leave ctx_ uninitialized.
      Panic(Sprintf("digest: unavailable algorithm id %llu", static_cast<unsigned long long>(id)));
  }
}

void Hasher::Update(std::span<const uint8_t> data) {
  switch (id_) {
    case kMD4:
      md4_update(&ctx_.md4, data.size(), data.data());
      break;
    case kMD5:
      md5_update(&ctx_.md5, data.size(), data.data());
      break;
    case kSHA1:
      sha1_update(&ctx_.sha1, data.size(), data.data());
      break;
    case kSHA224:
      sha224_update(&ctx_.sha224, data.size(), data.data());
      break;
    case kSHA256:
      sha256_update(&ctx_.sha256, data.size(), data.data());
      break;
  }
}

size_t Hasher::Final(uint8_t* out) {
  // Size supplies the length that Nettle's digest call writes. For kSHA256 that is 32, the
  // kMaxSize that out must hold.
  size_t n = Size(id_);
  switch (id_) {
    case kMD4:
      md4_digest(&ctx_.md4, n, out);
      break;
    case kMD5:
      md5_digest(&ctx_.md5, n, out);
      break;
    case kSHA1:
      sha1_digest(&ctx_.sha1, n, out);
      break;
    case kSHA224:
      sha224_digest(&ctx_.sha224, n, out);
      break;
    case kSHA256:
      sha256_digest(&ctx_.sha256, n, out);
      break;
  }
  return n;
}

}  // namespace deltamend::digest
