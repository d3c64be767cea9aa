// Files written before they take a name: nothing on disk until MoveTo, the
// destination replaced in one step, and the named stand-in where unnamed
// files are refused.
#include "internal/base/work_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace deltamend {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// Hands out the given names in turn, then "spare-<n>".
WorkFile::NameSource namesFrom(const std::string& dir, std::vector<std::string> names) {
  auto next = std::make_shared<size_t>(0);
  return [dir, names, next] {
    const size_t i = (*next)++;
    return dir + "/" + (i < names.size() ? names[i] : "spare-" + std::to_string(i));
  };
}

Error write(File& f, const std::string& text) {
  return f.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

class WorkFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { WorkFile::RefuseUnnamedForTesting(refused()); }
  void TearDown() override { WorkFile::RefuseUnnamedForTesting(false); }
  bool refused() const { return GetParam(); }

  TempDir dir_;
};

TEST_P(WorkFileTest, MovesOverTheDestinationWithItsContentAndMode) {
  // "taken" stands for a name someone else has: the file never uses it.
  testing::WriteFileOrDie(dir_.Join("taken"), "someone's");
  testing::WriteFileOrDie(dir_.Join("dest"), "old content");
  Result<WorkFile> w =
      WorkFile::Create(dir_.path(), 0640, dir_.Join("shown"), namesFrom(dir_.path(), {"taken"}));
  ASSERT_EQ(w.err.message(), "");
  EXPECT_EQ(w.value.unnamed(), !refused());
  // Unnamed, it goes by the name it was given for messages; named, by the
  // first free name drawn.
  EXPECT_EQ(w.value.file().name(), dir_.Join(refused() ? "spare-1" : "shown"));
  EXPECT_EQ(listDir(dir_.path()), refused() ? (std::vector<std::string>{"dest", "spare-1", "taken"})
                                            : (std::vector<std::string>{"dest", "taken"}));
  ASSERT_EQ(write(w.value.file(), "new content").message(), "");

  ASSERT_EQ(w.value.MoveTo(dir_.Join("dest")).message(), "");
  EXPECT_FALSE(w.value.unnamed());
  EXPECT_EQ(w.value.file().name(), dir_.Join("dest"));
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("dest")), "new content");
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("taken")), "someone's");
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"dest", "taken"}));
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("dest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640 & ~currentUmask());

  // Still the open file: writes go on under the new name, and the end of
  // the object leaves it there.
  ASSERT_EQ(write(w.value.file(), "!").message(), "");
  w.value = WorkFile();
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("dest")), "new content!");
}

TEST_P(WorkFileTest, NothingOutlivesAFileThatWasNotMoved) {
  {
    Result<WorkFile> w =
        WorkFile::Create(dir_.path(), 0600, dir_.Join("shown"), namesFrom(dir_.path(), {}));
    ASSERT_EQ(w.err.message(), "");
    ASSERT_EQ(write(w.value.file(), "data").message(), "");
    // A move that fails leaves it as it was, and reads as one rename.
    const std::string bad = dir_.Join("no/such/dir");
    const std::string err = w.value.MoveTo(bad).message();
    EXPECT_THAT(err, ::testing::MatchesRegex("rename " + dir_.path() + "/spare-[0-9]+ " + bad +
                                             ": No such file or directory"));
    EXPECT_EQ(w.value.unnamed(), !refused());
    EXPECT_EQ(listDir(dir_.path()),
              refused() ? std::vector<std::string>{"spare-0"} : std::vector<std::string>{});
    // A moved object is the one file.
    WorkFile moved = std::move(w.value);
    EXPECT_EQ(listDir(dir_.path()).size(), refused() ? 1u : 0u);
    moved.Discard();
    EXPECT_TRUE(listDir(dir_.path()).empty());
    // Discarded, it is still open.
    uint8_t buf[4];
    EXPECT_EQ(moved.file().ReadAt(buf, 0).n, 4u);
    moved.Discard();
  }
  {
    Result<WorkFile> w =
        WorkFile::Create(dir_.path(), 0600, dir_.Join("shown"), namesFrom(dir_.path(), {}));
    ASSERT_EQ(w.err.message(), "");
  }
  EXPECT_TRUE(listDir(dir_.path()).empty()) << "the end of the object discards";
}

TEST_P(WorkFileTest, CreateFailures) {
  const std::string missing = dir_.Join("missing");
  Result<WorkFile> w = WorkFile::Create(missing, 0600, missing + "/shown", namesFrom(missing, {}));
  EXPECT_FALSE(w.value.is_open());
  // Unnamed, the error names the name given for messages; named, the name
  // that was tried.
  EXPECT_EQ(w.err.message(), "open " + missing + (refused() ? "/spare-0" : "/shown") +
                                 ": No such file or directory");
}

// One fixed name of its own: used on the way to the destination, or from
// the start where unnamed files are refused; in messages the file goes by
// the name it was given for them until it is moved.
TEST_P(WorkFileTest, FixedOwnName) {
  const std::string own = dir_.Join("own");
  Result<WorkFile> w = WorkFile::CreateUnnamed(dir_.path(), 0600, dir_.Join("shown"), own);
  ASSERT_EQ(w.err.message(), "");
  EXPECT_EQ(w.value.is_open(), !refused());
  if (refused()) {
    EXPECT_TRUE(listDir(dir_.path()).empty());
    w = WorkFile::CreateNamed(own, 0600, dir_.Join("shown"));
    ASSERT_EQ(w.err.message(), "");
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"own"});
    // Nothing may stand under the name.
    EXPECT_EQ(WorkFile::CreateNamed(own, 0600, "x").err.message(), "open " + own + ": File exists");
  }
  EXPECT_EQ(w.value.file().name(), dir_.Join("shown"));
  ASSERT_EQ(write(w.value.file(), "data").message(), "");
  ASSERT_EQ(w.value.MoveTo(dir_.Join("dest")).message(), "");
  EXPECT_EQ(w.value.file().name(), dir_.Join("dest"));
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"dest"});
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("dest")), "data");

  // A failed move reads as the rename of the own name, which stays only
  // where the file was created under it.
  w = WorkFile::CreateUnnamed(dir_.path(), 0600, dir_.Join("shown"), own);
  if (refused()) w = WorkFile::CreateNamed(own, 0600, dir_.Join("shown"));
  ASSERT_EQ(w.err.message(), "");
  const std::string bad = dir_.Join("no/such/dir");
  EXPECT_EQ(w.value.MoveTo(bad).message(),
            "rename " + own + " " + bad + ": No such file or directory");
  EXPECT_EQ(listDir(dir_.path()).size(), refused() ? 2u : 1u);
  w.value.Discard();
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"dest"});
}

INSTANTIATE_TEST_SUITE_P(UnnamedOrRefused, WorkFileTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "NamedWhereRefused" : "Unnamed";
                         });

}  // namespace
}  // namespace deltamend
