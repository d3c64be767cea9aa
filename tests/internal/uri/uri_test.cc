/*
 * Checks URI::Parse end to end. Each parsed text must report its scheme, host, port, user info and
 * path parts, give the derived Redacted and WithPasswordMasked forms, and read back unchanged
 * through String. The free MaskPassword is checked on raw text, including text the parser refuses.
 * The messages of Parse and Resolve are checked to hide a password. Resolve is checked against
 * reference examples and must refuse a base without a scheme.
 */
#include "internal/uri/uri.h"

#include <gtest/gtest.h>

namespace deltamend::uri {
namespace {

TEST(URITest, Parts) {
  struct Case {
    std::string text;
    bool scheme;
    std::string host, port, userInfo;
    bool ipLiteral;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a/b?x=1#f", true, "example.com", "", "", false,
       "http://example.com/a/b?x=1"},
      {"https://u:p@Example.COM:8443/x", true, "Example.COM", "8443", "u:p", false,
       "https://Example.COM:8443/x"},
      {"http://[::1]:80/x", true, "::1", "80", "", true, "http://[::1]:80/x"},
      {"http://[fe80::1]/", true, "fe80::1", "", "", true, "http://[fe80::1]/"},
      {"http://h:/x", true, "h", "", "", false, "http://h:/x"},
      {"file.bin", false, "", "", "", false, "file.bin"},
      {"//mirror.example/f", false, "mirror.example", "", "", false, "//mirror.example/f"},
      {"", false, "", "", "", false, ""},
  };
  // Every text here must parse, including the empty one, a bare file name and a scheme-relative
  // "//host" form.
  for (const Case& c : cases) {
    auto r = URI::Parse(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value.HasScheme(), c.scheme) << c.text;
    EXPECT_EQ(r.value.Host(), c.host) << c.text;
    EXPECT_EQ(r.value.Port(), c.port) << c.text;
    EXPECT_EQ(r.value.UserInfo(), c.userInfo) << c.text;
    EXPECT_EQ(r.value.HostIsIPLiteral(), c.ipLiteral) << c.text;
    // As the first two cases show, Redacted drops both the fragment and any user info but keeps
    // the port.
    EXPECT_EQ(r.value.Redacted(), c.redacted) << c.text;
    // String gives the input back byte for byte, so the host's case and a port colon with nothing
    // after it survive the parse.
    EXPECT_EQ(r.value.String(), c.text);
  }
  struct MaskCase {
    std::string text, want;
  };
  // Only the part after the colon in the user info becomes ***, even when it is empty; a user name
  // alone, or an @ inside the path, leaves the text as it was.
  for (const MaskCase& c : std::vector<MaskCase>{
           {"https://u:p@h:1/x?q#f", "https://u:***@h:1/x?q#f"},
           {"https://u@h/x", "https://u@h/x"},
           {"https://u:@h/x", "https://u:***@h/x"},
           {"https://h/a:b@c", "https://h/a:b@c"},
       }) {
    auto r = URI::Parse(c.text);
    ASSERT_FALSE(r.err) << c.text;
    EXPECT_EQ(r.value.WithPasswordMasked(), c.want) << c.text;
  }
}

// The path as written and decoded: only the path counts, never the query or
// fragment, and the decoding keeps "+" and stops at an encoded NUL.
TEST(URITest, Path) {
  struct Case {
    std::string text, path, decoded;
  };
  const std::vector<Case> cases = {
      {"http://h/a/App%20x.zsync?q=%41#f%42", "/a/App%20x.zsync", "/a/App x.zsync"},
      {"http://h", "", ""},
      {"http://h/", "/", "/"},
      {"http://h?x", "", ""},
      {"http://h/a//b/", "/a//b/", "/a//b/"},
      {"https://u:p@[::1]:8/%E2%82%AC", "/%E2%82%AC", "/\xE2\x82\xAC"},
      {"http://h/a+b%2Bc", "/a+b%2Bc", "/a+b+c"},
      {"http://h/x%00y", "/x%00y", "/x"},
      {"/abs/p", "/abs/p", "/abs/p"},
      {"rel/p%2Fq", "rel/p%2Fq", "rel/p/q"},
      {"//mirror/f", "/f", "/f"},
      {"scheme:opaque/x", "opaque/x", "opaque/x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto r = URI::Parse(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value.Path(), c.path) << c.text;
    EXPECT_EQ(r.value.DecodedPath(), c.decoded) << c.text;
  }
}

// The text alone decides, so URLs that do not parse are masked too.
TEST(URITest, MaskPassword) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://u:p@h/x", "http://u:***@h/x"},
           {"//u:p@h/x", "//u:***@h/x"},
           {"svn+ssh.1-2://u:p@h", "svn+ssh.1-2://u:***@h"},
           {"http://u:p@ss@h/x", "http://u:***@h/x"},
           {"http://u:p w@h/x?a@b", "http://u:***@h/x?a@b"},
           {"http://u:p@h#f@g", "http://u:***@h#f@g"},
           {"http://u@h:80/x", "http://u@h:80/x"},
           {"http://h:80/x@y", "http://h:80/x@y"},
           {"http://h:80@", "http://h:***@"},
           {"1http://u:p@h/", "1http://u:p@h/"},
           {"-u=http://u:p@h/", "-u=http://u:p@h/"},
           {"/a//u:p@h/", "/a//u:p@h/"},
           {"u:p@h", "u:p@h"},
           {"http:u:p@h", "http:u:p@h"},
           {"", ""},
           {"//", "//"},
       }) {
    // As the cases show, the user info ends at the last @ before the path, query or fragment, so
    // "u:p@ss@h" masks "p@ss". Masking happens only when the text begins with "//" or with a
    // letter-led scheme followed by "//".
    EXPECT_EQ(MaskPassword(c.text), c.want) << c.text;
  }
  // The parser's and the resolver's messages show the text masked.
  auto r = URI::Parse("http://u:s3cr3t@h/a b");
  ASSERT_TRUE(r.err);
  // The space makes the parse fail; find returning npos shows the password never reached the
  // message.
  EXPECT_EQ(r.err.message().find("s3cr3t"), std::string::npos) << r.err.message();
  auto base = URI::Parse("//u:s3cr3t@h/x");
  auto ref = URI::Parse("y");
  ASSERT_FALSE(base.err || ref.err);
  auto resolved = base.value.Resolve(ref.value);
  // Resolve refuses a base without a scheme and quotes that base with its password masked.
  EXPECT_EQ(resolved.err.message(), "cannot resolve y against //u:***@h/x: base has no scheme");
}

TEST(URITest, Refused) {
  // Each text is refused: a space in the host or in the scheme, an unclosed IPv6 bracket, and a
  // percent escape that is not hex.
  for (std::string bad : {"http://a b/", "http://[::1/", "ht tp://x", "%zz"}) {
    auto r = URI::Parse(bad);
    ASSERT_TRUE(r.err) << bad;
    // rfind from position 0 matches only at the start, so this checks the message's prefix and
    // leaves the offset's value unchecked.
    EXPECT_EQ(r.err.message().rfind("parse \"" + bad + "\": invalid URI syntax at offset ", 0), 0u)
        << r.err.message();
  }
}

// The examples of RFC 3986 section 5.4 and the forms control files use.
TEST(URITest, ResolvesReferences) {
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string base, ref, want;
  };
  const std::vector<Case> cases = {
      {base, "g", "http://a/b/c/g"},
      {base, "./g", "http://a/b/c/g"},
      {base, "g/", "http://a/b/c/g/"},
      {base, "/g", "http://a/g"},
      {base, "//g", "http://g"},
      {base, "?y", "http://a/b/c/d;p?y"},
      {base, "g?y", "http://a/b/c/g?y"},
      {base, "#s", "http://a/b/c/d;p?q#s"},
      {base, "", "http://a/b/c/d;p?q"},
      {base, "..", "http://a/b/"},
      {base, "../g", "http://a/b/g"},
      {base, "../../../g", "http://a/g"},
      {base, "g;x=1/../y", "http://a/b/c/y"},
      {base, "https://other/x", "https://other/x"},
      {"https://dl.example/rel/app.zsync", "app-1.2.AppImage",
       "https://dl.example/rel/app-1.2.AppImage"},
      {"https://dl.example/rel/app.zsync", "//mirror.example/f", "https://mirror.example/f"},
      {"http://[::1]:8080/d/app.zsync", "app", "http://[::1]:8080/d/app"},
      // A base without an authority gives a result without one: the path
      // "//en/x" must not read back as the host "en".
      {"https:file:rf/+afile:///ey", "/..//en/x", "https:/.//en/x"},
  };
  // The result is compared through String, so each expected text also fixes dot-segment removal
  // and which parts of the base are kept.
  for (const Case& c : cases) {
    auto b = URI::Parse(c.base);
    auto r = URI::Parse(c.ref);
    ASSERT_FALSE(b.err || r.err) << c.ref;
    auto got = b.value.Resolve(r.value);
    ASSERT_FALSE(got.err) << c.ref << ": " << got.err.message();
    EXPECT_EQ(got.value.String(), c.want) << c.ref;
  }
  // Only the error is checked: a base like "dir/x" has no scheme, so no reference can be resolved
  // against it.
  auto rel = URI::Parse("dir/x");
  auto ref = URI::Parse("g");
  EXPECT_TRUE(rel.value.Resolve(ref.value).err) << "a base without scheme";
}

}  // namespace
}  // namespace deltamend::uri
