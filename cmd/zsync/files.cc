#include "cmd/zsync/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "control_file_fetch.h"
#include "internal/base/unicode.h"

namespace deltamend::zsync {
namespace {

constexpr std::string_view kControlSuffix = ".zsync";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The percent-decoded path of a URL that has a scheme and a host, or false.
bool urlPath(const std::string& location, std::string& path) {
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, location.c_str(), &errorPos) != URI_SUCCESS) return false;
  const bool hasScheme = uri.scheme.first != nullptr && uri.scheme.afterLast != uri.scheme.first;
  const bool hasHost =
      uri.hostText.first != nullptr && uri.hostText.afterLast != uri.hostText.first;
  bool ok = hasScheme && hasHost;
  if (ok) {
    // A URL with a host has an absolute path (or none).
    path.clear();
    for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
      path += '/';
      path.append(seg->text.first, seg->text.afterLast);
    }
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    uriUnescapeInPlaceExA(buf.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    path = buf.data();  // a decoded NUL byte ends the path here
  }
  uriFreeUriMembersA(&uri);
  return ok;
}

}  // namespace

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string getFilenameBase(const std::string& location) {
  std::string path;
  if (!urlPath(location, path)) path = location;
  std::string base = BaseName(path);
  if (endsWith(base, kControlSuffix)) base.resize(base.size() - kControlSuffix.size());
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
  return base.substr(0, base.size() - rest.size());
}

Error checkSuppliedControlFilename(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error();
  if (endsWith(path, kControlSuffix)) return Error();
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
  struct stat st;
  if (::stat(location.c_str(), &st) == 0) {
    Result<File> f = File::Open(location, O_RDONLY | O_CLOEXEC);
    if (f.err) return {nullptr, "", Error::Wrap("failed to open .zsync", f.err)};
    return {std::make_unique<File>(std::move(f.value)), url, Error()};
  }
  auto fetched = GetControlFile(client, location, savePath, url);
  return {std::move(fetched.stream), std::move(fetched.base), std::move(fetched.err)};
}

Error backup(const std::string& path) {
  const std::string oldName = path + ".zs-old";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error();
  // Whatever stands under the backup name goes (a file or an empty folder);
  // if it cannot, the link or rename below reports it.
  if (::unlink(oldName.c_str()) != 0) ::rmdir(oldName.c_str());
  if (::link(path.c_str(), oldName.c_str()) == 0) return Error();
  const Error linkErr = Error::FromErrno(errno, "link", path + " " + oldName);
  if (::rename(path.c_str(), oldName.c_str()) == 0) return Error();
  return Error::Format("unable to back up old file %s, %s", path.c_str(),
                       linkErr.message().c_str());
}

}  // namespace deltamend::zsync
