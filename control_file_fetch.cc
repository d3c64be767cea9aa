#include "control_file_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/uri/uri.h"

namespace deltamend {
namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails once anything did not match.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == s_.size(); }

  void Lit(std::string_view lit) {
    if (!ok_ || s_.substr(pos_, lit.size()) != lit) {
      ok_ = false;
      return;
    }
    pos_ += lit.size();
  }
  // Exactly `width` digits.
  int Num(size_t width) {
    if (!ok_ || pos_ + width > s_.size()) {
      ok_ = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    pos_ += width;
    return v;
  }
  // A day of the month written as two digits or as a space and one digit.
  int PaddedDay() {
    if (ok_ && pos_ < s_.size() && s_[pos_] == ' ') {
      ++pos_;
      return Num(1);
    }
    return Num(2);
  }
  // Index of the word from names that comes next, or -1.
  int Word(const char* const* names, int count) {
    if (!ok_) return -1;
    // Longest first, so "Sunday" is not taken for "Sun".
    int best = -1;
    size_t bestLen = 0;
    for (int i = 0; i < count; ++i) {
      size_t len = std::strlen(names[i]);
      if (len > bestLen && s_.substr(pos_, len) == names[i]) {
        best = i;
        bestLen = len;
      }
    }
    if (best < 0) {
      ok_ = false;
      return -1;
    }
    pos_ += bestLen;
    return best;
  }
  void Clock(struct tm* t) {
    t->tm_hour = Num(2);
    Lit(":");
    t->tm_min = Num(2);
    Lit(":");
    t->tm_sec = Num(2);
  }
  void Zone() {
    if (!ok_) return;
    std::string_view rest = s_.substr(pos_);
    if (rest == "GMT" || rest == "UTC") {
      pos_ = s_.size();
    } else {
      ok_ = false;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(const struct tm& t) {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) {
    return false;
  }
  int year = t.tm_year + 1900;
  int days = kDaysIn[t.tm_mon] + (t.tm_mon == 1 && LeapYear(year) ? 1 : 0);
  return t.tm_mday >= 1 && t.tm_mday <= days;
}

}  // namespace

std::string FormatHTTPDate(time_t t) {
  struct tm u;
  gmtime_r(&t, &u);
  // Written by hand: strftime's names follow the process's locale.
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.tm_wday], u.tm_mday,
                 kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
}

Result<time_t> ParseHTTPDate(const std::string& value) {
  struct tm t = {};
  bool parsed = false;
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    DateScanner s(value);
    s.Word(kDays, 7);
    s.Lit(", ");
    t.tm_mday = s.Num(2);
    s.Lit(" ");
    t.tm_mon = s.Word(kMonths, 12);
    s.Lit(" ");
    t.tm_year = s.Num(4) - 1900;
    s.Lit(" ");
    s.Clock(&t);
    s.Lit(" ");
    s.Zone();
    parsed = s.done();
  }
  if (!parsed) {
    // Sunday, 06-Nov-94 08:49:37 GMT (two-digit years: 69 to 99 are 19xx)
    t = {};
    DateScanner s(value);
    s.Word(kLongDays, 7);
    s.Lit(", ");
    t.tm_mday = s.Num(2);
    s.Lit("-");
    t.tm_mon = s.Word(kMonths, 12);
    s.Lit("-");
    int yy = s.Num(2);
    t.tm_year = yy >= 69 ? yy : yy + 100;
    s.Lit(" ");
    s.Clock(&t);
    s.Lit(" ");
    s.Zone();
    parsed = s.done();
  }
  if (!parsed) {
    // Sun Nov  6 08:49:37 1994
    t = {};
    DateScanner s(value);
    s.Word(kDays, 7);
    s.Lit(" ");
    t.tm_mon = s.Word(kMonths, 12);
    s.Lit(" ");
    t.tm_mday = s.PaddedDay();
    s.Lit(" ");
    s.Clock(&t);
    s.Lit(" ");
    t.tm_year = s.Num(4) - 1900;
    parsed = s.done();
  }
  if (!parsed || !ValidDate(t)) {
    return {0, Error::Format("parsing time \"%s\": not an HTTP date", value.c_str())};
  }
  return {timegm(&t), Error()};
}

Error setMTime(const std::string& path, const std::string& value) {
  Result<time_t> when = ParseHTTPDate(value);
  if (when.err) return when.err;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = when.value;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return Error::FromErrno(errno, "chtimes", path);
  }
  return Error();
}

FetchedControlFile GetControlFile(HTTPRequester& client, const std::string& url,
                                  const std::string& localPath, const std::string& referer) {
  Result<uri::URI> parsed = uri::URI::Parse(url);
  if (parsed.err || !parsed.value.HasScheme()) {
    return {nullptr, "", Error::Format("%s is not a valid URL", url.c_str())};
  }

  bool haveCopy = false;
  struct timespec copyTime = {};
  if (!localPath.empty()) {
    struct stat st;
    if (::stat(localPath.c_str(), &st) == 0) {
      haveCopy = true;
      copyTime = st.st_mtim;
    } else if (errno != ENOENT) {
      WriteUnbuffered(STDERR_FILENO, "failed to get mtime for existing .zsync control file: " +
                                         Error::FromErrno(errno, "stat", localPath).message());
    }
  }

  // The request is a plain value here, so forming it cannot fail.
  Request req;
  req.method = "GET";
  req.url = url;
  if (!referer.empty()) req.header.Set("Referer", referer);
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
    Result<File> f = File::Open(localPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f.err) {
      resp->body->Close();
      return {nullptr, "", Error::Wrap("zsync local file creation failed", f.err)};
    }
    File copy = std::move(f.value);
    std::vector<uint8_t> buf(64 * 1024);
    Error copyErr;
    for (;;) {
      ReadResult r = resp->body->Read(buf);
      if (r.n > 0) {
        if (Error err = copy.Write(std::span<const uint8_t>(buf.data(), r.n))) {
          copyErr = err;
          break;
        }
      }
      if (r.err) {
        if (!r.err.Is(ErrEOF)) copyErr = r.err;
        break;
      }
    }
    resp->body->Close();
    if (copyErr) {
      copy.Close();
      ::unlink(localPath.c_str());
      return {nullptr, "", Error::Wrap("write error", copyErr)};
    }
    Result<int64_t> pos = copy.Seek(0, SEEK_SET);
    if (pos.err) return {nullptr, "", Error::Wrap("seek", pos.err)};
    if (resp->header.Has("Last-Modified")) {
      if (Error err = setMTime(localPath, resp->header.Get("Last-Modified"))) {
        WriteUnbuffered(STDERR_FILENO,
                        "warning: failed to set mtime of control file (" + err.message() +
                            "); this may lead to incorrect caching of the zsync control file\n");
      }
    }
    return {std::make_unique<File>(std::move(copy)), url, Error()};
  }

  resp->body->Close();
  return {nullptr, "", Error::Format("failed to download .zsync: %s", resp->status.c_str())};
}

}  // namespace deltamend
