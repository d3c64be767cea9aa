// Feeds arbitrary bytes to the URL reader and to reference resolution: the
// input is a base and a reference, split at the first newline (a control
// file's URL line resolved against the control file's own URL). Checks that
// a resolved reference keeps the base's scheme unless it has its own, that
// the redacted form has no user information, and that a password is masked
// where the parsed user information says it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/uri/uri.h"

namespace {

using deltamend::uri::URI;

[[noreturn]] void fail(const char* what, const std::string& text) {
  fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  abort();
}

void checkOne(const URI& u) {
  const std::string& text = u.String();
  const std::string redacted = u.Redacted();
  auto r = URI::Parse(redacted);
  if (!r.err && r.value.HasUserInfo()) fail("redacted form has user information", text);

  // The user information begins after the first "//" (a scheme holds no
  // "/") and ends at the first "@" after it (it holds no "@").
  const size_t colon = u.UserInfo().find(':');
  const std::string masked = u.WithPasswordMasked();
  if (!u.HasUserInfo() || colon == std::string::npos) {
    if (masked != text) fail("masked without a password", text);
    return;
  }
  const size_t start = text.find("//") + 2;
  const std::string want =
      text.substr(0, start + colon + 1) + "***" + text.substr(text.find('@', start));
  if (masked != want) fail("password not masked", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view baseText = input.substr(0, nl);
  const std::string_view refText =
      nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto base = URI::Parse(baseText);
  auto ref = URI::Parse(refText);
  if (!base.err) checkOne(base.value);
  if (!ref.err) checkOne(ref.value);
  if (base.err || ref.err || !base.value.HasScheme()) return 0;

  auto resolved = base.value.Resolve(ref.value);
  if (resolved.err) return 0;
  const URI& t = resolved.value;
  checkOne(t);
  const std::string& wantScheme = ref.value.HasScheme() ? ref.value.Scheme() : base.value.Scheme();
  if (t.Scheme() != wantScheme) fail("resolution changed the scheme", t.String());
  // A reference without an authority keeps the base's host.
  if (!ref.value.HasScheme() && !ref.value.HasAuthority() && t.Host() != base.value.Host()) {
    fail("resolution changed the host", t.String());
  }
  return 0;
}
