/*
 * Implements stream filling, unbuffered writes, modification-time setting and the File descriptor
 * wrapper over POSIX calls. ReadUntilFull loops over any Reader, and ReadFull sorts its outcome
 * into ErrEOF or ErrUnexpectedEOF by how many bytes arrived; MemoryReader and File are both
 * Readers that feed it. Each system call here except utimensat, futimens, ftruncate and lseek is
 * retried while it fails with EINTR.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace deltamend {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

ReadResult ReadUntilFull(Reader& r, std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    ReadResult rr = r.Read(buf.subspan(n));
    n += rr.n;
    if (rr.err) return {n, rr.err};
  }
  return {n, Error()};
}

Error ReadFull(Reader& r, std::span<uint8_t> buf, size_t* got) {
  const ReadResult rr = ReadUntilFull(r, buf);
  if (got) *got = rr.n;
  if (rr.n == buf.size()) return Error();
  // Example: asking for 8 bytes and getting 3 before EOF yields ErrUnexpectedEOF, while getting
  // none yields ErrEOF. Is() also matches errors that wrap ErrEOF.
  if (rr.err.Is(ErrEOF)) return rr.n == 0 ? ErrEOF : ErrUnexpectedEOF;
  return rr.err;
}

void WriteUnbuffered(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that reports 0 bytes would otherwise loop forever, so it ends the write as a failure
    // does.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// The times that SetModTime gives: access now, modification mtime.
struct ModTimes {
  explicit ModTimes(const struct timespec& mtime) {
    times[0].tv_sec = 0;
    // With UTIME_NOW the seconds field is ignored and the access time becomes the current time.
    times[0].tv_nsec = UTIME_NOW;
    times[1] = mtime;
  }
  struct timespec times[2];
};

}  // namespace

Error SetModTime(const std::string& path, const struct timespec& mtime) {
  // Flags 0 makes utimensat follow a symbolic link at path.
  if (::utimensat(AT_FDCWD, path.c_str(), ModTimes(mtime).times, 0) != 0) {
    return Error::FromErrno(errno, "chtimes", path);
  }
  return Error();
}

Error SetModTime(const File& f, const struct timespec& mtime) {
  if (::futimens(f.fd(), ModTimes(mtime).times) != 0) {
    return Error::FromErrno(errno, "chtimes", f.name());
  }
  return Error();
}

ReadResult MemoryReader::Read(std::span<uint8_t> buf) {
  // Once every byte has been handed out, each later read reports ErrEOF with zero bytes.
  if (off_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return {n, Error()};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before taking the other's, and the other is left at -1
    // so that its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {File(), Error::FromErrno(errno, "open", path)};
  return {File(fd, path), Error()};
}

ReadResult File::Read(std::span<uint8_t> buf) {
  // An empty buffer returns before read(2), whose result of 0 would otherwise be taken as the end
  // of the file.
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    return {0, Error::FromErrno(errno, "read", name_)};
  }
}

ReadResult File::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    return {0, Error::FromErrno(errno, "read", name_)};
  }
}

Error File::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", name_);
    }
    // A short pwrite advances both data and offset, and the loop writes the rest from there.
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return Error();
}

Error File::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", name_);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Truncate(int64_t length) {
  if (::ftruncate(fd_, length) != 0) return Error::FromErrno(errno, "truncate", name_);
  return Error();
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return {0, Error::FromErrno(errno, "seek", name_)};
  return {static_cast<int64_t>(r), Error()};
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // fd_ is cleared before close(2), so a second Close or the destructor never closes this number
  // again.
  int fd = std::exchange(fd_, -1);
  // After close(2) fails the descriptor is gone all the same (Linux).
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close", name_);
  return Error();
}

}  // namespace deltamend
