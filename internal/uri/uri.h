// URI references (RFC 3986) over liburiparser: parsing, the parts the HTTP
// layer needs, and resolution of a reference against a base.
#ifndef DELTAMEND_INTERNAL_URI_URI_H_
#define DELTAMEND_INTERNAL_URI_URI_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace deltamend::uri {

// text with the password of a URL's user information (from its first ":"
// up to the "@" that ends the authority) shown as "***". Works on the text
// alone, so that a URL that does not parse is masked as well; text without a
// leading "//" or "scheme://" is returned as it is.
std::string MaskPassword(std::string_view text);

// A parsed URI reference. Parts are kept as written (no decoding, no case
// folding); an absent part reads as empty.
class URI {
 public:
  URI() = default;

  // Parses text as a URI reference. The error reads
  // `parse "TEXT": invalid URI syntax at offset N`.
  static Result<URI> Parse(std::string_view text);

  // The text the URI was parsed from (or built by Resolve).
  const std::string& String() const { return text_; }
  bool HasScheme() const { return !scheme_.empty(); }
  const std::string& Scheme() const { return scheme_; }
  // True when the reference has an authority ("//" after the scheme).
  bool HasAuthority() const { return hasAuthority_; }
  const std::string& UserInfo() const { return userInfo_; }
  bool HasUserInfo() const { return hasUserInfo_; }
  // The host without port; an IP literal without its square brackets.
  const std::string& Host() const { return host_; }
  // True for a host written in square brackets (IPv6 or IPvFuture).
  bool HostIsIPLiteral() const { return ipLiteral_; }
  // The port digits; empty when none are written.
  const std::string& Port() const { return port_; }
  // The path as written, without query or fragment; empty when there is
  // none. It begins with "/" when the reference has an authority.
  const std::string& Path() const { return path_; }
  // Path with its percent-escapes decoded ("+" stays "+"); a decoded NUL
  // byte ends it.
  std::string DecodedPath() const;

  // The same URI without user information and without fragment: the form
  // that may be shown to a server (a Referer) or written in messages.
  std::string Redacted() const;

  // The text with the password of the user information (what follows its
  // first ":") shown as "***": the form for error messages.
  std::string WithPasswordMasked() const { return MaskPassword(text_); }

  // Resolves ref against this URI as base (RFC 3986 section 5.2). The base
  // must have a scheme.
  Result<URI> Resolve(const URI& ref) const;

 private:
  std::string text_;
  std::string scheme_;
  std::string userInfo_;
  std::string host_;
  std::string port_;
  std::string path_;
  bool hasAuthority_ = false;
  bool hasUserInfo_ = false;
  bool ipLiteral_ = false;
};

}  // namespace deltamend::uri

#endif  // DELTAMEND_INTERNAL_URI_URI_H_
