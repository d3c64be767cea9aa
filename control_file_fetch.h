// Fetching the control file over HTTP, with an optional saved copy that makes
// the request conditional.
#ifndef DELTAMEND_CONTROL_FILE_FETCH_H_
#define DELTAMEND_CONTROL_FILE_FETCH_H_

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/work_file.h"
#include "internal/http/http.h"

namespace deltamend {

// A fetched control file for a saved-copy path, written in full beside that
// path but not yet under it: the path keeps its old file until Keep moves
// the copy over it, so a run that stops before then (refused by its
// target's lock, or killed) leaves it as it was. Dropped without Keep, the
// copy leaves nothing behind.
class ControlFileCopy {
 public:
  ControlFileCopy() = default;
  ControlFileCopy(WorkFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // True while there is a copy to move into place.
  bool pending() const { return file_.is_open(); }
  // Moves the copy over its path, replacing the file there, with the
  // modification time it was given. Without a pending copy: nothing. Fails
  // with "zsync local file creation failed: rename <copy> <path>: <reason>"
  // and leaves the path as it was.
  Error Keep();

 private:
  WorkFile file_;
  std::string path_;
};

struct FetchedControlFile {
  // The control file to read and then close: the response body, or the
  // saved copy opened as a File. Null on failure.
  std::unique_ptr<ReadCloser> stream;
  // The url argument as given (redirects do not change it); empty on
  // failure, except after a 304 whose copy cannot be opened.
  std::string base;
  Error err;
  // After a 200 answer with a localPath: the copy that stream reads, still
  // to be moved to localPath.
  ControlFileCopy copy = {};
};

// GETs url through client. With localPath, an existing copy there sends
// "If-Modified-Since" (its modification time); a 304 answer uses the copy.
// A 200 answer is written to a new copy beside localPath (modification time
// from "Last-Modified"; an existing file's permissions and owner), returned
// at its start and as `copy`, which the caller moves over localPath once
// the run may change files (a symbolic link at localPath is followed to its
// file). A file at localPath that could not be written is refused first, as
// a copy written into it was ("zsync local file creation failed: ..."); a
// body that cannot be copied ("write error: ...") removes it. referer, when
// not empty, is sent as "Referer". Warnings and the notice of a 304 go
// unbuffered to standard error. Runs on the caller's thread.
FetchedControlFile GetControlFile(HTTPRequester& client, const std::string& url,
                                  const std::string& localPath, const std::string& referer);

// Reads value as an HTTP date (see ParseHTTPDate) and gives the file at
// path that modification time (access time: now).
Error setMTime(const std::string& path, const std::string& value);

}  // namespace deltamend

#endif  // DELTAMEND_CONTROL_FILE_FETCH_H_
