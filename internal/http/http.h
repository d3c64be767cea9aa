// The HTTP exchange as the transfer sees it: a request in, a response with a
// streamed body out. Every request of the library goes through an
// HTTPRequester; the front end supplies httpbasic::Client.
#ifndef DELTAMEND_INTERNAL_HTTP_HTTP_H_
#define DELTAMEND_INTERNAL_HTTP_HTTP_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace deltamend {

// Header fields in order; names compare without regard to letter case.
class Header {
 public:
  // First value of the field, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::shared_ptr<CancelSignal> cancel;  // may be null
};

struct Response {
  int statusCode = 0;
  std::string status;  // "206 Partial Content": code and reason phrase
  Header header;
  std::unique_ptr<ReadCloser> body;  // the receiver closes it
};

class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;
  // Sends req (the requester may add header fields to it). On success the
  // response's body is open; on failure the response is null. Safe to call
  // from several threads at once.
  virtual Result<std::unique_ptr<Response>> Do(Request& req) = 0;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_HTTP_HTTP_H_
