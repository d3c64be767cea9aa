#include "cmd/zsync/main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deltamend::zsync {
namespace {

const char kListing[] =
    "  -A value\n"
    "    \thostname=username:password\n"
    "  -V\tshow version\n"
    "  -i value\n"
    "    \tseed file to supply as local source data\n"
    "  -k string\n"
    "    \tsave a copy of the .zsync file to this path. If the download is interrupted, the "
    "download can be resumed using this local copy instead of redownloading.\n"
    "  -no-check-certificate\n"
    "    \tDisable verifying the SSL certificate of any target server. NOTE: this makes the file "
    "transfer vulnerable to man-in-the-middle attacks.\n"
    "  -o string\n"
    "    \toutput filename or directory. A filename is required if the remote .zsync file does "
    "not set a filename.\n"
    "  -q\tsuppress progress output\n"
    "  -u string\n"
    "    \tIf a local zsync file is supplied, this supplies the URL from which the .zsync file is "
    "or could be downloaded - this is used for resolving relative URLs in the .zsync file, as if "
    "the .zsync was downloaded from this URL.\n"
    "  -v\tverbose mode - reports some debugging stats\n";

TEST(OptionTableTest, UsageListingAndUsageError) {
  FlagSet fs("zsync");
  registerOptions(fs);
  EXPECT_EQ(fs.Usage(), std::string("Usage of zsync:\n") + kListing);
  EXPECT_EQ(usageErrorText(fs),
            std::string("Usage: zsync [options] <path-or-url-to-.zsync>\n") + kListing);
  FlagSet named("/opt/app/updater");
  registerOptions(named);
  EXPECT_EQ(named.Usage(), std::string("Usage of /opt/app/updater:\n") + kListing);
}

TEST(OptionTableTest, ValuesOfOneRun) {
  FlagSet fs("zsync");
  const Options o = registerOptions(fs);
  ASSERT_FALSE(
      fs.Parse({"-i", "a", "--i=b", "-k", "k1", "-k=k2", "--no-check-certificate", "-q=false", "-v",
                "-o", "out/", "-u", "http://x/y.zsync", "-A", "h=u:p", "-i", "a", "loc", "-V"}));
  EXPECT_EQ(*o.seeds, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(*o.savePath, "k2");
  EXPECT_EQ(*o.output, "out/");
  EXPECT_EQ(*o.url, "http://x/y.zsync");
  EXPECT_TRUE(*o.noCheckCertificate);
  EXPECT_FALSE(*o.quiet);
  EXPECT_TRUE(*o.verbose);
  EXPECT_FALSE(*o.version);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"loc", "-V"}));
}

TEST(OptionTableTest, RefusedCredentialsAreMasked) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-A", "nohost"}, "invalid value \"nohost\" for flag -A: invalid auth syntax: nohost"},
      {{"-A", "user:secret"},
       "invalid value \"user:***\" for flag -A: invalid auth syntax: user:***"},
      {{"--A=h:pw=x"}, "invalid value \"h:***\" for flag -A: invalid auth syntax: h:***"},
  };
  for (const Case& c : cases) {
    FlagSet fs("zsync");
    registerOptions(fs);
    EXPECT_EQ(fs.Parse(c.args).message(), c.want) << c.args.back();
  }
}

// The parser's messages about arguments it cannot read, with the front
// end's options: a mistyped credential or URL shows no password.
TEST(OptionTableTest, MistypedArgumentsAreMasked) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"---A=127.0.0.1=u:PW"}, "bad flag syntax: ---A=127.0.0.1=u:***"},
      {{"---A", "127.0.0.1=u:PW"}, "bad flag syntax: ---A"},
      {{"---u=http://ann:PW@h/a.zsync"}, "bad flag syntax: ---u=http://ann:***@h/a.zsync"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-A127.0.0.1=u:PW"}, "flag provided but not defined: -A127.0.0.1"},
      {{"-A127.0.0.1:u:PW"}, "flag provided but not defined: -A127.0.0.1:***"},
      {{"-http://ann:PW@h/"}, "flag provided but not defined: -http://ann:***@h/"},
      {{"-q=http://ann:PW@h/"}, "invalid boolean value \"http://ann:***@h/\" for -q: parse error"},
  };
  for (const Case& c : cases) {
    FlagSet fs("zsync");
    registerOptions(fs);
    const std::string msg = fs.Parse(c.args).message();
    EXPECT_EQ(msg, c.want) << c.args[0];
    EXPECT_EQ(msg.find("PW@"), std::string::npos) << msg;
  }
}

TEST(ArgumentLineTest, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string list;
  };
  const Case cases[] = {
      {{"zsync"}, R"("zsync")"},
      {{"zsync", "-i", "app", "-v", "https://h/app.zsync"},
       R"("zsync", "-i", "app", "-v", "https://h/app.zsync")"},
      {{"zsync", "", "tab\there", "q\"uote", "back\\slash", "bad\xff"},
       R"("zsync", "", "tab\there", "q\"uote", "back\\slash", "bad\xff")"},
      // -A values in every spelling; the password never appears.
      {{"z", "-A", "host=user:secret", "--A", "h2=u2:s:e=c", "-A=h3=u3:pw", "--A=h4=u4:"},
       R"("z", "-A", "host=user:***", "--A", "h2=u2:***", "-A=h3=u3:***", "--A=h4=u4:***")"},
      {{"z", "-A", ":secret", "-A", "user:secret", "-A", "nocolon"},
       R"("z", "-A", ":***", "-A", "user:***", "-A", "nocolon")"},
      // Mistyped -A spellings are credentials too: glued, three dashes, a
      // bare "---A" before its value. Other names are shown whole.
      {{"z", "-Ax:y", "---A", "a:b", "-AA=a:b", "-a", "a:b", "-A=", "--A"},
       R"("z", "-Ax:***", "---A", "a:***", "-AA=a:***", "-a", "a:b", "-A=", "--A")"},
      {{"z", "-A127.0.0.1=u:PW", "---A=h=u:PW", "--A127.0.0.1=u:PW", "----A", "h=u:PW"},
       R"("z", "-A127.0.0.1=u:***", "---A=h=u:***", "--A127.0.0.1=u:***", "----A", "h=u:***")"},
      // A URL's password, wherever the URL is written; user names, hosts,
      // paths and URLs without a password stay as they are.
      {{"z", "-u", "https://ann:PW@h:8443/a.zsync?x#f", "http://ann:PW@127.0.0.1/app.zsync"},
       R"("z", "-u", "https://ann:***@h:8443/a.zsync?x#f", "http://ann:***@127.0.0.1/app.zsync")"},
      {{"z", "-u=http://ann:PW@h/", "---u=http://ann:PW@h/"},
       R"("z", "-u=http://ann:***@h/", "---u=http://ann:***@h/")"},
      {{"z", "-http://ann:PW@h/", "//ann:PW@h/x"}, R"("z", "-http://ann:***@h/", "//ann:***@h/x")"},
      {{"z", "http://ann@h/x", "http://h/a:b@c", "old:v1@2", "-i", "/p/x:y@z"},
       R"("z", "http://ann@h/x", "http://h/a:b@c", "old:v1@2", "-i", "/p/x:y@z")"},
      {{"z", "http://a:@h/"}, R"("z", "http://a:***@h/")"},
      // A password with an "@" of its own, or a URL that does not parse.
      {{"z", "http://ann:P@W@h/x", "http://ann:P W@h/x"},
       R"("z", "http://ann:***@h/x", "http://ann:***@h/x")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argumentLine(c.args), "debug: ZsyncMain arguments: [" + c.list + "]\n") << c.list;
  }
}

}  // namespace
}  // namespace deltamend::zsync
