#include "internal/base/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace deltamend {
namespace {

// Draws of a free name; each taken one needs another file of the same
// random name, so running out means something else is wrong.
constexpr int kMaxNameTries = 10000;

std::atomic<bool> refuseUnnamed{false};

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives the open file fd the name path; errno is set on failure. The link
// through /proc needs no privilege; where /proc is missing, AT_EMPTY_PATH
// does the same for a caller that may use it.
bool linkOpenFile(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (;;) {
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != ENOENT) return false;
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    errno = ENOENT;
    return false;
  }
}

}  // namespace

WorkFile::WorkFile(File file, bool unnamed, std::string ownName, NameSource names)
    : file_(std::move(file)),
      unnamed_(unnamed),
      ownName_(std::move(ownName)),
      names_(std::move(names)) {}

WorkFile::~WorkFile() { Discard(); }

WorkFile::WorkFile(WorkFile&& other) noexcept
    : file_(std::move(other.file_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      ownName_(std::exchange(other.ownName_, std::string())),
      names_(std::move(other.names_)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    unnamed_ = std::exchange(other.unnamed_, false);
    ownName_ = std::exchange(other.ownName_, std::string());
    names_ = std::move(other.names_);
  }
  return *this;
}

void WorkFile::RefuseUnnamedForTesting(bool refuse) { refuseUnnamed = refuse; }

Result<WorkFile> WorkFile::Create(const std::string& dir, mode_t mode, const std::string& shownName,
                                  NameSource names) {
  if (!refuseUnnamed) {
    const int fd = openRetrying(dir.c_str(), O_TMPFILE | O_RDWR, mode);
    if (fd >= 0) return {WorkFile(File(fd, shownName), true, "", std::move(names)), Error()};
    const int errnum = errno;
    // These mean "no unnamed files here" (EISDIR from a kernel that does not
    // know the flag); anything else would fail a named file just the same.
    if (errnum != EOPNOTSUPP && errnum != EISDIR && errnum != EINVAL) {
      return {WorkFile(), Error::FromErrno(errnum, "open", shownName)};
    }
  }
  Error lastErr;
  for (int i = 0; i < kMaxNameTries; ++i) {
    std::string path = names();
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      File file(fd, path);
      return {WorkFile(std::move(file), false, std::move(path), std::move(names)), Error()};
    }
    const int errnum = errno;
    lastErr = Error::FromErrno(errnum, "open", path);
    if (errnum != EEXIST) break;
  }
  return {WorkFile(), lastErr};
}

Error WorkFile::MoveTo(const std::string& dest) {
  std::string from = file_.name();
  if (unnamed_) {
    // A fresh name of its own first: a link cannot replace dest.
    int errnum = EEXIST;
    bool linked = false;
    for (int i = 0; i < kMaxNameTries && errnum == EEXIST; ++i) {
      std::string candidate = names_();
      if (linkOpenFile(file_.fd(), candidate)) {
        from = std::move(candidate);
        linked = true;
        break;
      }
      errnum = errno;
    }
    if (!linked) return Error::FromErrno(errnum, "rename", file_.name() + " " + dest);
    if (::rename(from.c_str(), dest.c_str()) != 0) {
      errnum = errno;
      ::unlink(from.c_str());
      return Error::FromErrno(errnum, "rename", from + " " + dest);
    }
  } else if (::rename(from.c_str(), dest.c_str()) != 0) {
    return Error::FromErrno(errno, "rename", from + " " + dest);
  }
  unnamed_ = false;
  ownName_.clear();
  file_.set_name(dest);
  return Error();
}

void WorkFile::Discard() {
  if (ownName_.empty()) return;
  ::unlink(ownName_.c_str());
  ownName_.clear();
}

}  // namespace deltamend
