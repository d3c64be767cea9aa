/*
 * Checks the zsync front end's file helpers against tables. It covers how a control file's
 * location yields a base name and a name prefix, and how a path splits into directory and base
 * name. It also covers when checkSuppliedControlFilename accepts a file that -k would overwrite.
 * Each row uses EXPECT and streams its input, so one failing row names itself and does not stop
 * the others.
 */
#include "cmd/zsync/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace deltamend::zsync {
namespace {

namespace fs = std::filesystem;

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(NamingTest, BaseAndPrefix) {
  struct Case {
    std::string location;
    std::string base;
    std::string prefix;
  };
  // Per these rows, a location loses its query and fragment, is percent-decoded, is cut to its
  // last non-empty path element, and loses one trailing ".zsync". The prefix then runs while
  // characters are letters or numbers. A "-", a space, an invalid byte or a combining mark ends
  // it, so "Viewer-2.1-x86_64.AppImage" gives "Viewer".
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
  // Per these rows, the path is cleaned before splitting: doubled slashes, "." and ".." are
  // folded. So "a//b/./c/../d/" gives "a/b/d" and "d". ".." above the root is dropped ("/../x"
  // gives "/") but kept in relative paths ("a/../../b" gives "..").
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
  WriteFileOrDie(dir.Join("good"), "zsync: 0.6.2\nFilename: x\n");
  WriteFileOrDie(dir.Join("long"), "zsync:" + std::string(10000, 'x') + "\nrest");
  WriteFileOrDie(dir.Join("other"), "#!/bin/sh\nzsync: 1\n");
  WriteFileOrDie(dir.Join("noline"), "zsync: 0.6.2");
  WriteFileOrDie(dir.Join("empty"), "");
  WriteFileOrDie(dir.Join("bin.zsync"),
                 "\x7f"
                 "ELF");  // trusted by its name alone
  ::mkdir(dir.Join("folder").c_str(), 0755);
  ::symlink(dir.Join("good").c_str(), dir.Join("link").c_str());
  ::symlink(dir.Join("missing").c_str(), dir.Join("dangling").c_str());

  struct Case {
    std::string path;
    std::string want;
  };
  // An empty message means accepted. That covers an empty path, a missing target, and a first line
  // beginning "zsync:" even 10000 bytes long. A different first line is refused outright. Text
  // without any newline, including an empty file, fails with EOF.
  const Case cases[] = {
      {"", ""},
      {dir.Join("missing"), ""},
      {dir.Join("dangling"), ""},  // the link is followed
      {dir.Join("good"), ""},
      {dir.Join("link"), ""},
      {dir.Join("long"), ""},
      {dir.Join("bin.zsync"), ""},
      {dir.Join("other"), "refusing to overwrite " + dir.Join("other") +
                              " with zsync control file. Did you use -k on the wrong file?"},
      {dir.Join("noline"),
       "failed to verify that " + dir.Join("noline") + " is a zsync control file: EOF"},
      {dir.Join("empty"),
       "failed to verify that " + dir.Join("empty") + " is a zsync control file: EOF"},
      {dir.Join("folder"), "failed to verify that " + dir.Join("folder") +
                               " is a zsync control file: read " + dir.Join("folder") +
                               ": Is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkSuppliedControlFilename(c.path).message(), c.want) << c.path;
  }
  // The refused file is left as written, so the check only reads.
  EXPECT_EQ(ReadFileOrDie(dir.Join("other")), "#!/bin/sh\nzsync: 1\n");
}

TEST(CheckSuppliedControlFilenameTest, UnreadableFile) {
  // Root bypasses file modes, so the open would succeed and the expected "Permission denied" would
  // never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  WriteFileOrDie(dir.Join("locked"), "zsync: 1\n");
  ::chmod(dir.Join("locked").c_str(), 0);
  EXPECT_EQ(checkSuppliedControlFilename(dir.Join("locked")).message(),
            "failed to verify that " + dir.Join("locked") + " is a zsync control file: open " +
                dir.Join("locked") + ": Permission denied");
}

}  // namespace
}  // namespace deltamend::zsync
