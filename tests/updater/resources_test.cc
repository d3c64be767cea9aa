// The embedded resources, linked into this program exactly as into appfresh.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QResource>
#include <QString>
#include <QTranslator>

namespace {

// The listing is sorted by name and must match exactly: five compiled catalogues and two sources,
// under a single i18n entry at the resource root.
TEST(AppfreshResources, HoldTheCataloguesAndTwoSourcesUnderI18n) {
  const QStringList expected = {"_appfresh_fi_FI.qm", "_appfresh_it_IT.qm", "_appfresh_it_IT.ts",
                                "_appfresh_ja_JP.qm", "_appfresh_sv_SE.qm", "_appfresh_sv_SE.ts",
                                "_appfresh_xx_XX.qm"};
  EXPECT_EQ(QDir(":/i18n").entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
            expected);
  EXPECT_EQ(QDir(":/").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).count("i18n"), 1);
}

// ja_JP is expected to name its language yet translate nothing, and xx_XX to name no language at
// all, so language() gives an empty string for it.
TEST(AppfreshResources, CataloguesAreStoredUncompressedAndNameTheirLanguage) {
  const struct {
    const char* path;
    const char* language;
    bool empty;
  } cases[] = {
      {":/i18n/_appfresh_sv_SE.qm", "sv_SE", false}, {":/i18n/_appfresh_fi_FI.qm", "fi_FI", false},
      {":/i18n/_appfresh_it_IT.qm", "it_IT", false}, {":/i18n/_appfresh_ja_JP.qm", "ja_JP", true},
      {":/i18n/_appfresh_xx_XX.qm", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const QResource resource(c.path);
    ASSERT_TRUE(resource.isValid());
    // Catalogues are stored raw; only the .ts sources checked below are compressed.
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
    QTranslator translator;
    ASSERT_TRUE(translator.load(c.path));
    EXPECT_EQ(translator.language(), c.language);
    EXPECT_EQ(translator.isEmpty(), c.empty);
  }
  // The empty catalogue is the format's header and nothing else.
  EXPECT_EQ(QResource(":/i18n/_appfresh_xx_XX.qm").size(), 16);
}

// Only sv_SE and it_IT carry sources. Each decompressed resource must equal, byte for byte, the
// file under updater/i18n in the source tree, so editing a source without rebuilding the resources
// fails this test.
TEST(AppfreshResources, SourcesAreZstdCompressedCopiesOfTheTranslationSources) {
  for (const char* lang : {"sv_SE", "it_IT"}) {
    SCOPED_TRACE(lang);
    const QString name = QString("_appfresh_%1.ts").arg(lang);
    const QResource resource(":/i18n/" + name);
    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZstdCompression);
    QFile source(QString(DELTAMEND_SOURCE_DIR) + "/updater/i18n/" + name);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(resource.uncompressedData(), source.readAll());
  }
}

}  // namespace
