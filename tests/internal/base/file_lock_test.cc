// The lock between processes: one holder at a time, no waiting, the file
// gone after release, and the lock gone with a holder that is killed.
#include "internal/base/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace deltamend {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileLockTest, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.Join("app.zs-lock");
  Result<FileLock> first = FileLock::TryAcquire(path);
  ASSERT_EQ(first.err.message(), "");
  EXPECT_TRUE(first.value.held());
  EXPECT_TRUE(fs::is_regular_file(path));

  // A second opening of the same file is refused at once, in this process
  // as in any other, and leaves the holder's file alone.
  Result<FileLock> second = FileLock::TryAcquire(path);
  EXPECT_TRUE(second.err == ErrLockHeld) << second.err.message();
  EXPECT_FALSE(second.value.held());
  EXPECT_TRUE(fs::exists(path));

  // A moved lock is still the one lock.
  FileLock moved = std::move(first.value);
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(FileLock::TryAcquire(path).err == ErrLockHeld);

  moved.Release();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(fs::exists(path)) << "release removes the lock file";
  moved.Release();  // a second release does nothing

  Result<FileLock> third = FileLock::TryAcquire(path);
  ASSERT_EQ(third.err.message(), "");
  EXPECT_TRUE(third.value.held());
}

TEST(FileLockTest, LeftOverFileIsReused) {
  TempDir dir;
  const std::string path = dir.Join("app.zs-lock");
  dir.WriteFile("app.zs-lock", "");
  {
    Result<FileLock> lock = FileLock::TryAcquire(path);
    ASSERT_EQ(lock.err.message(), "");
  }
  EXPECT_FALSE(fs::exists(path)) << "the end of the object releases";
}

TEST(FileLockTest, UnusableNames) {
  TempDir dir;
  fs::create_directory(dir.Join("folder"));
  dir.WriteFile("elsewhere", "keep");
  fs::create_symlink(dir.Join("elsewhere"), dir.Join("link"));
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"folder", dir.Join("folder"), "open " + dir.Join("folder") + ": Is a directory"},
      {"missing folder", dir.Join("none/x"),
       "open " + dir.Join("none/x") + ": No such file or directory"},
      {"symbolic link", dir.Join("link"),
       "open " + dir.Join("link") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    Result<FileLock> lock = FileLock::TryAcquire(c.path);
    EXPECT_EQ(lock.err.message(), c.err) << c.name;
    EXPECT_FALSE(lock.value.held()) << c.name;
  }
  EXPECT_EQ(testing::ReadFileOrDie(dir.Join("elsewhere")), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.Join("link")));
}

TEST(FileLockTest, KilledHolderReleases) {
  TempDir dir;
  const std::string path = dir.Join("app.zs-lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<FileLock> lock = FileLock::TryAcquire(path);
    const char c = lock.err ? 'n' : 'y';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();  // holds the lock until killed
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(FileLock::TryAcquire(path).err == ErrLockHeld);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The killed holder left its file; the lock went with the process.
  EXPECT_TRUE(fs::exists(path));
  Result<FileLock> lock = FileLock::TryAcquire(path);
  EXPECT_EQ(lock.err.message(), "");
  EXPECT_TRUE(lock.value.held());
}

}  // namespace
}  // namespace deltamend
