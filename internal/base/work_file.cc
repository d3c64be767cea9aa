#include "internal/base/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the open file fd can be given a name later: only the link through
// /proc names it without privileges (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH),
// so /proc must lead to this very file. Asked before anything is written,
// so that a file that could never be named costs no work.
bool nameableLater(int fd) {
  struct stat viaProc, opened;
  return ::stat(procPath(fd).c_str(), &viaProc) == 0 && ::fstat(fd, &opened) == 0 &&
         viaProc.st_dev == opened.st_dev && viaProc.st_ino == opened.st_ino;
}

// Gives the open file fd the name path; errno is set on failure.
bool linkOpenFile(int fd, const std::string& path) {
  const std::string proc = procPath(fd);
  for (;;) {
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// An unnamed file in dir, or -1 with errno set. EOPNOTSUPP stands for
// every way of "no unnamed file here that could be named later".
int openUnnamed(const std::string& dir, mode_t mode) {
  if (refuseUnnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openRetrying(dir.c_str(), O_TMPFILE | O_RDWR, mode);
  if (fd < 0) {
    // These mean "no unnamed files here" (EISDIR from a kernel that does
    // not know the flag); anything else would fail a named file just the
    // same.
    if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;
    return -1;
  }
  if (!nameableLater(fd)) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

}  // namespace

WorkFile::WorkFile(File file, bool unnamed, std::string createdName, std::string ownName,
                   NameSource names)
    : file_(std::move(file)),
      unnamed_(unnamed),
      createdName_(std::move(createdName)),
      ownName_(std::move(ownName)),
      names_(std::move(names)) {}

WorkFile::~WorkFile() { Discard(); }

WorkFile::WorkFile(WorkFile&& other) noexcept
    : file_(std::move(other.file_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      createdName_(std::exchange(other.createdName_, std::string())),
      ownName_(std::exchange(other.ownName_, std::string())),
      names_(std::move(other.names_)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    unnamed_ = std::exchange(other.unnamed_, false);
    createdName_ = std::exchange(other.createdName_, std::string());
    ownName_ = std::exchange(other.ownName_, std::string());
    names_ = std::move(other.names_);
  }
  return *this;
}

void WorkFile::RefuseUnnamedForTesting(bool refuse) { refuseUnnamed = refuse; }

Result<WorkFile> WorkFile::Create(const std::string& dir, mode_t mode, const std::string& shownName,
                                  NameSource names) {
  const int unnamedFd = openUnnamed(dir, mode);
  if (unnamedFd >= 0) {
    return {WorkFile(File(unnamedFd, shownName), true, "", "", std::move(names)), Error()};
  }
  if (errno != EOPNOTSUPP) return {WorkFile(), Error::FromErrno(errno, "open", shownName)};
  Error lastErr;
  for (int i = 0; i < kMaxNameTries; ++i) {
    std::string path = names();
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      File file(fd, path);
      return {WorkFile(std::move(file), false, std::move(path), "", std::move(names)), Error()};
    }
    const int errnum = errno;
    lastErr = Error::FromErrno(errnum, "open", path);
    if (errnum != EEXIST) break;
  }
  return {WorkFile(), lastErr};
}

Result<WorkFile> WorkFile::CreateUnnamed(const std::string& dir, mode_t mode,
                                         const std::string& shownName, const std::string& ownName) {
  const int fd = openUnnamed(dir, mode);
  if (fd >= 0) return {WorkFile(File(fd, shownName), true, "", ownName, {}), Error()};
  if (errno == EOPNOTSUPP) return {WorkFile(), Error()};
  return {WorkFile(), Error::FromErrno(errno, "open", shownName)};
}

Result<WorkFile> WorkFile::CreateNamed(const std::string& ownName, mode_t mode,
                                       const std::string& shownName) {
  const int fd = openRetrying(ownName.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return {WorkFile(), Error::FromErrno(errno, "open", ownName)};
  return {WorkFile(File(fd, shownName), false, ownName, ownName, {}), Error()};
}

Error WorkFile::MoveTo(const std::string& dest) {
  // The name on disk: the one it was created under until a move, then the
  // one it was moved to.
  std::string from = createdName_.empty() ? file_.name() : createdName_;
  if (unnamed_) {
    // A name of its own first: a link cannot replace dest.
    int errnum = EEXIST;
    bool linked = false;
    if (!ownName_.empty()) {
      // Something in the way of the own name (a folder a user made there,
      // say) stops the move at the link, and the message says so: the
      // rename never happened.
      if (!linkOpenFile(file_.fd(), ownName_)) {
        return Error::FromErrno(errno, "link", file_.name() + " " + ownName_);
      }
      linked = true;
      from = ownName_;
    } else {
      from = file_.name();
      for (int i = 0; i < kMaxNameTries && errnum == EEXIST; ++i) {
        std::string candidate = names_();
        if (linkOpenFile(file_.fd(), candidate)) {
          from = std::move(candidate);
          linked = true;
          break;
        }
        errnum = errno;
      }
    }
    if (!linked) return Error::FromErrno(errnum, "rename", from + " " + dest);
    if (::rename(from.c_str(), dest.c_str()) != 0) {
      errnum = errno;
      ::unlink(from.c_str());
      return Error::FromErrno(errnum, "rename", from + " " + dest);
    }
  } else if (::rename(from.c_str(), dest.c_str()) != 0) {
    return Error::FromErrno(errno, "rename", from + " " + dest);
  }
  unnamed_ = false;
  createdName_.clear();
  file_.set_name(dest);
  return Error();
}

void WorkFile::Discard() {
  if (createdName_.empty()) return;
  ::unlink(createdName_.c_str());
  createdName_.clear();
}

}  // namespace deltamend
