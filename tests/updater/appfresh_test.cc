// appfresh run as a child process, with a scripted stand-in for
// libdeltamend beside it in a private folder and an image in another.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using deltamend::testing::ChildResult;
using deltamend::testing::EnvChange;
using deltamend::testing::Lines;
using deltamend::testing::ModeOf;
using deltamend::testing::ReadFileOrDie;
using deltamend::testing::RunChild;
using deltamend::testing::TempDir;
using deltamend::testing::WriteFileOrDie;

// Translations by English source text; a text missing from a catalogue is
// written in English.
using Catalogue = std::map<std::string, std::string>;

// Holds no entries, so every lookup through Expected misses and the English source text is
// expected.
const Catalogue kEnglish = {};
const Catalogue kSwedish = {
    {"Preparing to download...", "Förbereder nedladdning..."},
    {"Updating, from version ", "Uppdatering, från version "},
    {"Downloading...", "Laddar ner..."},
    {"Downloading... this may take a moment... please wait...",
     "Laddar ner... det kan ta en stund... vänligen vänta..."},
    {"Could not load libdeltamend.so: ", "Kunde inte ladda libdeltamend.so: "},
    {"Unable to download ", "Det gick inte att ladda ner "},
    {" has been downloaded.", " har laddats ner."},
    {" cannot be found.", " kan inte hittas."},
    {"The old ", "Den gamla "},
    {" has been removed.", " har tagits bort."},
    {" cannot be removed.", " kan inte tas bort."},
    {"The new ", "Den nya "},
    {" is executable.", " är körbar."},
    {" cannot be made executable.", " kan inte göras körbar."},
    {"The update is complete.", "Uppdateringen är klar."},
};
// Has no entry for the loader's error prefix, so Finnish runs expect that prefix in English.
const Catalogue kFinnish = {
    {"Preparing to download...", "Valmistellaan latausta..."},
    {"Updating, from version ", "Päivitetään versiosta "},
    {"Downloading...", "Ladataan..."},
    {"Downloading... this may take a moment... please wait...",
     "Ladataan... tämä voi kestää hetken... odota hetki..."},
    {"Unable to download ", "Lataus epäonnistui "},
    {" has been downloaded.", " on ladattu."},
    {" cannot be found.", " ei löydy."},
    {"The old ", "Vanha "},
    {" has been removed.", " on poistettu."},
    {" cannot be removed.", " ei voida poistaa."},
    {"The new ", "Uusi "},
    {" is executable.", " on suoritettava."},
    {" cannot be made executable.", " ei voida tehdä suoritettavaksi."},
    {"The update is complete.", "Päivitys on valmis."},
};
const Catalogue kItalian = {
    {"Preparing to download...", "Preparazione al download..."},
    {"Updating, from version ", "Aggiornamento, dalla versione "},
    {"Downloading...", "Download..."},
    {"Downloading... this may take a moment... please wait...",
     "Download in corso... potrebbe richiedere un momento... attendere prego..."},
    {"Could not load libdeltamend.so: ", "Impossibile caricare libdeltamend.so: "},
    {"Unable to download ", "Impossibile scaricare "},
    {" has been downloaded.", " è stato scaricato."},
    {" cannot be found.", " non è stato trovato."},
    {"The old ", "Il vecchio "},
    {" has been removed.", " è stato rimosso."},
    {" cannot be removed.", " non può essere rimosso."},
    {"The new ", "Il nuovo "},
    {" is executable.", " è eseguibile."},
    {" cannot be made executable.", " non può essere reso eseguibile."},
    {"The update is complete.", "Aggiornamento completato."},
};

// Entry 6 of Expected's table is not looked up in a catalogue, so every language expects exactly
// this text.
const std::string kNoEntryLine = "\u274C Kunde inte hitta startfunktionen i libdeltamend.so";
// Expected as the only output line, and in English even when the language argument is sv_SE.
const std::string kNoAppImageLine =
    "APPIMAGE is not set: it must hold the path of the image to update.";

// Passed as appfresh's fourth argument and expected back inside entry 2, which reads "Updating,
// from version 2.0.1..." in English.
constexpr char kVersion[] = "2.0.1";

// appfresh's numbered lines for one language and file name. An entry of
// `items` is either a line number (as text, "#8") or a line the library
// writes itself.
std::vector<std::string> Expected(const Catalogue& c, const std::string& name,
                                  const std::vector<std::string>& items) {
  // Looks up a source text and returns it unchanged when the catalogue lacks it.
  auto t = [&c](const std::string& s) {
    const auto it = c.find(s);
    return it == c.end() ? s : it->second;
  };
  const std::string q = "'" + name + "'";
  // Keyed by appfresh's message number. For example, entry 8 in Swedish with the name App.AppImage
  // becomes "'App.AppImage' har laddats ner."
  const std::map<int, std::string> lines = {
      {1, t("Preparing to download...")},
      {2, t("Updating, from version ") + kVersion + "..."},
      {3, t("Downloading...")},
      {4, t("Downloading... this may take a moment... please wait...")},
      {5, t("Could not load libdeltamend.so: ")},
      {6, kNoEntryLine},
      {7, t("Unable to download ") + q},
      {8, q + t(" has been downloaded.")},
      {9, "'" + name + ".zs-old'" + t(" cannot be found.")},
      {10, t("The old ") + q + t(" cannot be removed.")},
      {11, t("The old ") + q + t(" has been removed.")},
      {12, t("The new ") + q + t(" cannot be made executable.")},
      {13, t("The new ") + q + t(" is executable.")},
      {14, t("The update is complete.")},
  };
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item.size() > 1 && item[0] == '#' ? lines.at(std::stoi(item.substr(1))) : item);
  }
  return out;
}

// The four messages expected at the start of each run that passes the argument and APPIMAGE
// checks.
const std::vector<std::string> kStart = {"#1", "#2", "#3", "#4"};

// Takes the left list by value and appends the right, so expected lines can be built as kStart +
// {...} without changing kStart.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ReadFile(const fs::path& path) { return ReadFileOrDie(path.string()); }

constexpr char kImageName[] = "App.AppImage";
constexpr char kOldImage[] = "old image\n";
constexpr char kNewImage[] = "new image\n";

class AppfreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    bin_ = root_ / "bin";
    img_ = root_ / "img";
    fs::create_directories(bin_);
    fs::copy_file(APPFRESH_PROGRAM, bin_ / "appfresh");
    fs::permissions(bin_ / "appfresh", fs::perms(0755));
    ResetImage();
  }

  // A fresh image folder holding the old image, mode 0644.
  void ResetImage() {
    // Removing the whole folder also clears backups, links, extra files and changed modes left by
    // the previous case in a loop.
    fs::remove_all(img_);
    fs::create_directories(img_);
    WriteFileOrDie(img_ / kImageName, kOldImage);
    // 0644 differs from the 0775 expected after a successful run, so the mode shows whether
    // appfresh changed it.
    fs::permissions(img_ / kImageName, fs::perms(0644));
  }

  void UseLibrary(const fs::path& library) {
    fs::copy_file(library, bin_ / "libdeltamend.so", fs::copy_options::overwrite_existing);
  }

  // Runs appfresh from the test's root folder with APPIMAGE naming the image
  // (unless `env` says otherwise) and the stand-in's script.
  ChildResult Run(const std::vector<std::string>& args, const std::string& script,
                  const std::vector<EnvChange>& env = {}) {
    std::vector<std::string> argv = {(bin_ / "appfresh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<EnvChange> changes = {{"APPIMAGE", (img_ / kImageName).string()},
                                      {"DELTAMEND_FAKE_SCRIPT", script},
                                      {"DELTAMEND_FAKE_CONTENT", kNewImage}};
    // Caller changes go after the defaults. Tests that pass their own APPIMAGE rely on this later
    // entry replacing the default one.
    changes.insert(changes.end(), env.begin(), env.end());
    // Starting in the root matters: a relative APPIMAGE resolves from here, and a run that failed
    // to enter the image folder would act on files here.
    return RunChild(argv, changes, root_.string());
  }

  // appfresh's four arguments, in order: image file name, control file, language and version.
  std::vector<std::string> Args(const std::string& language) {
    return {kImageName, "App.AppImage.zsync", language, kVersion};
  }

  TempDir dir_;
  fs::path root_, bin_, img_;
};

TEST_F(AppfreshTest, UpdatesTheImageInTheChosenLanguage) {
  struct Case {
    std::string language;
    const Catalogue& catalogue;
    std::vector<EnvChange> env;
  };
  // Sets the system locale to Swedish while the language argument stays empty, to show that output
  // still comes out in English.
  const std::vector<EnvChange> swedishLocale = {{"LANG", "sv_SE.UTF-8"}, {"LC_ALL", "sv_SE.UTF-8"}};
  const Case cases[] = {
      {"", kEnglish, {}},
      {"en_US", kEnglish, {}},
      {"en_us", kEnglish, {}},        // asked for, not found
      {"ja_JP", kEnglish, {}},        // found, holds no translations
      {"xx_XX", kEnglish, {}},        // found, empty
      {"sv", kEnglish, {}},           // no shorter name to fall back to
      {"", kEnglish, swedishLocale},  // the system locale plays no part
      {"en_US", kEnglish, {{"LC_ALL", "C"}}},
      {"sv_SE", kSwedish, {}},
      {"sv_SE.UTF-8", kSwedish, {}},  // falls back to sv_SE
      {"fi_FI", kFinnish, {}},
      {"it_IT", kItalian, {}},
  };
  UseLibrary(FAKE_ENTRY_LIBRARY);
  for (const auto& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\"");
    ResetImage();
    const ChildResult r = Run(Args(c.language), "say transfer runs\nupdate App.AppImage", c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), Expected(c.catalogue, kImageName,
                                     kStart + std::vector<std::string>{"transfer runs", "#8", "#11",
                                                                       "#13", "#14"}));
    EXPECT_EQ(ReadFile(img_ / kImageName), kNewImage);
    // 0775 replaces the 0644 that ResetImage set, and the .zs-old backup is gone after entry 11.
    EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
    EXPECT_FALSE(fs::exists(img_ / "App.AppImage.zs-old"));
  }
}

TEST_F(AppfreshTest, ReportsEachFailureInTheChosenLanguage) {
  struct Scenario {
    std::string name;
    const char* library;
    std::string script;
    std::string appImage;            // last component of APPIMAGE, in the image folder
    std::vector<std::string> after;  // lines after 1 to 4
    std::function<void(const fs::path& img)> check;
  };
  // Each scenario runs in four languages and must end with status 1 and the listed messages. A
  // folder named like the backup counts as no backup (entry 9).
  const Scenario scenarios[] = {
      {"the transfer returns a failure",
       FAKE_ENTRY_LIBRARY,
       "return 1",
       kImageName,
       {"#7"},
       [](const fs::path& img) { EXPECT_EQ(ReadFile(img / kImageName), kOldImage); }},
      {"the control file names another target",
       FAKE_ENTRY_LIBRARY,
       "update Other.AppImage",
       kImageName,
       {"#8", "#9"},
       [](const fs::path& img) {
         EXPECT_EQ(ReadFile(img / kImageName), kOldImage);
         EXPECT_EQ(ReadFile(img / "Other.AppImage"), kNewImage);
         // The image keeps mode 0644, so appfresh stopped at entry 9 without touching it.
         EXPECT_EQ(ModeOf(img / kImageName), 0644u);
       }},
      {"the backup is a folder",
       FAKE_ENTRY_LIBRARY,
       "mkdir App.AppImage.zs-old",
       kImageName,
       {"#8", "#9"},
       [](const fs::path& img) { EXPECT_TRUE(fs::is_directory(img / "App.AppImage.zs-old")); }},
      {"the backup cannot be removed",
       FAKE_ENTRY_LIBRARY,
       "update App.AppImage\ndeny-unlink",
       kImageName,
       {"#8", "#10"},
       [](const fs::path& img) {
         EXPECT_EQ(ReadFile(img / "App.AppImage.zs-old"), kOldImage);
         EXPECT_EQ(ModeOf(img / kImageName), 0600u);
       }},
      {"the image's mode cannot be set",
       FAKE_ENTRY_LIBRARY,
       "update App.AppImage\ndeny-chmod",
       kImageName,
       {"#8", "#11", "#12"},
       [](const fs::path& img) {
         // The backup was removed (entry 11) before setting the mode failed (entry 12).
         EXPECT_FALSE(fs::exists(img / "App.AppImage.zs-old"));
         EXPECT_EQ(ReadFile(img / kImageName), kNewImage);
         EXPECT_EQ(ModeOf(img / kImageName), 0600u);  // as the library left it
       }},
      {"the library exports no entry",
       FAKE_NONE_LIBRARY,
       "",
       kImageName,
       {"#6"},
       [](const fs::path& img) { EXPECT_EQ(ReadFile(img / kImageName), kOldImage); }},
  };
  // Each catalogue is bound by reference to a constant map that outlives the loop.
  const std::pair<std::string, const Catalogue&> languages[] = {
      {"", kEnglish}, {"sv_SE", kSwedish}, {"fi_FI", kFinnish}, {"it_IT", kItalian}};
  for (const auto& s : scenarios) {
    // The library changes once per scenario, and the image is reset for each language.
    UseLibrary(s.library);
    for (const auto& [language, catalogue] : languages) {
      SCOPED_TRACE(s.name + ", language \"" + language + "\"");
      ResetImage();
      const ChildResult r =
          Run(Args(language), s.script, {{"APPIMAGE", (img_ / s.appImage).string()}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(Lines(r.out), Expected(catalogue, kImageName, kStart + s.after));
      s.check(img_);
    }
  }
}

// The file made executable is the one the transfer wrote, the file name in
// the image's folder, whatever APPIMAGE names in that folder.
TEST_F(AppfreshTest, MakesExecutableTheFileTheTransferWrote) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& img)> setUp;
    std::string appImage;  // relative to the image folder
    std::function<void(const fs::path& img)> check;
  };
  // Whatever APPIMAGE names, the same result is expected: App.AppImage in the image folder holds
  // the new image with mode 0775. The folder case checks that the folder's own 0755 is left alone.
  const Case cases[] = {
      {"APPIMAGE names the image", [](const fs::path&) {}, kImageName, [](const fs::path&) {}},
      {"APPIMAGE names the target of the image's link (a launcher resolved it)",
       [](const fs::path& img) {
         // The image becomes a link to App-x86_64.AppImage, and APPIMAGE names the link's target,
         // as a launcher that resolved the link would.
         fs::rename(img / kImageName, img / "App-x86_64.AppImage");
         fs::create_symlink("App-x86_64.AppImage", img / kImageName);
       },
       "App-x86_64.AppImage",
       [](const fs::path& img) {
         // The link is replaced by a regular file holding the new image. The file it pointed to
         // keeps its old content and mode.
         EXPECT_FALSE(fs::is_symlink(img / kImageName));
         EXPECT_EQ(ReadFile(img / "App-x86_64.AppImage"), kOldImage);
         EXPECT_EQ(ModeOf(img / "App-x86_64.AppImage"), 0644u);
       }},
      {"APPIMAGE names a file that is not there", [](const fs::path&) {}, "Gone.AppImage",
       [](const fs::path& img) { EXPECT_FALSE(fs::exists(img / "Gone.AppImage")); }},
      {"APPIMAGE names the folder, with a slash at its end",
       [](const fs::path& img) { fs::permissions(img, fs::perms(0755)); }, "",
       [](const fs::path& img) { EXPECT_EQ(ModeOf(img), 0755u); }},
  };
  UseLibrary(FAKE_ENTRY_LIBRARY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetImage();
    c.setUp(img_);
    // With an empty appImage the path ends in a slash and names the image folder itself.
    const ChildResult r =
        Run(Args(""), "update App.AppImage", {{"APPIMAGE", (img_ / c.appImage).string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), Expected(kEnglish, kImageName,
                                     kStart + std::vector<std::string>{"#8", "#11", "#13", "#14"}));
    EXPECT_EQ(ReadFile(img_ / kImageName), kNewImage);
    EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
    EXPECT_FALSE(fs::exists(img_ / "App.AppImage.zs-old"));
    c.check(img_);
  }
}

// A folder that cannot be made the working directory stops the run before
// the library is called: the transfer would otherwise run in the folder
// appfresh was started from and replace a file of the image's name there.
TEST_F(AppfreshTest, RefusesAnImageFolderItCannotEnter) {
  struct Case {
    std::string name;
    std::string folder;  // below the test's root, as bytes
    bool create;
    std::string shownFolder;  // below the test's root, as the line shows it
  };
  // Only the second case creates its folder. That folder exists under its byte name, yet appfresh
  // must still refuse it. The shown name has the bad byte as U+FFFD and the control character
  // escaped.
  const Case cases[] = {
      {"a folder that does not exist", "missing", false, "missing"},
      {"a folder whose name is not valid UTF-8", "img\xff\x1b", true, "img\uFFFD\\x1b"},
      {"a file in place of the folder", "file", false, "file"},
  };
  UseLibrary(FAKE_ENTRY_LIBRARY);
  WriteFileOrDie(root_ / "file", "not a folder\n");
  // A folder of the name the invalid one decodes to: it is not the image's.
  const fs::path decoded = root_ / "img\uFFFD\x1b";
  fs::create_directories(decoded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of the image's name in the folder appfresh starts from.
    for (const fs::path& folder : {root_, decoded}) {
      // Decoys are rewritten and backups removed for each case, so every case starts with both
      // decoys untouched.
      WriteFileOrDie(folder / kImageName, kOldImage);
      fs::remove(folder / "App.AppImage.zs-old");
    }
    if (c.create) {
      fs::create_directories(root_ / c.folder);
      WriteFileOrDie(root_ / c.folder / kImageName, kOldImage);
      fs::permissions(root_ / c.folder / kImageName, fs::perms(0644));
    }
    const ChildResult r = Run(Args(""), "say library called\nupdate App.AppImage",
                              {{"APPIMAGE", (root_ / c.folder / kImageName).string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The refusal message is in no catalogue and is expected in English.
    EXPECT_EQ(Lines(r.out), Expected(kEnglish, kImageName, kStart) +
                                std::vector<std::string>{"Cannot enter the image's folder '" +
                                                         (root_ / c.shownFolder).string() + "'."});
    // Neither the start folder nor the decoded one gets the new image or a backup.
    for (const fs::path& folder : {root_, decoded}) {
      EXPECT_EQ(ReadFile(folder / kImageName), kOldImage) << folder;
      EXPECT_FALSE(fs::exists(folder / "App.AppImage.zs-old")) << folder;
    }
    if (c.create) {
      // The real folder's image also stays as it was, since the run stopped before the transfer.
      EXPECT_EQ(ReadFile(root_ / c.folder / kImageName), kOldImage);
      EXPECT_EQ(ModeOf(root_ / c.folder / kImageName), 0644u);
    }
  }
}

TEST_F(AppfreshTest, ReportsALibraryThatDoesNotLoad) {
  const std::pair<std::string, const Catalogue&> languages[] = {
      {"", kEnglish}, {"sv_SE", kSwedish}, {"fi_FI", kFinnish}, {"it_IT", kItalian}};
  struct Library {
    std::string name;
    std::function<void()> place;
  };
  // Two ways loading can fail: no file at all, or a file of the right name that holds text.
  const Library libraries[] = {
      {"no library", [] {}},
      {"not a library", [this] { WriteFileOrDie(bin_ / "libdeltamend.so", "not a library\n"); }},
  };
  for (const auto& library : libraries) {
    // Removing first gives each case a clean bin folder, whatever the previous case placed there.
    fs::remove(bin_ / "libdeltamend.so");
    library.place();
    for (const auto& [language, catalogue] : languages) {
      SCOPED_TRACE(library.name + ", language \"" + language + "\"");
      const ChildResult r = Run(Args(language), "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> lines = Lines(r.out);
      // ASSERT stops here if the count is wrong, so lines[4] is never read out of range.
      ASSERT_EQ(lines.size(), 5u) << r.out;
      const std::vector<std::string> start = Expected(catalogue, kImageName, kStart);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), start);
      // Line 5 is the translated prefix and Qt's own (untranslated) reason.
      const std::string prefix = Expected(catalogue, kImageName, {"#5"})[0];
      ASSERT_EQ(lines[4].substr(0, prefix.size()), prefix);
      // The loader's reason is not fixed text, so only the library's name after the prefix is
      // checked.
      EXPECT_NE(lines[4].find("libdeltamend", prefix.size()), std::string::npos) << lines[4];
      // No ResetImage is needed: the transfer never starts, so the image keeps its old content.
      EXPECT_EQ(ReadFile(img_ / kImageName), kOldImage);
    }
  }
}

TEST_F(AppfreshTest, EndsWithTheStatusTheLibraryEndsWith) {
  UseLibrary(FAKE_ENTRY_LIBRARY);
  // Status 0 is included: when the library ends the process, appfresh prints no later messages,
  // even on success.
  for (int status : {0, 1, 2, 3}) {
    SCOPED_TRACE("status " + std::to_string(status));
    // The script prints one line and then ends the process with the given status.
    const ChildResult r = Run(Args("sv_SE"), "say transfer fails\nexit " + std::to_string(status));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "");
    // Every line written before the library ended the process arrived.
    EXPECT_EQ(Lines(r.out),
              Expected(kSwedish, kImageName, kStart + std::vector<std::string>{"transfer fails"}));
    EXPECT_EQ(ReadFile(img_ / kImageName), kOldImage);
  }
}

TEST_F(AppfreshTest, HandsTheLibraryItsArgumentsInTheImageFolder) {
  struct Case {
    std::string fileName;
    std::string controlFile;
    std::vector<std::string> extra;
  };
  // The second case adds a fifth argument, which the expected argv shows is not passed on.
  const Case cases[] = {
      {kImageName, "App.AppImage.zsync", {}},
      {kImageName, "https://example.invalid/x.zsync", {"ignored fifth"}},
      {"", "../ctl.zsync", {}},  // an empty name is an empty string, not a null pointer
      {"Äppé 1.AppImage", "dir/Äppé 1.AppImage.zsync", {}},
  };
  UseLibrary(FAKE_ENTRY_LIBRARY);
  // canonical resolves links in the temporary path, matching a working directory as getcwd reports
  // it.
  const std::string cwd = fs::canonical(img_).string();
  for (const auto& c : cases) {
    SCOPED_TRACE("file name \"" + c.fileName + "\"");
    // The language is empty, so the expected lines are English.
    std::vector<std::string> args = {c.fileName, c.controlFile, "", kVersion};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ChildResult r = Run(args, "args\ncwd");
    // The entry returns 0 without leaving a backup.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), Expected(kEnglish, c.fileName,
                                     kStart + std::vector<std::string>{
                                                  "argc=5", "argv[0]=zsync", "argv[1]=-i",
                                                  "argv[2]=" + c.fileName, "argv[3]=-v",
                                                  "argv[4]=" + c.controlFile, "argv ends with null",
                                                  "cwd=" + cwd, "#8", "#9"}));
  }
}

// Arguments and the loader's error text reach the terminal with their
// control characters escaped; the translated texts around them stay.
TEST_F(AppfreshTest, ShowsOutsideTextWithItsControlCharactersEscaped) {
  // The name holds an escape sequence and a BEL, and the expected output shows each control
  // character as a \x code.
  const std::string name = "App\x1b]0;PWNED\a.AppImage";
  const std::string shownName = "App\\x1b]0;PWNED\\x07.AppImage";
  UseLibrary(FAKE_ENTRY_LIBRARY);
  WriteFileOrDie(img_ / name, kOldImage);
  // The version argument carries control characters too. Entry 2 is written out literally because
  // Expected would insert kVersion, not this value.
  const ChildResult r = Run({name, "App.AppImage.zsync", "sv_SE", "2.0\x1b[2J\r"}, "update " + name,
                            {{"APPIMAGE", (img_ / name).string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out),
            Expected(kSwedish, shownName, {"#1"}) +
                std::vector<std::string>{"Uppdatering, från version 2.0\\x1b[2J\\x0d..."} +
                Expected(kSwedish, shownName, {"#3", "#4", "#8", "#11", "#13", "#14"}));
  // Escaping changes only what is shown; the file with the raw name is the one updated.
  EXPECT_EQ(ReadFile(img_ / name), kNewImage);
  EXPECT_EQ(ModeOf(img_ / name), 0775u);

  // The loader's text names the library's path, here a folder with an
  // escape sequence in its name.
  const fs::path odd = root_ / "bin\x1b[2J";
  // No library is placed in this folder, so loading fails and the loader's message includes the
  // folder's path.
  fs::create_directories(odd);
  fs::copy_file(APPFRESH_PROGRAM, odd / "appfresh");
  fs::permissions(odd / "appfresh", fs::perms(0755));
  const ChildResult missing =
      RunChild({(odd / "appfresh").string(), kImageName, "App.AppImage.zsync", "", kVersion},
               {{"APPIMAGE", (img_ / kImageName).string()}}, root_.string());
  EXPECT_EQ(missing.status, 1);
  const std::vector<std::string> lines = Lines(missing.out);
  ASSERT_EQ(lines.size(), 5u) << missing.out;
  EXPECT_TRUE(lines[4].starts_with("Could not load libdeltamend.so: ")) << lines[4];
  EXPECT_NE(lines[4].find("bin\\x1b[2J/libdeltamend"), std::string::npos) << lines[4];
  // No raw escape byte appears anywhere in the output.
  EXPECT_EQ(missing.out.find('\x1b'), std::string::npos) << lines[4];
}

TEST_F(AppfreshTest, RefusesFewerThanFourArguments) {
  UseLibrary(FAKE_ENTRY_LIBRARY);
  // Zero to three arguments. The Swedish language in the last list does not translate the refusal.
  const std::vector<std::string> argLists[] = {{},
                                               {kImageName},
                                               {kImageName, "App.AppImage.zsync"},
                                               {kImageName, "App.AppImage.zsync", "sv_SE"}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    const ChildResult r = Run(args, "say library called");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Missing arguments."});
    EXPECT_EQ(ReadFile(img_ / kImageName), kOldImage);
  }
}

TEST_F(AppfreshTest, TakesMainBeforeZsyncMain) {
  UseLibrary(FAKE_MAIN_LIBRARY);
  // The "entered through main" line in the output shows which of the library's entries appfresh
  // called.
  const ChildResult r = Run(Args("en_US"), "update App.AppImage");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), Expected(kEnglish, kImageName,
                                   kStart + std::vector<std::string>{"entered through main", "#8",
                                                                     "#11", "#13", "#14"}));
}

TEST_F(AppfreshTest, RefusesWithoutAppImageBeforeLoadingTheLibrary) {
  UseLibrary(FAKE_ENTRY_LIBRARY);
  // APPIMAGE is removed from the environment (nullopt) or set empty, and both are refused alike.
  const std::vector<EnvChange> envs[] = {{{"APPIMAGE", std::nullopt}}, {{"APPIMAGE", ""}}};
  for (const auto& env : envs) {
    // env[0].second is the optional value, empty only in the unset case.
    SCOPED_TRACE(env[0].second ? "APPIMAGE empty" : "APPIMAGE unset");
    const ChildResult r = Run(Args("sv_SE"), "say library called\nupdate App.AppImage", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Not even entry 1 is printed, so the APPIMAGE check comes before everything else.
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{kNoAppImageLine});
    EXPECT_EQ(ReadFile(img_ / kImageName), kOldImage);
  }
}

// A relative APPIMAGE names the image relative to where appfresh started, also
// after the working directory has moved to the image's folder.
TEST_F(AppfreshTest, KeepsARelativeAppImageOnTheSameFile) {
  UseLibrary(FAKE_ENTRY_LIBRARY);
  // The decoy sits at img/App.AppImage inside the image folder, where the relative path would
  // point once the working directory has moved there.
  fs::create_directories(img_ / "img");
  WriteFileOrDie(img_ / "img" / kImageName, "decoy\n");
  fs::permissions(img_ / "img" / kImageName, fs::perms(0644));
  const ChildResult r =
      Run(Args(""), "update App.AppImage", {{"APPIMAGE", std::string("img/") + kImageName}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), Expected(kEnglish, kImageName,
                                   kStart + std::vector<std::string>{"#8", "#11", "#13", "#14"}));
  EXPECT_EQ(ModeOf(img_ / kImageName), 0775u);
  // The decoy keeps mode 0644, showing that the chmod went to the image named from the start
  // folder.
  EXPECT_EQ(ModeOf(img_ / "img" / kImageName), 0644u);
}

}  // namespace
