// The HTTP client of a run: the platform client plus per-host Basic
// credentials and the User-Agent on every request.
#ifndef DELTAMEND_INTERNAL_HTTPBASIC_CLIENT_H_
#define DELTAMEND_INTERNAL_HTTPBASIC_CLIENT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/httpclient/httpclient.h"
#include "internal/uri/uri.h"

namespace deltamend::httpbasic {

struct authCred {
  std::string username;
  std::string password;
};

// Credentials by host name (without port; an IPv6 address without its
// brackets), compared exactly, letter case included. Also the value type of
// the repeatable "-A hostname=username:password" option.
class AuthMap {
 public:
  // Adds one "host=user:password" entry, replacing an earlier one for the
  // same host. Only the first "=" and the first ":" after it split the text;
  // no part is trimmed and empty parts are accepted. A malformed value gives
  // "invalid auth syntax: %s" with everything after the value's first ":"
  // shown as "***", and leaves the map unchanged.
  Error Set(const std::string& text);
  // "host=user:***" per entry, joined with ","; empty for an empty map.
  std::string String() const;
  // The entry for host, or null.
  const authCred* Find(const std::string& host) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, authCred> entries_;
};

// The password part of an "-A" value masked: everything after its first ":"
// becomes "***"; a value without ":" is returned whole.
std::string MaskAuthValue(const std::string& value);

// The host that credentials are looked up by: the URL's host without its port
// and without the brackets of an IPv6 address; empty when the URL does not
// parse.
std::string RequestHost(const std::string& url);

// The platform client (embedded) with the credentials and the User-Agent.
// AuthByHost, UserAgent and the origin (RestrictAuthTo) are set while no
// request runs and not changed while requests may run on other threads; Do
// may be called from several threads at once.
class Client : public httpclient::Client {
 public:
  explicit Client(httpclient::Options opts = {}) : httpclient::Client(opts) {}

  // Sets "Authorization" (Basic, RFC 7617) when AuthByHost has an entry for
  // the request's host and the request goes to the origin (RestrictAuthTo),
  // and "User-Agent" always, replacing earlier values; then sends the
  // request. The platform client's result is returned as is.
  Result<std::unique_ptr<Response>> Do(Request& req) override;

  // From now on, credentials go only with requests whose scheme and port are
  // those of url (httpclient::SameSchemeAndPort), the host rule applying on
  // top: the URL the user named, so that a URL met on the way (a control
  // file's data URL) cannot draw them to another server of the same host or
  // down to plain HTTP. A url without a scheme, or one that does not parse,
  // lets no credentials go at all. An empty url leaves the host rule alone,
  // as before the first call.
  void RestrictAuthTo(const std::string& url);

  AuthMap AuthByHost;
  std::string UserAgent;

 private:
  // Whether the request to url may carry the credentials of its host.
  bool toOrigin(const std::string& url) const;

  std::optional<uri::URI> authOrigin_;
};

}  // namespace deltamend::httpbasic

#endif  // DELTAMEND_INTERNAL_HTTPBASIC_CLIENT_H_
