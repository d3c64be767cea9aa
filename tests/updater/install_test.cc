// The installed layout: appfresh and libdeltamend.so in one folder, each
// finding the libraries it needs in "../lib" beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using deltamend::testing::ChildResult;
using deltamend::testing::Lines;
using deltamend::testing::RunChild;
using deltamend::testing::TempDir;

// Installs the build tree into a fresh temporary prefix through cmake, checks each deliverable's
// place in bin and its RUNPATH, then runs the installed appfresh from inside the prefix.
TEST(InstallTest, PutsBothDeliverablesSideBySideWithTheirRunPath) {
  const TempDir dir;
  const fs::path prefix = dir.path();
  const ChildResult install = RunChild(
      {CMAKE_COMMAND, "--install", DELTAMEND_BINARY_DIR, "--prefix", prefix.string()}, {}, "/");
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const char* name : {"appfresh", "libdeltamend.so"}) {
    SCOPED_TRACE(name);
    const fs::path file = prefix / "bin" / name;
    ASSERT_TRUE(fs::is_regular_file(file));
    const ChildResult dynamic = RunChild({READELF, "-d", file.string()}, {}, "/");
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    std::vector<std::string> paths;
    for (const auto& line : Lines(dynamic.out)) {
      const size_t at = line.find("(RUNPATH)");
      if (at == std::string::npos) continue;
      // For a readelf line ending "(RUNPATH)  Library runpath: [$ORIGIN/../lib]", the text between
      // the first '[' after the tag and the last ']' is kept, here "$ORIGIN/../lib".
      const size_t open = line.find('[', at), close = line.rfind(']');
      paths.push_back(line.substr(open + 1, close - open - 1));
    }
    // A binary tagged with RPATH instead of RUNPATH leaves paths empty and fails here.
    EXPECT_EQ(paths, std::vector<std::string>{"$ORIGIN/../lib"}) << dynamic.out;
  }

  // The installed program finds the installed library beside it and calls in.
  const ChildResult run =
      RunChild({(prefix / "bin" / "appfresh").string(), "App.AppImage", "missing.zsync", "", "1"},
               {{"APPIMAGE", (prefix / "App.AppImage").string()}}, prefix.string());
  // The empty language leaves every line untranslated; lines[4] is the first line after the four
  // progress lines, the one that reports a failed library load or entry lookup.
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[4].rfind("Could not load libdeltamend.so: ", 0), std::string::npos) << lines[4];
  EXPECT_NE(lines[4], "\u274C Kunde inte hitta startfunktionen i libdeltamend.so");
  // missing.zsync does not exist, so the transfer itself must fail.
  EXPECT_NE(run.status, 0);
}

}  // namespace
