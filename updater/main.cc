// appfresh: brings the application image it runs from up to date.
//
// Usage: appfresh <file name> <control file> <language> <installed version>
// with APPIMAGE holding the path of the image. The transfer itself runs
// inside libdeltamend (loaded from this program's own folder); appfresh then
// removes the old image's backup and makes the new image executable.
//
// The library ends the whole process at once when a transfer fails, so every
// line is flushed as soon as it is written: nothing may wait in a buffer.
// A line that cannot be written (its reader has gone away) is lost, and the
// update goes on: stopping between the library's rename and the mode change
// would leave an image that cannot be started.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QObject>
#include <QString>
#include <QTranslator>
#include <QtGlobal>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "internal/base/standard_fds.h"

namespace {

// One line on standard output, UTF-8, flushed at once.
void writeLine(const QString& text) {
  const QByteArray bytes = text.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

// Looks a piece of a line up in the installed catalogue.
QString tr(const char* sourceText) { return QObject::tr(sourceText); }

// Text from outside (an argument, the loader's error text) as a line shows
// it: every control character (U+0000 to U+001F and U+007F) becomes \xhh, so
// that no escape sequence or line break in it reaches the terminal.
QString shown(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F) {
      out += QStringLiteral("\\x") + QString::number(u, 16).rightJustified(2, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

// A file name as the lines show it: escaped, between apostrophes.
QString quoted(const QString& text) { return QLatin1Char('\'') + shown(text) + QLatin1Char('\''); }

bool isExistingFile(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

// Qt's own diagnostics (for example about the locale) stay off standard
// error: the program's whole output is its lines on standard output.
void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

using Entry = int (*)(int, char**);

}  // namespace

int main(int argc, char** argv) {
  // Before Qt opens anything: a closed standard descriptor would otherwise
  // be taken by the first file or socket, and the lines would go there.
  if (const int err = deltamend::OpenStandardDescriptors()) {
    writeLine(QStringLiteral("cannot open /dev/null: ") +
              QString::fromLocal8Bit(std::strerror(err)));
    return 1;
  }
  // A write to a reader that has gone away fails with EPIPE instead of
  // ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(dropQtMessage);
  QCoreApplication app(argc, argv);
  QTranslator translator;

  if (argc <= 4) {
    writeLine(QStringLiteral("Missing arguments."));
    return 1;
  }
  const QString fileName = QString::fromLocal8Bit(argv[1]);
  const QString controlFile = QString::fromLocal8Bit(argv[2]);
  const QString language = QString::fromLocal8Bit(argv[3]);
  const QString installedVersion = QString::fromLocal8Bit(argv[4]);

  if (!language.isEmpty() && language != QLatin1String("en_US")) {
    // Qt's search for shorter names applies: "sv_SE.UTF-8" finds sv_SE.
    if (translator.load(QStringLiteral(":/i18n/_appfresh") + QLatin1Char('_') + language +
                        QStringLiteral(".qm"))) {
      QCoreApplication::installTranslator(&translator);
    }
  }

  const QByteArray imageBytes = qgetenv("APPIMAGE");
  const QString imagePath = QString::fromUtf8(imageBytes);
  if (imagePath.isEmpty()) {
    // Without it there is no image folder: the transfer would run in the
    // caller's folder and the backup path would point at the file-system root.
    writeLine(QStringLiteral("APPIMAGE is not set: it must hold the path of the image to update."));
    return 1;
  }
  // Only the folder is taken from APPIMAGE: the file the transfer writes, and
  // so the one made executable, is the file name in that folder. A launcher
  // that resolved a link may have set APPIMAGE to the link's target, and
  // APPIMAGE may name the folder itself ("/opt/apps/").
  const QString imageFolder = QFileInfo(imagePath).absolutePath();
  // A folder whose name is not valid UTF-8 cannot be named by the decoded
  // text: entering what that text names could land in another folder.
  const QByteArray folderBytes = imageBytes.left(imageBytes.lastIndexOf('/') + 1);
  const bool folderDecoded = QString::fromUtf8(folderBytes).toUtf8() == folderBytes;

  writeLine(tr("Preparing to download..."));
  writeLine(tr("Updating, from version ") + shown(installedVersion) + QStringLiteral("..."));
  writeLine(tr("Downloading..."));
  writeLine(tr("Downloading... this may take a moment... please wait..."));

  // No suffix: QLibrary's own name search finds libdeltamend.so.
  QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/libdeltamend"));
  if (!library.load()) {
    writeLine(tr("Could not load libdeltamend.so: ") + shown(library.errorString()));
    return 1;
  }
  auto entry = reinterpret_cast<Entry>(library.resolve("main"));
  if (entry == nullptr) entry = reinterpret_cast<Entry>(library.resolve("ZsyncMain"));
  if (entry == nullptr) {
    writeLine(QStringLiteral("\u274C Kunde inte hitta startfunktionen i libdeltamend.so"));
    return 1;
  }

  // The entry may keep using these until it returns; each is its own array,
  // and an empty text still gives a (empty) string, never a null pointer.
  QByteArray program("zsync");
  QByteArray seedOption("-i");
  QByteArray seedFile = fileName.toLocal8Bit();
  QByteArray verboseOption("-v");
  QByteArray control = controlFile.toLocal8Bit();
  char* entryArgv[] = {program.data(),       seedOption.data(), seedFile.data(),
                       verboseOption.data(), control.data(),    nullptr};

  // Seed, relative control file, working file, target and backup all live
  // in the image's folder. Run anywhere else, the transfer would replace a
  // file of the same name there and leave the image old.
  if (!folderDecoded || !QDir::setCurrent(imageFolder)) {
    writeLine(QStringLiteral("Cannot enter the image's folder ") + quoted(imageFolder) +
              QLatin1Char('.'));
    return 1;
  }
  const int result = entry(5, entryArgv);

  const QString imageFile = imageFolder + QLatin1Char('/') + fileName;
  const QString backupPath = imageFile + QStringLiteral(".zs-old");
  if (result != 0) {
    writeLine(tr("Unable to download ") + quoted(fileName));
    return 1;
  }
  writeLine(quoted(fileName) + tr(" has been downloaded."));
  if (!isExistingFile(backupPath)) {
    writeLine(quoted(fileName + QStringLiteral(".zs-old")) + tr(" cannot be found."));
    return 1;
  }
  QFile backup(backupPath);
  if (!backup.remove()) {
    writeLine(tr("The old ") + quoted(fileName) + tr(" cannot be removed."));
    return 1;
  }
  writeLine(tr("The old ") + quoted(fileName) + tr(" has been removed."));

  QFile image(imageFile);
  // rwx for owner and group, r-x for others: mode 0775. Whether it took is
  // decided by the execute test below.
  image.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                       QFileDevice::ReadUser | QFileDevice::ExeUser | QFileDevice::ReadGroup |
                       QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                       QFileDevice::ExeOther);
  const QFileInfo imageNow(image);
  if (!imageNow.permission(QFileDevice::ExeOwner | QFileDevice::ExeUser)) {
    writeLine(tr("The new ") + quoted(fileName) + tr(" cannot be made executable."));
    return 1;
  }
  writeLine(tr("The new ") + quoted(fileName) + tr(" is executable."));
  writeLine(tr("The update is complete."));
  return result;
}
