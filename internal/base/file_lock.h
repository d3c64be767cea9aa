// An exclusive lock between processes, held on a lock file.
//
// The lock is flock(2) on the lock file: the kernel drops it when the holder
// closes it or dies in any way (SIGKILL included), so a crashed holder never
// blocks the next one. The lock file itself is only a name to lock; it is
// created when missing, removed again by Release, and reused when a killed
// holder left it behind.
//
// Contract between holders of one path:
// - TryAcquire never waits: while another open lock holds the path it fails
//   at once with ErrLockHeld and changes nothing on disk.
// - Release removes the lock file while still holding the lock, then lets go.
//   A process that had opened the old file and wins the lock afterwards sees
//   that the name no longer leads to the file it locked, and starts over on
//   the current name, so at no time do two holders of one path exist.
// - Locks are per opening: two FileLock objects of one process on one path
//   exclude each other as two processes do.
#ifndef DELTAMEND_INTERNAL_BASE_FILE_LOCK_H_
#define DELTAMEND_INTERNAL_BASE_FILE_LOCK_H_

#include <string>

#include "internal/base/error.h"

namespace deltamend {

// "the lock is held by another process"
extern const Error ErrLockHeld;

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on path, creating the file (0644 less the umask) when it
  // does not exist. Fails with ErrLockHeld when another holder has it, or
  // with the error of the system call that failed ("open x.lock: ...").
  static Result<FileLock> TryAcquire(const std::string& path);

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Removes the lock file and lets go of the lock. Without a lock: nothing.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_FILE_LOCK_H_
