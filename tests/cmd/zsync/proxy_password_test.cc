// Proxy settings with passwords, as the environment gives them, through the
// front end: whatever the transport makes of a setting, no message shows
// its password.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/zsync/driver_run.h"
#include "tests/cmd/zsync/served_app.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend::testing {
namespace {

TEST(ProxyPasswordTest, NeverShown) {
  TempDir site;
  TempDir work;
  const std::string target = RandomBytes(20000, 1);
  const std::unique_ptr<NginxServer> server = ServeApp(site, target);
  ASSERT_TRUE(server->ok()) << server->startError();
  WriteFileOrDie(site.Join("app.zsync"), AppControlFile(target, {"app"}));
  const ClosedPort dead;
  const std::string deadProxy = "127.0.0.1:" + std::to_string(dead.port());
  // "127.1" names the loopback address without being written as one, so
  // requests to it go through the proxy while 127.0.0.1 would go direct.
  const std::string httpURL = "http://127.1:" + std::to_string(server->httpPort()) + "/app.zsync";
  const std::string httpsURL =
      "https://127.1:" + std::to_string(server->httpsPort()) + "/app.zsync";

  struct Case {
    std::string name;
    std::string var;       // the variable that holds the setting
    std::string setting;   // its value
    std::string password;  // what must never be shown
    std::string url;       // the control file's URL
    std::string cause;     // the end of the message: the transport's text
  };
  const Case cases[] = {
      {"unencoded '/' in the password", "http_proxy", "http://alice:s3cr/etPW@proxy.invalid:3128",
       "s3cr/etPW", httpURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"unencoded '@' in the password", "http_proxy", "http://alice:p@ssW0rd@proxy.invalid:3128",
       "p@ssW0rd", httpURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"unencoded '#' in the password", "HTTP_PROXY", "http://alice:pa#ssW0rd@proxy.invalid:3128",
       "pa#ssW0rd", httpURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"unencoded '?' in the password", "http_proxy", "http://alice:pa?ssW0rd@proxy.invalid:3128",
       "pa?ssW0rd", httpURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"no scheme, unencoded '/'", "http_proxy", "alice:s3cr/etPW@proxy.invalid:3128", "s3cr/etPW",
       httpURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"mistyped scheme", "http_proxy", "socks9://alice:TopSecretPW@proxy.invalid:3128",
       "TopSecretPW", httpURL,
       "Unsupported proxy scheme for 'socks9://alice:***@proxy.invalid:3128'"},
      {"good syntax, dead proxy", "http_proxy", "http://alice:TopSecretPW@" + deadProxy,
       "TopSecretPW", httpURL, ""},
      {"https_proxy, unencoded '/'", "https_proxy", "http://alice:s3cr/etPW@proxy.invalid:3128",
       "s3cr/etPW", httpsURL, "Unsupported proxy syntax in 'http://alice:***@proxy.invalid:3128'"},
      {"HTTPS_PROXY, mistyped scheme", "HTTPS_PROXY",
       "socks9://alice:TopSecretPW@proxy.invalid:3128", "TopSecretPW", httpsURL,
       "Unsupported proxy scheme for 'socks9://alice:***@proxy.invalid:3128'"},
  };
  for (const Case& c : cases) {
    std::vector<EnvChange> env = {{"http_proxy", std::nullopt},       {"HTTP_PROXY", std::nullopt},
                                  {"https_proxy", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
                                  {"no_proxy", std::nullopt},         {"NO_PROXY", std::nullopt},
                                  {"SSL_CERT_FILE", server->caFile()}};
    env.push_back({c.var, c.setting});
    const DriverResult r =
        RunZsyncWith({"zsync", "--no-check-certificate", c.url}, work.path(), env);
    EXPECT_EQ(r.status, 3) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.find(c.password), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err.find(c.password), std::string::npos) << c.name << "\n" << r.err;
    const std::string start =
        "failed to fetch control file: HTTP request failed: Get \"" + c.url + "\": " + c.cause;
    EXPECT_TRUE(r.err.starts_with(start)) << c.name << "\n" << r.err;
    EXPECT_EQ(NamesIn(work.path()), std::set<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace deltamend::testing
