#include "internal/base/zeroed_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace deltamend {

ZeroedBuffer::~ZeroedBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Result<ZeroedBuffer> ZeroedBuffer::New(size_t size) {
  ZeroedBuffer b;
  if (size == 0) return {std::move(b), Error()};
  // Anonymous pages read as zero and are backed by memory only when
  // written; MAP_NORESERVE keeps the kernel from refusing a large
  // reservation that will mostly never be touched.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return {ZeroedBuffer(), Error::Wrap(Sprintf("cannot allocate a buffer of %zu bytes", size),
                                        Error::FromErrno(errno, "mmap"))};
  }
  b.data_ = static_cast<uint8_t*>(p);
  b.size_ = size;
  return {std::move(b), Error()};
}

}  // namespace deltamend
