// appfresh with the real libdeltamend beside it, updating an image from a
// real nginx on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/control_writer.h"
#include "tests/support/held_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using deltamend::testing::ChildResult;
using deltamend::testing::ChildStdio;
using deltamend::testing::ControlOptions;
using deltamend::testing::EnvChange;
using deltamend::testing::HeldServer;
using deltamend::testing::Lines;
using deltamend::testing::MakeControlFile;
using deltamend::testing::ModeOf;
using deltamend::testing::NginxOptions;
using deltamend::testing::NginxServer;
using deltamend::testing::PreloadEnv;
using deltamend::testing::RandomBytes;
using deltamend::testing::ReadFileOrDie;
using deltamend::testing::RunChildStdio;
using deltamend::testing::TempDir;
using deltamend::testing::WholeFileHash;
using deltamend::testing::WriteFileOrDie;

constexpr char kImageName[] = "App.AppImage";

std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The appfresh lines of one language that these tests look for.
struct Texts {
  std::vector<std::string> start;  // lines 1 to 4
  std::vector<std::string> done;   // lines 8, 11, 13, 14
  std::string downloaded;          // line 8
  std::string notFound;            // line 9
};

Texts English() {
  return {{"Preparing to download...", "Updating, from version 1.0...", "Downloading...",
           "Downloading... this may take a moment... please wait..."},
          {"'App.AppImage' has been downloaded.", "The old 'App.AppImage' has been removed.",
           "The new 'App.AppImage' is executable.", "The update is complete."},
          "'App.AppImage' has been downloaded.",
          "'App.AppImage.zs-old' cannot be found."};
}

Texts Swedish() {
  return {{"Förbereder nedladdning...", "Uppdatering, från version 1.0...", "Laddar ner...",
           "Laddar ner... det kan ta en stund... vänligen vänta..."},
          {"'App.AppImage' har laddats ner.", "Den gamla 'App.AppImage' har tagits bort.",
           "Den nya 'App.AppImage' är körbar.", "Uppdateringen är klar."},
          "'App.AppImage' har laddats ner.",
          "'App.AppImage.zs-old' kan inte hittas."};
}

class AppfreshOverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    bin_ = root_ / "bin";
    img_ = root_ / "img";
    site_ = root_ / "site";
    for (const auto& d : {bin_, img_, site_}) fs::create_directories(d);
    fs::copy_file(APPFRESH_PROGRAM, bin_ / "appfresh");
    fs::permissions(bin_ / "appfresh", fs::perms(0755));
    fs::copy_file(DELTAMEND_LIBRARY, bin_ / "libdeltamend.so");

    // The new image keeps most of the old one's blocks: a run is replaced,
    // bytes are inserted (what follows moves) and a tail is added.
    old_ = RandomBytes(600 * 1024, 1);
    new_ = old_.substr(0, 100000) + RandomBytes(5000, 2) + old_.substr(105000, 300000) +
           RandomBytes(777, 3) + old_.substr(405000) + RandomBytes(20000, 4);
    ResetImageFolder();
    WriteFileOrDie(site_ / kImageName, new_);
  }

  // The image folder holding nothing but the old image (mode 0644) under
  // the name imageFile.
  void ResetImageFolder(const std::string& imageFile = kImageName) {
    for (const auto& e : fs::directory_iterator(img_)) fs::remove(e.path());
    WriteFileOrDie(img_ / imageFile, old_);
    fs::permissions(img_ / imageFile, fs::perms(0644));
  }

  // A control file for the new image, naming the target `filename`, with
  // data at `url`.
  std::string Control(const std::string& filename, const std::string& url) {
    ControlOptions opts;
    opts.filename = filename;
    opts.urls = {url};
    opts.wholeHash = WholeFileHash::kFileHashSHA256;
    return MakeControlFile(new_, opts);
  }

  ChildResult Run(const std::string& control, const std::string& language,
                  const std::vector<EnvChange>& more = {}, const ChildStdio& stdio = {}) {
    std::vector<EnvChange> env = {{"APPIMAGE", (img_ / kImageName).string()},
                                  {"http_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"https_proxy", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}};
    env.insert(env.end(), more.begin(), more.end());
    return RunChildStdio({(bin_ / "appfresh").string(), kImageName, control, language, "1.0"}, env,
                         root_.string(), stdio);
  }

  TempDir dir_;
  fs::path root_, bin_, img_, site_;
  std::string old_, new_;
};

// Lines 1 to 4 come first, then the library's own lines, then `tail`.
void ExpectFramedBy(const std::vector<std::string>& lines, const std::vector<std::string>& start,
                    const std::vector<std::string>& tail) {
  ASSERT_GE(lines.size(), start.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + start.size()), start);
  EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
}

TEST_F(AppfreshOverHttpTest, UpdatesTheImageInPlace) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  struct Case {
    std::string name;
    std::string control;  // handed to appfresh
    Texts texts;
    std::string language;
  };
  // A local control file in the image's folder, named relative to it; with
  // no URL to resolve against, its data URL is absolute.
  WriteFileOrDie(img_ / "App.AppImage.zsync", Control(kImageName, server.URL("/App.AppImage")));
  WriteFileOrDie(site_ / "App.AppImage.zsync", Control(kImageName, "App.AppImage"));
  const Case cases[] = {
      {"control file over HTTP", server.URL("/App.AppImage.zsync"), Swedish(), "sv_SE"},
      {"local control file", "App.AppImage.zsync", English(), "en_US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(img_ / kImageName, old_);
    fs::permissions(img_ / kImageName, fs::perms(0644));
    const ChildResult r = Run(c.control, c.language);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectFramedBy(Lines(r.out), c.texts.start, c.texts.done);
    EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
    EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
    // No working file, partial file or backup stays behind.
    EXPECT_EQ(FolderEntries(img_),
              (std::vector<std::string>{"App.AppImage", "App.AppImage.zsync"}));
  }
  // Only the missing blocks crossed the wire.
  long fetched = 0;
  for (const auto& e : server.AccessLog()) {
    if (e.status == 206) fetched += e.bodyBytesSent;
  }
  EXPECT_GT(fetched, 0);
  EXPECT_LT(fetched, static_cast<long>(new_.size()) / 4);
}

// The file made executable is the one the library wrote, even where
// APPIMAGE names another file in the image's folder or the folder itself.
TEST_F(AppfreshOverHttpTest, MakesTheFileItWroteExecutable) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  WriteFileOrDie(site_ / "App.AppImage.zsync", Control(kImageName, "App.AppImage"));
  struct Case {
    std::string name;
    std::string imageFile;  // the old image; the image's name links to it when it differs
    std::string appImage;   // relative to the image folder
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"APPIMAGE names the target of the image's link (a launcher resolved it)",
       "App-x86_64.AppImage",
       "App-x86_64.AppImage",
       {"App-x86_64.AppImage", kImageName}},
      {"APPIMAGE names the folder, with a slash at its end", kImageName, "", {kImageName}},
  };
  const Texts t = English();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(img_, fs::perms(0755));
    ResetImageFolder(c.imageFile);
    if (c.imageFile != kImageName) fs::create_symlink(c.imageFile, img_ / kImageName);
    const ChildResult r =
        Run(server.URL("/App.AppImage.zsync"), "", {{"APPIMAGE", (img_ / c.appImage).string()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectFramedBy(Lines(r.out), t.start, t.done);
    EXPECT_FALSE(fs::is_symlink(img_ / kImageName));
    EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
    EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
    EXPECT_EQ(ModeOf(img_), 0755u);
    if (c.imageFile != kImageName) {
      EXPECT_TRUE(ReadFileOrDie((img_ / c.imageFile).string()) == old_);
      EXPECT_EQ(ModeOf(img_ / c.imageFile), 0644u);
    }
    EXPECT_EQ(FolderEntries(img_), c.entries);
  }
}

TEST_F(AppfreshOverHttpTest, StopsWhenTheControlFileNamesAnotherTarget) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  WriteFileOrDie(site_ / "App.AppImage.zsync", Control("App-2.AppImage", "App.AppImage"));
  const ChildResult r = Run(server.URL("/App.AppImage.zsync"), "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const Texts t = English();
  ExpectFramedBy(Lines(r.out), t.start, {t.downloaded, t.notFound});
  EXPECT_TRUE(ReadFileOrDie((img_ / "App-2.AppImage").string()) == new_);
  EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == old_);
  EXPECT_EQ(ModeOf(img_ / kImageName), 0644u);
}

TEST_F(AppfreshOverHttpTest, EndsWithTheLibrarysStatusWhenTheTransferFails) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  struct Case {
    std::string name;
    std::string control;  // served as App.AppImage.zsync; empty: none
    int status;
  };
  WriteFileOrDie(site_ / "Wrong.AppImage", RandomBytes(new_.size(), 9));
  const Case cases[] = {
      {"no control file", "", 3},
      {"the served data does not match", Control(kImageName, "Wrong.AppImage"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(site_ / "App.AppImage.zsync");
    if (!c.control.empty()) WriteFileOrDie(site_ / "App.AppImage.zsync", c.control);
    const ChildResult r = Run(server.URL("/App.AppImage.zsync"), "sv_SE");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    const Texts t = Swedish();
    ExpectFramedBy(lines, t.start, {});
    // appfresh wrote nothing after the library ended the process.
    for (size_t i = t.start.size(); i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("App.AppImage'"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == old_);
    EXPECT_EQ(ModeOf(img_ / kImageName), 0644u);
  }
}

// An image on a file system without hard links (links onto the backup's
// name fail, through a preloaded library): an update that fails leaves the
// image that the user runs, and one that works completes as anywhere else.
TEST_F(AppfreshOverHttpTest, ImageWhoseBackupCannotBeALink) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  ControlOptions wrong;
  wrong.filename = kImageName;
  wrong.urls = {kImageName};
  wrong.wholeHash = WholeFileHash::kNone;
  wrong.extraHeaders = {"File-Hash: SHA-256:" + std::string(64, '0')};
  const std::vector<EnvChange> noLink =
      PreloadEnv(FS_FAULTS_LIBRARY, {{"FS_FAULTS_LINK_TO", "App.AppImage.zs-old"}});
  std::vector<EnvChange> noLinkNoSwap = noLink;
  noLinkNoSwap.push_back({"FS_FAULTS_NO_EXCHANGE", "1"});
  struct Case {
    std::string name;
    std::vector<EnvChange> env;
    std::string control;
    int status;
  };
  const Case cases[] = {
      {"the download does not match", noLink, MakeControlFile(new_, wrong), 2},
      {"the update works", noLink, Control(kImageName, kImageName), 0},
      {"names cannot be swapped, the download does not match", noLinkNoSwap,
       MakeControlFile(new_, wrong), 2},
      {"names cannot be swapped, the update works", noLinkNoSwap, Control(kImageName, kImageName),
       0},
  };
  const Texts t = English();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetImageFolder();
    WriteFileOrDie(site_ / "App.AppImage.zsync", c.control);
    const ChildResult r = Run(server.URL("/App.AppImage.zsync"), "", c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      ExpectFramedBy(Lines(r.out), t.start, t.done);
      EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
      EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
      EXPECT_EQ(FolderEntries(img_), std::vector<std::string>{kImageName});
    } else {
      EXPECT_TRUE(
          r.err.ends_with("failed to complete and verify download (checksum mismatch), "
                          "download available in App.AppImage.part\n"))
          << r.err;
      EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == old_);
      EXPECT_EQ(ModeOf(img_ / kImageName), 0644u);
      EXPECT_EQ(FolderEntries(img_),
                (std::vector<std::string>{"App.AppImage", "App.AppImage.part"}));
    }
  }
}

TEST_F(AppfreshOverHttpTest, SecondUpdateOfOneImageStopsAndChangesNothing) {
  // The first update is held inside its download; a second one, started on
  // the same image meanwhile, ends with the library's status and leaves the
  // folder as it is. The first then completes with the right image.
  HeldServer held(new_);
  WriteFileOrDie(img_ / "App.AppImage.zsync", Control(kImageName, held.URL()));
  ChildResult first;
  std::thread runFirst([&] { first = Run("App.AppImage.zsync", ""); });
  const bool asked = held.WaitForRequest();
  if (!asked) held.Open();
  if (!asked) runFirst.join();
  ASSERT_TRUE(asked) << first.out << first.err;

  const std::vector<std::string> during = FolderEntries(img_);
  EXPECT_EQ(during, (std::vector<std::string>{"App.AppImage", "App.AppImage.part",
                                              "App.AppImage.zs-lock", "App.AppImage.zsync"}));
  const std::string partBefore = ReadFileOrDie((img_ / "App.AppImage.part").string());
  const ChildResult second = Run("App.AppImage.zsync", "");
  EXPECT_EQ(second.status, 3) << second.out << second.err;
  EXPECT_EQ(second.err, "cannot update App.AppImage: another run is working on the same target\n");
  const Texts t = English();
  ExpectFramedBy(Lines(second.out), t.start, {});
  EXPECT_EQ(FolderEntries(img_), during);
  EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == old_);
  EXPECT_EQ(ModeOf(img_ / kImageName), 0644u);
  EXPECT_TRUE(ReadFileOrDie((img_ / "App.AppImage.part").string()) == partBefore);

  held.Open();
  runFirst.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  ExpectFramedBy(Lines(first.out), t.start, t.done);
  EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
  EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
  EXPECT_EQ(FolderEntries(img_), (std::vector<std::string>{"App.AppImage", "App.AppImage.zsync"}));
}

// Started with standard descriptors closed (by a launcher or a daemon),
// appfresh updates the image as it does with them open: no file or socket
// takes their numbers and receives the lines.
TEST_F(AppfreshOverHttpTest, ClosedStandardDescriptors) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  WriteFileOrDie(site_ / "App.AppImage.zsync", Control(kImageName, "App.AppImage"));
  const std::string local = Control(kImageName, server.URL("/App.AppImage"));
  struct Source {
    std::string name;
    std::string control;  // handed to appfresh
  };
  const Source sources[] = {
      {"control file over HTTP", server.URL("/App.AppImage.zsync")},
      {"local control file", "App.AppImage.zsync"},
  };
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {0, 1}, {2}, {0, 1, 2}};
  for (const Source& source : sources) {
    for (const std::vector<int>& closed : closedSets) {
      std::string name = source.name + ", closed:";
      for (int fd : closed) name += " " + std::to_string(fd);
      SCOPED_TRACE(name);
      ResetImageFolder();
      WriteFileOrDie(img_ / "App.AppImage.zsync", local);
      const ChildResult r = Run(source.control, "", {}, ChildStdio{.closed = closed});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
      EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
      EXPECT_EQ(FolderEntries(img_),
                (std::vector<std::string>{"App.AppImage", "App.AppImage.zsync"}));
    }
  }
}

// The reader of appfresh's output goes away (a launcher window closed,
// `| head`): the lines are lost and the update completes all the same. The
// last case closes the pipe after the library's first line, so that the
// next write lands between the library's rename and the mode change.
TEST_F(AppfreshOverHttpTest, FinishesWhenItsOutputGoesAway) {
  NginxServer server(NginxOptions{.docRoot = site_.string()});
  ASSERT_TRUE(server.ok()) << server.startError();
  WriteFileOrDie(site_ / "App.AppImage.zsync", Control(kImageName, "App.AppImage"));
  struct Case {
    std::string name;
    int linesRead;
  };
  const Case cases[] = {
      {"closed from the start", 0},
      {"closed after the first line", 1},
      {"closed after the library's first line", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetImageFolder();
    const ChildResult r =
        Run(server.URL("/App.AppImage.zsync"), "", {}, ChildStdio{.stdoutLines = c.linesRead});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFileOrDie((img_ / kImageName).string()) == new_);
    EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
    EXPECT_EQ(FolderEntries(img_), std::vector<std::string>{kImageName});
  }
}

}  // namespace
