#include "internal/uri/uri.h"

#include <uriparser/Uri.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace deltamend::uri {
namespace {

std::string Text(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return std::string();
  return std::string(r.first, r.afterLast - r.first);
}

bool Present(const UriTextRangeA& r) { return r.first != nullptr; }

// Owns the members uriparser allocates for a parsed URI.
struct ParsedURI {
  UriUriA uri{};
  bool live = false;
  ~ParsedURI() {
    if (live) uriFreeUriMembersA(&uri);
  }
};

Error ParseInto(const std::string& text, ParsedURI& out) {
  const char* errorPos = nullptr;
  const char* first = text.data();
  int rc = uriParseSingleUriExA(&out.uri, first, first + text.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    // The parser leaves nothing allocated on failure.
    long offset = errorPos != nullptr ? static_cast<long>(errorPos - first) : 0;
    return Error::Format("parse \"%s\": invalid URI syntax at offset %ld",
                         MaskPassword(text).c_str(), offset);
  }
  out.live = true;
  return Error();
}

Result<std::string> ToString(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) {
    return {std::string(), Error::New("cannot write URI")};
  }
  std::string out(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) {
    return {std::string(), Error::New("cannot write URI")};
  }
  out.resize(static_cast<size_t>(chars));
  return {std::move(out), Error()};
}

// uriparser writes an IPv6 host in its long form; this keeps it as written
// (bracketed hostText) by presenting it as an IPvFuture literal, which is
// copied out verbatim.
void KeepIPv6AsWritten(UriUriA& uri) {
  if (uri.hostData.ip6 == nullptr) return;
  std::free(uri.hostData.ip6);  // the default memory manager's allocation
  uri.hostData.ip6 = nullptr;
  uri.hostData.ipFuture = uri.hostText;
}

// The path segments joined by "/", with a leading "/" for an absolute path
// (every path after an authority is one).
std::string PathOf(const UriUriA& uri, bool hasAuthority) {
  std::string path;
  const bool absolute = hasAuthority || uri.absolutePath == URI_TRUE;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    if (absolute || seg != uri.pathHead) path += '/';
    path += Text(seg->text);
  }
  return path;
}

}  // namespace

std::string MaskPassword(std::string_view text) {
  size_t start = 0;
  if (text.substr(0, 2) == "//") {
    start = 2;
  } else {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://"
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") {
      return std::string(text);
    }
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return std::string(text);
    for (size_t i = 1; i < colon; i++) {
      const char c = text[i];
      if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
        return std::string(text);
      }
    }
    start = colon + 3;
  }
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  // The last "@" of the authority ends the user information, so that a
  // password with an "@" of its own is masked whole.
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "***" +
         std::string(text.substr(start + at));
}

Result<URI> URI::Parse(std::string_view text) {
  URI u;
  u.text_ = std::string(text);
  ParsedURI p;
  if (Error err = ParseInto(u.text_, p)) return {URI(), err};
  const UriUriA& r = p.uri;
  u.scheme_ = Text(r.scheme);
  u.hasAuthority_ = Present(r.hostText) || r.hostData.ip4 != nullptr || r.hostData.ip6 != nullptr ||
                    Present(r.hostData.ipFuture);
  u.hasUserInfo_ = Present(r.userInfo);
  u.userInfo_ = Text(r.userInfo);
  u.host_ = Text(r.hostText);
  u.ipLiteral_ = r.hostData.ip6 != nullptr || Present(r.hostData.ipFuture);
  u.port_ = Text(r.portText);
  u.path_ = PathOf(r, u.hasAuthority_);
  return {std::move(u), Error()};
}

std::string URI::DecodedPath() const {
  std::vector<char> buf(path_.begin(), path_.end());
  buf.push_back('\0');
  uriUnescapeInPlaceExA(buf.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  return std::string(buf.data());  // up to the first NUL, decoded or not
}

std::string URI::Redacted() const {
  ParsedURI p;
  if (ParseInto(text_, p)) return text_;
  p.uri.userInfo.first = p.uri.userInfo.afterLast = nullptr;
  p.uri.fragment.first = p.uri.fragment.afterLast = nullptr;
  KeepIPv6AsWritten(p.uri);
  Result<std::string> s = ToString(p.uri);
  return s.err ? text_ : s.value;
}

Result<URI> URI::Resolve(const URI& ref) const {
  ParsedURI base, rel;
  if (Error err = ParseInto(text_, base)) return {URI(), err};
  if (Error err = ParseInto(ref.text_, rel)) return {URI(), err};
  ParsedURI dest;
  int rc = uriAddBaseUriExA(&dest.uri, &rel.uri, &base.uri, URI_RESOLVE_STRICTLY);
  if (rc != URI_SUCCESS) {
    if (rc == URI_ERROR_ADDBASE_REL_BASE) {
      return {URI(), Error::Format("cannot resolve %s against %s: base has no scheme",
                                   ref.WithPasswordMasked().c_str(), WithPasswordMasked().c_str())};
    }
    return {URI(), Error::Format("cannot resolve %s against %s", ref.WithPasswordMasked().c_str(),
                                 WithPasswordMasked().c_str())};
  }
  dest.live = true;
  KeepIPv6AsWritten(dest.uri);
  Result<std::string> s = ToString(dest.uri);
  if (s.err) return {URI(), s.err};
  // A result without an authority whose path starts with "//" (a base
  // without one, a reference like "/..//h/x") would read back with "h" as
  // its host; "/." in front of the path keeps it the same path.
  const UriUriA& d = dest.uri;
  const bool hasAuthority = Present(d.hostText) || d.hostData.ip4 != nullptr ||
                            d.hostData.ip6 != nullptr || Present(d.hostData.ipFuture);
  const size_t pathAt = Text(d.scheme).size() + 1;
  if (!hasAuthority && s.value.compare(pathAt, 2, "//") == 0) s.value.insert(pathAt, "/.");
  return Parse(s.value);
}

}  // namespace deltamend::uri
