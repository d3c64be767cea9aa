#include "internal/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace deltamend {

const Error ErrLockHeld = Error::New("the lock is held by another process");

namespace {

// Rounds of "the name was removed or replaced while we waited for it". Each
// needs another holder to finish in between, so a handful is plenty.
constexpr int kMaxTries = 100;

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  for (int i = 0; i < kMaxTries; ++i) {
    int fd;
    do {
      // O_NOFOLLOW: a link planted under the lock's name is never followed
      // to a file elsewhere.
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {FileLock(), Error::FromErrno(errno, "open", path)};
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int errnum = errno;
      ::close(fd);
      if (errnum == EWOULDBLOCK) return {FileLock(), ErrLockHeld};
      return {FileLock(), Error::FromErrno(errnum, "flock", path)};
    }
    // The lock counts only if the name still leads to the file locked: a
    // holder that released in the meantime removed it, and the next one
    // may have made a new file under the name.
    struct stat held, named;
    if (::fstat(fd, &held) != 0) {
      const int errnum = errno;
      ::close(fd);
      return {FileLock(), Error::FromErrno(errnum, "stat", path)};
    }
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      FileLock lock;
      lock.fd_ = fd;
      lock.path_ = path;
      return {std::move(lock), Error()};
    }
    ::close(fd);
  }
  return {FileLock(), ErrLockHeld};
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // Removed before the lock goes, so that nobody can take a lock on a file
  // that is about to lose its name.
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

}  // namespace deltamend
