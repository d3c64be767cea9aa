/*
 * Makes a private directory for one test with mkdtemp, under TMPDIR or else /tmp, and deletes it
 * with everything in it when the TempDir is destroyed. The free functions write, read and inspect
 * files and special nodes at any path. Most failures are reported through gtest: ADD_FAILURE lets
 * the test go on, and an ASSERT inside a void helper returns only from that helper. WriteFileOrDie
 * instead aborts the whole process. FolderSnapshot turns each entry's lstat data and, for a
 * regular file, a hash of its content into one string, so two snapshots can be compared with ==.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/error.h"

namespace deltamend::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the six trailing X characters in place, so
  // tmpl must stay a writable buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/deltamend-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
  }
  // path_ is taken from the template even after a failure, so later Join and WriteFile calls then
  // name paths that were never created.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the directory is already gone
  // or cannot be removed.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDir::WriteFile(std::string_view name, std::string_view data) const {
  std::ofstream out(Join(name), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A stream that failed to open ignores the write and stays failed, so this one check covers both
  // open and write errors.
  if (!out) ADD_FAILURE() << "cannot write " << Join(name);
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteSparseFile(const std::string& path, const std::string& start, off_t size) {
  WriteFileOrDie(path, start);
  // Making the file longer with truncate adds a hole instead of written bytes. ASSERT_EQ here
  // returns only from this helper, and the caller keeps running.
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    // An unreadable file and an empty file both return "", so only the recorded test failure tells
    // them apart.
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // 0 is also what a file with no permission bits would give.
  if (stat(path.c_str(), &st) != 0) return 0;
  // 07777 keeps the setuid, setgid and sticky bits along with rwx, and drops the file type bits.
  return st.st_mode & 07777;
}

void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less than, because sun_path must also hold the terminating NUL that the memcpy below
  // copies.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket node on disk, and closing fd afterwards leaves that node with nothing
  // listening.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename());
  }
  return names;
}

std::map<std::string, std::string> FolderSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    const std::string path = e.path().string();
    // lstat describes a symlink itself rather than its target; an entry that disappears between
    // listing and lstat is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Only a regular file is read: a FIFO would block, a folder fails.
    out[e.path().filename().string()] = Sprintf(
        "inode %llu, mode %o, %lld bytes, modified %lld.%09ld, content %zx",
        static_cast<unsigned long long>(st.st_ino), st.st_mode, static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
        S_ISREG(st.st_mode) ? std::hash<std::string>()(ReadFileOrDie(path)) : 0);
  }
  return out;
}

}  // namespace deltamend::testing
