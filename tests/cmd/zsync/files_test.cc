#include "cmd/zsync/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace deltamend::zsync {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zsync-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NamingTest, BaseAndPrefix) {
  struct Case {
    std::string location;
    std::string base;
    std::string prefix;
  };
  const Case cases[] = {
      {"https://example.org/downloads/Viewer-2.1-x86_64.AppImage.zsync",
       "Viewer-2.1-x86_64.AppImage", "Viewer"},
      {"http://h/a/b.zsync?x=1/y.zsync#frag/z", "b", "b"},
      {"http://h/dir/", "dir", "dir"},
      {"http://h:8080", ".", ""},
      {"http://h/", "/", ""},
      {"http://h/my%20file%2Fpart.zsync", "part", "part"},  // decoded before splitting
      {"http://h/Caf%C3%A9%2D1.zsync", "Café-1", "Café"},
      {"file.zsync", "file", "file"},
      {"dir/sub/file.zsync", "file", "file"},
      {"/abs/file.zsync/", "file", "file"},
      {"", ".", ""},
      {"///", "/", ""},
      {".zsync", "", ""},
      {"a.zsync.zsync", "a.zsync", "a"},  // one ending only
      {"a.ZSYNC", "a.ZSYNC", "a"},        // case-sensitive
      {"file:///srv/x.zsync", "x", "x"},  // no host: a path
      {"mailto:someone/x.zsync", "x", "x"},
      {"日本語2版-1.zsync", "日本語2版-1", "日本語2版"},
      {"Ⅻ²½x y", "Ⅻ²½x y", "Ⅻ²½x"},
      {"ab\xff"
       "cd",
       "ab\xff"
       "cd",
       "ab"},                                   // an invalid byte stops the walk
      {"e\xcc\x81tude", "e\xcc\x81tude", "e"},  // a combining mark is no letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getFilenameBase(c.location), c.base) << c.location;
    EXPECT_EQ(getFilenamePrefix(c.location), c.prefix) << c.location;
  }
}

TEST(NamingTest, PathParts) {
  struct Case {
    std::string path;
    std::string dir;
    std::string base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"out", ".", "out"},
      {"dir/", "dir", "dir"},
      {"a/b/c", "a/b", "c"},
      {"a//b/./c/../d/", "a/b/d", "d"},
      {"/x", "/", "x"},
      {"/", "/", "/"},
      {"../../x", "../..", "x"},
      {"/../x", "/", "x"},
      {"a/../../b", "..", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

TEST(CheckSuppliedControlFilenameTest, Table) {
  TempDir dir;
  writeFile(dir / "good", "zsync: 0.6.2\nFilename: x\n");
  writeFile(dir / "long", "zsync:" + std::string(10000, 'x') + "\nrest");
  writeFile(dir / "other", "#!/bin/sh\nzsync: 1\n");
  writeFile(dir / "noline", "zsync: 0.6.2");
  writeFile(dir / "empty", "");
  writeFile(dir / "bin.zsync",
            "\x7f"
            "ELF");  // trusted by its name alone
  ::mkdir((dir / "folder").c_str(), 0755);
  ::symlink((dir / "good").c_str(), (dir / "link").c_str());
  ::symlink((dir / "missing").c_str(), (dir / "dangling").c_str());

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {dir / "missing", ""},
      {dir / "dangling", ""},  // the link is followed
      {dir / "good", ""},
      {dir / "link", ""},
      {dir / "long", ""},
      {dir / "bin.zsync", ""},
      {dir / "other", "refusing to overwrite " + dir / "other" +
                          " with zsync control file. Did you use -k on the wrong file?"},
      {dir / "noline", "failed to verify that " + dir / "noline" + " is a zsync control file: EOF"},
      {dir / "empty", "failed to verify that " + dir / "empty" + " is a zsync control file: EOF"},
      {dir / "folder", "failed to verify that " + dir / "folder" +
                           " is a zsync control file: read " + dir / "folder" + ": Is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkSuppliedControlFilename(c.path).message(), c.want) << c.path;
  }
  EXPECT_EQ(readFile(dir / "other"), "#!/bin/sh\nzsync: 1\n");
}

TEST(CheckSuppliedControlFilenameTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  writeFile(dir / "locked", "zsync: 1\n");
  ::chmod((dir / "locked").c_str(), 0);
  EXPECT_EQ(checkSuppliedControlFilename(dir / "locked").message(),
            "failed to verify that " + dir / "locked" + " is a zsync control file: open " +
                dir / "locked" + ": Permission denied");
}

TEST(BackupTest, LinksTheOldTarget) {
  TempDir dir;
  const std::string target = dir / "app";
  writeFile(target, "old image");
  writeFile(target + ".zs-old", "older backup");
  ASSERT_FALSE(backup(target));
  EXPECT_EQ(readFile(target + ".zs-old"), "old image");
  struct stat a, b;
  ASSERT_EQ(::stat(target.c_str(), &a), 0) << "a hard link keeps the target in place";
  ASSERT_EQ(::stat((target + ".zs-old").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(BackupTest, MissingTargetAndEmptyFolderInTheWay) {
  TempDir dir;
  EXPECT_FALSE(backup(dir / "absent"));
  EXPECT_FALSE(fs::exists(dir / "absent.zs-old"));

  writeFile(dir / "app", "old");
  ::mkdir((dir / "app.zs-old").c_str(), 0755);
  ASSERT_FALSE(backup(dir / "app"));
  EXPECT_EQ(readFile(dir / "app.zs-old"), "old");
}

TEST(BackupTest, RenamesWhereLinkingFails) {
  // A folder cannot be hard-linked, but it can be renamed.
  TempDir dir;
  ::mkdir((dir / "tree").c_str(), 0755);
  writeFile(dir / "tree/inside", "x");
  ASSERT_FALSE(backup(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(readFile(dir / "tree.zs-old/inside"), "x");
}

TEST(BackupTest, ReportsTheLinkFailure) {
  // A folder that is not empty under the backup name can be neither
  // removed nor replaced: the link error is reported, the target stays.
  TempDir dir;
  writeFile(dir / "app", "old");
  ::mkdir((dir / "app.zs-old").c_str(), 0755);
  writeFile(dir / "app.zs-old/keep", "k");
  EXPECT_EQ(backup(dir / "app").message(), "unable to back up old file " + dir / "app" + ", link " +
                                               dir / "app" + " " + dir / "app.zs-old" +
                                               ": File exists");
  EXPECT_EQ(readFile(dir / "app"), "old");
}

}  // namespace
}  // namespace deltamend::zsync
