// Fetching the control file over HTTP, with an optional saved copy that makes
// the request conditional.
#ifndef DELTAMEND_CONTROL_FILE_FETCH_H_
#define DELTAMEND_CONTROL_FILE_FETCH_H_

#include <ctime>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/http/http.h"

namespace deltamend {

struct FetchedControlFile {
  // The control file to read and then close: the response body, or the
  // saved copy opened as a File. Null on failure.
  std::unique_ptr<ReadCloser> stream;
  // The url argument as given (redirects do not change it); empty on
  // failure, except after a 304 whose copy cannot be opened.
  std::string base;
  Error err;
};

// GETs url through client. With localPath, an existing copy there sends
// "If-Modified-Since" (its modification time); a 304 answer uses the copy,
// a 200 answer is written over it (modification time from "Last-Modified")
// and the copy is returned at its start. referer, when not empty, is sent as
// "Referer". Warnings and the notice of a 304 go unbuffered to standard
// error. Runs on the caller's thread.
FetchedControlFile GetControlFile(HTTPRequester& client, const std::string& url,
                                  const std::string& localPath, const std::string& referer);

// Reads value as an HTTP date (see ParseHTTPDate) and gives the file at
// path that modification time (access time: now).
Error setMTime(const std::string& path, const std::string& value);

}  // namespace deltamend

#endif  // DELTAMEND_CONTROL_FILE_FETCH_H_
