/*
 * Works out the local names and the control file a zsync run uses. The default target name comes
 * from the location's last path element, and the prefix is cut from that name. The -k guard reads
 * only the first line of an existing file. The control file is opened locally when the location
 * exists as a name; otherwise it is fetched through GetControlFile.
 */
#include "cmd/zsync/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "control_file_fetch.h"
#include "internal/base/unicode.h"
#include "internal/uri/uri.h"

namespace deltamend::zsync {
namespace {

constexpr std::string_view kControlSuffix = ".zsync";

}  // namespace

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A name with no slash lies in the current directory. Otherwise the slash stays in the
  // substring, so "/x" hands "/" to CleanPath rather than an empty string.
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string getFilenameBase(const std::string& location) {
  // A URL with a scheme and a host gives its decoded path; anything else is a
  // file path.
  std::string path = location;
  const Result<uri::URI> u = uri::URI::Parse(location);
  if (!u.err && u.value.HasScheme() && !u.value.Host().empty()) path = u.value.DecodedPath();
  std::string base = BaseName(path);
  // Only one ending is removed: "f.iso.zsync" gives "f.iso", and "a.zsync.zsync" gives "a.zsync".
  if (base.ends_with(kControlSuffix)) base.resize(base.size() - kControlSuffix.size());
  return base;
}

std::string getFilenamePrefix(const std::string& location) {
  const std::string base = getFilenameBase(location);
  std::string_view rest = base;
  while (!rest.empty()) {
    const DecodedRune d = DecodeRune(rest);
    // An invalid byte decodes as U+FFFD, which is no letter or number.
    if (!IsLetterOrNumber(d.rune)) break;
    rest.remove_prefix(d.width);
  }
  // rest holds what follows the run, so the difference in sizes is the run's length in bytes:
  // "abc-1.iso" stops at "-" and gives "abc".
  return base.substr(0, base.size() - rest.size());
}

Error checkSuppliedControlFilename(const std::string& path) {
  struct stat st;
  // A name that does not exist cannot be overwritten, so it passes. Any other stat failure falls
  // through to the open below, which reports it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error();
  if (path.ends_with(kControlSuffix)) return Error();
  const std::string context = "failed to verify that " + path + " is a zsync control file";
  Result<File> f = File::Open(path, O_RDONLY | O_CLOEXEC);
  if (f.err) return Error::Wrap(context, f.err);
  // The first line, however long, up to and including its newline.
  std::string line;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    const ReadResult r = f.value.Read(buf);
    const auto* data = reinterpret_cast<const char*>(buf.data());
    const std::string_view got(data, r.n);
    const size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
    // Until a newline turns up, reading goes on until a read returns an error, and that error is
    // returned wrapped. Bytes after the first newline in the same chunk never reach line.
    if (r.err) return Error::Wrap(context, r.err);  // f closes on return
  }
  if (line.rfind("zsync:", 0) != 0) {
    return Error::Format(
        "refusing to overwrite %s with zsync control file. Did you use -k on the wrong file?",
        path.c_str());
  }
  return Error();
}

ControlFileSource getZsyncControlFile(HTTPRequester& client, const std::string& location,
                                      const std::string& savePath, const std::string& url) {
  if (exists(location)) {
    Result<File> f = File::Open(location, O_RDONLY | O_CLOEXEC);
    if (f.err) return {nullptr, "", Error::Wrap("failed to open .zsync", f.err)};
    return {std::make_unique<File>(std::move(f.value)), url, Error()};
  }
  auto fetched = GetControlFile(client, location, savePath, url);
  return {std::move(fetched.stream), std::move(fetched.base), std::move(fetched.err),
          std::move(fetched.copy)};
}

std::string backupFilename(const std::string& path) { return path + ".zs-old"; }

}  // namespace deltamend::zsync
