#include "control_file_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "control_file_limits.h"
#include "internal/base/quote.h"
#include "internal/http/http_date.h"
#include "internal/random/random.h"
#include "internal/uri/uri.h"

namespace deltamend {
namespace {

// Hands out what it reads from the body and writes the same bytes to the
// copy. A failed read (other than the end) or write is kept as the copy's
// failure, and reads end there.
class CopyingReader : public Reader {
 public:
  CopyingReader(Reader& body, File& copy) : body_(body), copy_(copy) {}

  ReadResult Read(std::span<uint8_t> buf) override {
    if (failure_) return {0, failure_};
    if (ended_) return {0, ErrEOF};
    ReadResult r = body_.Read(buf);
    if (r.n > 0) {
      if (Error err = copy_.Write(std::span<const uint8_t>(buf.data(), r.n))) {
        failure_ = err;
        return {0, err};
      }
      copied_ += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      if (r.err.Is(ErrEOF)) {
        ended_ = true;
      } else {
        failure_ = r.err;
      }
    }
    return r;
  }

  const Error& failure() const { return failure_; }
  bool ended() const { return ended_; }
  int64_t copied() const { return copied_; }

 private:
  Reader& body_;
  File& copy_;
  Error failure_;
  bool ended_ = false;
  int64_t copied_ = 0;
};

// The folder of path, for a file to be created beside it.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where the copy for localPath goes: the file that a symbolic link there
// leads to, as writing through the link reached it.
std::string copyPlace(const std::string& localPath) {
  struct stat st;
  if (::lstat(localPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return localPath;
  char* real = ::realpath(localPath.c_str(), nullptr);
  if (real == nullptr) return localPath;
  std::string place = real;
  std::free(real);
  return place;
}

// The copy for localPath, beside the file it will replace, taking over that
// file's permissions and (where allowed) owner.
Result<WorkFile> newCopy(const std::string& localPath, const std::string& place) {
  struct stat old;
  const bool replaces = ::stat(localPath.c_str(), &old) == 0;
  if (replaces) {
    // A file that could not take a copy written into it (read-only, a
    // folder) is refused as it was then, with nothing written.
    Result<File> probe = File::Open(localPath, O_RDWR);
    if (probe.err) return {WorkFile(), probe.err};
  }
  // "<name>.tmp-<digits>" beside it, the name cut short where the whole
  // would be too long for the file system.
  const std::string folder = folderOf(place);
  const size_t slash = place.rfind('/');
  const std::string stem = place.substr(slash == std::string::npos ? 0 : slash + 1, 200);
  auto names = [folder, stem] {
    return folder + "/" + stem + ".tmp-" + std::to_string(random::Intn(int64_t{1} << 32));
  };
  Result<WorkFile> made = WorkFile::Create(folder, 0666, localPath, names);
  if (made.err || !replaces) return made;
  const int fd = made.value.file().fd();
  // Only the superuser may give a file away; anyone else's copy stays
  // theirs, so a refusal is no failure. The owner first, as a change of
  // owner drops set-id bits.
  [[maybe_unused]] const int given = ::fchown(fd, old.st_uid, old.st_gid);
  ::fchmod(fd, old.st_mode & 07777);
  return made;
}

// setMTime on the open copy, which has no name at localPath yet.
Error setMTimeOf(const File& copy, const std::string& value) {
  Result<time_t> when = ParseHTTPDate(value);
  if (when.err) return when.err;
  return SetModTime(copy, {when.value, 0});
}

}  // namespace

Error setMTime(const std::string& path, const std::string& value) {
  Result<time_t> when = ParseHTTPDate(value);
  if (when.err) return when.err;
  return SetModTime(path, {when.value, 0});
}

Error ControlFileCopy::Keep() {
  if (!pending()) return Error();
  if (Error err = file_.MoveTo(path_)) return Error::Wrap("zsync local file creation failed", err);
  file_ = WorkFile();
  return Error();
}

FetchedControlFile GetControlFile(HTTPRequester& client, const std::string& url,
                                  const std::string& localPath, const std::string& referer) {
  Result<uri::URI> parsed = uri::URI::Parse(url);
  if (parsed.err || !parsed.value.HasScheme()) {
    return {nullptr, "", Error::Format("%s is not a valid URL", uri::MaskPassword(url).c_str())};
  }

  bool haveCopy = false;
  struct timespec copyTime = {};
  if (!localPath.empty()) {
    struct stat st;
    if (::stat(localPath.c_str(), &st) == 0) {
      haveCopy = true;
      copyTime = st.st_mtim;
    } else if (errno != ENOENT) {
      // The path is the caller's; its control characters stay off the
      // terminal.
      WriteUnbuffered(STDERR_FILENO,
                      SprintfEscaped("failed to get mtime for existing .zsync control file: %s",
                                     Error::FromErrno(errno, "stat", localPath).message().c_str()));
    }
  }

  // The request is a plain value here, so forming it cannot fail.
  Request req;
  req.method = "GET";
  req.url = url;
  if (!referer.empty()) {
    // A Referer never carries user information: the server named by the
    // location need not be the one the password is for.
    Result<uri::URI> shown = uri::URI::Parse(referer);
    req.header.Set("Referer", shown.err ? referer : shown.value.Redacted());
  }
  if (haveCopy) req.header.Set("If-Modified-Since", FormatHTTPDate(copyTime.tv_sec));

  Result<std::unique_ptr<Response>> res = client.Do(req);
  if (res.err) return {nullptr, "", Error::Wrap("HTTP request failed", res.err)};
  std::unique_ptr<Response> resp = std::move(res.value);

  if (!localPath.empty() && resp->statusCode == 304) {
    WriteUnbuffered(STDERR_FILENO, "control file not modified - using local copy\n");
    resp->body->Close();
    Result<File> f = File::Open(localPath, O_RDONLY | O_CLOEXEC);
    if (f.err) return {nullptr, url, f.err};
    return {std::make_unique<File>(std::move(f.value)), url, Error()};
  }

  if (resp->statusCode == 200 && localPath.empty()) {
    return {std::move(resp->body), url, Error()};
  }

  if (resp->statusCode == 200) {
    // The copy is written beside localPath and takes its place only when
    // the caller keeps it: a run that another run's lock turns away must
    // leave the saved copy as it was.
    const std::string place = copyPlace(localPath);
    Result<WorkFile> created = newCopy(localPath, place);
    if (created.err) {
      resp->body->Close();
      return {nullptr, "", Error::Wrap("zsync local file creation failed", created.err)};
    }
    WorkFile work = std::move(created.value);
    File& copy = work.file();
    // The body goes to the copy as it is read. First the header is read
    // through the copy, which tells how far a parser can read; the copy
    // stops that far, so an endless body cannot fill the disk. A control
    // file ends well inside the bound, so its copy is the whole body.
    CopyingReader tee(*resp->body, copy);
    const int64_t bound = ControlFileCopyBound(tee);
    Error copyErr = tee.failure();
    std::vector<uint8_t> buf(64 * 1024);
    while (!copyErr && !tee.ended() && tee.copied() < bound) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), bound - tee.copied()));
      tee.Read(std::span<uint8_t>(buf.data(), want));
      copyErr = tee.failure();
    }
    resp->body->Close();
    if (copyErr) {
      // The partial copy goes with `work`. An earlier copy goes too, as
      // when copies were written in place: a fetch that broke off leaves
      // no saved copy.
      ::unlink(localPath.c_str());
      return {nullptr, "", Error::Wrap("write error", copyErr)};
    }
    Result<int64_t> pos = copy.Seek(0, SEEK_SET);
    if (pos.err) {
      // Written in full, so it is kept.
      ControlFileCopy(std::move(work), place).Keep();
      return {nullptr, "", Error::Wrap("seek", pos.err)};
    }
    if (resp->header.Has("Last-Modified")) {
      if (Error err = setMTimeOf(copy, resp->header.Get("Last-Modified"))) {
        // The message quotes the server's date as it came.
        WriteUnbuffered(
            STDERR_FILENO,
            SprintfEscaped("warning: failed to set mtime of control file (%s); this may "
                           "lead to incorrect caching of the zsync control file\n",
                           err.message().c_str()));
      }
    }
    // The stream reads the copy through a descriptor of its own, so that
    // the copy stays movable after the stream is closed.
    const int fd = ::fcntl(copy.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return {nullptr, "",
              Error::Wrap("zsync local file creation failed",
                          Error::FromErrno(errno, "open", localPath))};
    }
    return {std::make_unique<File>(fd, localPath), url, Error(),
            ControlFileCopy(std::move(work), place)};
  }

  resp->body->Close();
  return {nullptr, "", Error::Format("failed to download .zsync: %s", resp->status.c_str())};
}

}  // namespace deltamend
