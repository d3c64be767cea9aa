// A zero-filled byte buffer whose pages take memory only once written.
//
// Buffers sized from a control file's block size (up to 2^31 bytes a block)
// would otherwise cost their whole size at once, however little data there
// is: a control file with a huge block size and a short seed must not be
// able to exhaust memory. Reading untouched pages costs no memory either.
#ifndef DELTAMEND_INTERNAL_BASE_ZEROED_BUFFER_H_
#define DELTAMEND_INTERNAL_BASE_ZEROED_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"

namespace deltamend {

class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ~ZeroedBuffer();
  ZeroedBuffer(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

  // Reserves size zero bytes. Fails with "cannot allocate a buffer of %zu
  // bytes: <reason>" when the address space cannot be had.
  static Result<ZeroedBuffer> New(size_t size);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_ZEROED_BUFFER_H_
