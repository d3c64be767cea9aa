// Files for tests: a private directory for one test, removed with everything
// in it when the object goes away, and whole-file reads and writes.
#ifndef DELTAMEND_TESTS_SUPPORT_TEMP_DIR_H_
#define DELTAMEND_TESTS_SUPPORT_TEMP_DIR_H_

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace deltamend::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;
  // Writes data to path() + "/" + name (created or replaced).
  void WriteFile(std::string_view name, std::string_view data) const;

 private:
  std::string path_;
};

// Writes data to path (created or cut to length), aborting the test program
// on failure.
void WriteFileOrDie(const std::string& path, const std::string& data);

// Writes start to path, then grows the file to size without writing: the
// rest reads as zero bytes and takes no disk (the file is sparse). Fails
// the current test when the file cannot be grown.
void WriteSparseFile(const std::string& path, const std::string& start, off_t size);

// The whole content of a file; fails the current test when it cannot be read.
std::string ReadFileOrDie(const std::string& path);

// The permission bits of a file (st_mode & 07777), or 0 when it cannot be
// looked at.
mode_t ModeOf(const std::string& path);

// A FIFO (0644) or a Unix socket, left without a listener, at path; fail
// the current test when it cannot be made.
void MakeFifo(const std::string& path);
void MakeSocket(const std::string& path);

// The names of the entries of a folder.
std::set<std::string> NamesIn(const std::string& dir);

// Every entry of a folder with its inode, type and mode, size, modification
// time and (for a regular file) a digest of its content: equal snapshots
// mean no entry was added, removed, replaced or changed.
std::map<std::string, std::string> FolderSnapshot(const std::string& dir);

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEMP_DIR_H_
