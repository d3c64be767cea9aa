/*
 * Adds per-host Basic credentials and the User-Agent to each request, then hands it to the
 * platform client. AuthMap keeps the credentials parsed from "host=user:password" text. Do looks
 * them up by RequestHost and, once RestrictAuthTo has set an origin, sends them only when toOrigin
 * finds the same scheme and port. The masking helpers keep passwords out of error and display
 * text.
 */
#include "internal/httpbasic/client.h"

#include <nettle/base64.h>

#include "internal/uri/uri.h"

namespace deltamend::httpbasic {

std::string MaskAuthValue(const std::string& value) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return value;
  return value.substr(0, colon + 1) + "***";
}

Error AuthMap::Set(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    return Error::Format("invalid auth syntax: %s", MaskAuthValue(text).c_str());
  }
  // The ":" is sought only after the "=". So "h=user:pa:ss" gives the user "user" and the password
  // "pa:ss", and "h=:pw" gives an empty user.
  size_t colon = text.find(':', eq + 1);
  if (colon == std::string::npos) {
    return Error::Format("invalid auth syntax: %s", MaskAuthValue(text).c_str());
  }
  // operator[] overwrites an earlier entry for the same host.
  entries_[text.substr(0, eq)] =
      authCred{text.substr(eq + 1, colon - eq - 1), text.substr(colon + 1)};
  return Error();
}

std::string AuthMap::String() const {
  std::string out;
  for (const auto& [host, cred] : entries_) {
    if (!out.empty()) out += ",";
    out += host + "=" + cred.username + ":***";
  }
  return out;
}

const authCred* AuthMap::Find(const std::string& host) const {
  auto it = entries_.find(host);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string RequestHost(const std::string& url) {
  Result<uri::URI> u = uri::URI::Parse(url);
  return u.err ? std::string() : u.value.Host();
}

namespace {

std::string Base64(const std::string& s) {
  // This is the padded length: the 3 bytes of "u:p" give 4 characters. The encoder fills exactly
  // that many, so no terminator is written.
  std::string out(BASE64_ENCODE_RAW_LENGTH(s.size()), '\0');
  base64_encode_raw(out.data(), s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  return out;
}

}  // namespace

void Client::RestrictAuthTo(const std::string& url) {
  if (url.empty()) {
    authOrigin_.reset();
    return;
  }
  Result<uri::URI> u = uri::URI::Parse(url);
  // One that does not parse is kept as a URI without a scheme, which no
  // request matches.
  authOrigin_ = u.err ? uri::URI() : u.value;
}

bool Client::toOrigin(const std::string& url) const {
  // With no origin set, only the host lookup decides.
  if (!authOrigin_) return true;
  Result<uri::URI> u = uri::URI::Parse(url);
  // A request URL that does not parse never carries credentials.
  return !u.err && httpclient::SameSchemeAndPort(*authOrigin_, u.value);
}

Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  const authCred* cred = AuthByHost.Find(RequestHost(req.url));
  // Without a match, any Authorization header the caller set is left as it is.
  if (cred != nullptr && toOrigin(req.url)) {
    req.header.Set("Authorization", "Basic " + Base64(cred->username + ":" + cred->password));
  }
  // An empty UserAgent is still set, and the platform client sends it as "User-Agent;".
  req.header.Set("User-Agent", UserAgent);
  return httpclient::Client::Do(req);
}

}  // namespace deltamend::httpbasic
