// A library that tests preload (LD_PRELOAD) into a program under test to
// make a few file-system calls fail, or to stop the program at one of them,
// as a file system or a crash would. Each fault is switched on by a
// variable in the program's environment:
//
//   FS_FAULTS_LINK_TO=PATH            link() and linkat() onto PATH fail with
//                                     EPERM, as on a file system without hard
//                                     links or under protected hard links
//   FS_FAULTS_NO_EXCHANGE=1           renameat2() with RENAME_EXCHANGE fails
//                                     with EINVAL, as where names cannot be
//                                     swapped
//   FS_FAULTS_FAIL_RENAME_TO=PATH     the first rename() onto PATH fails with
//                                     EIO (a later one, such as one that
//                                     puts something back, goes through)
//   FS_FAULTS_FAIL_RENAMES_TO=PATH    every rename() onto PATH fails with EIO
//   FS_FAULTS_ONE_EXCHANGE=1          only the first renameat2() with
//                                     RENAME_EXCHANGE goes through; later
//                                     ones fail with EIO
//   FS_FAULTS_NO_TMPFILE=1            open() with O_TMPFILE fails with
//                                     EOPNOTSUPP, as on FAT and exFAT
//   FS_FAULTS_NO_PROC=1               stat(), open() and linkat() of paths
//                                     below /proc/ fail with ENOENT, as on a
//                                     system without /proc; so does linkat()
//                                     with AT_EMPTY_PATH, as for a process
//                                     without CAP_DAC_READ_SEARCH (any but
//                                     root's)
//   FS_FAULTS_NO_SPACE=1              pwrite() fails with ENOSPC, as on a
//                                     full disk
//   FS_FAULTS_KILL_BEFORE_RENAME_TO=PATH
//   FS_FAULTS_KILL_AFTER_RENAME_TO=PATH
//                                     SIGKILL just before, or just after a
//                                     successful, rename() or renameat2()
//                                     onto PATH
//
// PATH is compared with the call's new path as the program passes it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

bool named(const char* variable, const char* path) {
  const char* value = getenv(variable);
  return value != nullptr && path != nullptr && strcmp(value, path) == 0;
}

bool on(const char* variable) { return getenv(variable) != nullptr; }

bool inProc(const char* path) {
  return on("FS_FAULTS_NO_PROC") && path != nullptr && strncmp(path, "/proc/", 6) == 0;
}

void killAt(const char* variable, const char* path) {
  if (named(variable, path)) raise(SIGKILL);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int link(const char* from, const char* to) {
  if (named("FS_FAULTS_LINK_TO", to)) {
    errno = EPERM;
    return -1;
  }
  static const auto real = next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

__attribute__((visibility("default"))) int linkat(int fromDir, const char* from, int toDir,
                                                  const char* to, int flags) {
  if (inProc(from) || (on("FS_FAULTS_NO_PROC") && (flags & AT_EMPTY_PATH) != 0)) {
    errno = ENOENT;
    return -1;
  }
  if (named("FS_FAULTS_LINK_TO", to)) {
    errno = EPERM;
    return -1;
  }
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(fromDir, from, toDir, to, flags);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static bool failed = false;
  if ((!failed && named("FS_FAULTS_FAIL_RENAME_TO", to)) ||
      named("FS_FAULTS_FAIL_RENAMES_TO", to)) {
    failed = true;
    errno = EIO;
    return -1;
  }
  killAt("FS_FAULTS_KILL_BEFORE_RENAME_TO", to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0) killAt("FS_FAULTS_KILL_AFTER_RENAME_TO", to);
  return result;
}

__attribute__((visibility("default"))) int renameat2(int fromDir, const char* from, int toDir,
                                                     const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && on("FS_FAULTS_NO_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  static bool exchanged = false;
  if ((flags & RENAME_EXCHANGE) != 0 && on("FS_FAULTS_ONE_EXCHANGE")) {
    if (exchanged) {
      errno = EIO;
      return -1;
    }
    exchanged = true;
  }
  killAt("FS_FAULTS_KILL_BEFORE_RENAME_TO", to);
  static const auto real =
      next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const int result = real(fromDir, from, toDir, to, flags);
  if (result == 0) killAt("FS_FAULTS_KILL_AFTER_RENAME_TO", to);
  return result;
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && on("FS_FAULTS_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (inProc(path)) {
    errno = ENOENT;
    return -1;
  }
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int stat(const char* path, struct stat* st) {
  if (inProc(path)) {
    errno = ENOENT;
    return -1;
  }
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  return real(path, st);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* data, size_t size,
                                                      off_t offset) {
  if (on("FS_FAULTS_NO_SPACE")) {
    errno = ENOSPC;
    return -1;
  }
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, data, size, offset);
}

}  // extern "C"
