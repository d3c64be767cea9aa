/*
 * Tests per-host credentials in the basic HTTP client. AuthMap takes "host=user:password" entries
 * and prints them with passwords masked, and RequestHost reduces a URL to the bare host those
 * entries are matched against. Client::Do attaches Basic credentials for that host and sets its
 * own User-Agent, and RestrictAuthTo and redirects narrow where the credentials go. Scripted
 * servers record each request's headers, and nginx servers that demand alice's password report
 * status codes and an access log. Each test clears proxy settings so requests reach the local
 * servers directly.
 */
#include <gtest/gtest.h>

#include "internal/httpbasic/client.h"
#include "tests/support/env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"

namespace deltamend::httpbasic {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptServer;

// Set splits at the first '=' into host and rest, then at the first ':' after it into user and
// password. The user may therefore hold '=', the password both ':' and '=', and either part may be
// empty.
TEST(AuthMapTest, SetAndString) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string wantErr;  // of the last value
    std::string wantString;
  };
  // String lists entries sorted by host, comma-separated, with the password shown as "***". A
  // refused value's error masks everything after its first ':', even when that ':' comes before
  // '=', and leaves earlier entries in place.
  const std::vector<Case> cases = {
      {"plain", {"host=user:pw"}, "", "host=user:***"},
      {"password keeps ':' and '='", {"h=u:p:a=ss"}, "", "h=u:***"},
      {"user may hold '='", {"h=u=v:pw"}, "", "h=u=v:***"},
      {"empty parts", {"=:"}, "", "=:***"},
      {"later replaces earlier", {"h=a:1", "h=b:2"}, "", "h=b:***"},
      {"two hosts", {"b.example=u2:x", "a.example=u1:y"}, "", "a.example=u1:***,b.example=u2:***"},
      {"no '='", {"user:secret"}, "invalid auth syntax: user:***", ""},
      {"no '=' and no ':'", {"hostonly"}, "invalid auth syntax: hostonly", ""},
      {"no ':' after '='", {"host=user"}, "invalid auth syntax: host=user", ""},
      {"':' only before '='", {"a:b=c"}, "invalid auth syntax: a:***", ""},
      {"refusal leaves the map", {"h=u:p", "broken"}, "invalid auth syntax: broken", "h=u:***"},
      {"nothing", {}, "", ""},
  };
  for (const Case& c : cases) {
    AuthMap m;
    Error last;
    // Only the last Set's error is kept, so each case puts any refusal last.
    for (const std::string& v : c.values) last = m.Set(v);
    EXPECT_EQ(last.message(), c.wantErr) << c.name;
    EXPECT_EQ(m.String(), c.wantString) << c.name;
  }
  AuthMap m;
  // Set returns an empty Error on success, and Find then gives the entry by its exact host.
  ASSERT_FALSE(m.Set("h=u:p:a=ss"));
  ASSERT_NE(m.Find("h"), nullptr);
  EXPECT_EQ(m.Find("h")->username, "u");
  EXPECT_EQ(m.Find("h")->password, "p:a=ss");
}

// RequestHost drops scheme, userinfo, port (an empty one too) and IPv6 brackets. It keeps the
// host's case and gives "" for text that is not a URL.
TEST(AuthMapTest, RequestHost) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://example.com/x", "example.com"},
      {"http://example.com:8080/x", "example.com"},
      {"http://example.com:/x", "example.com"},
      {"http://user:pw@Example.com:80/x", "Example.com"},
      {"http://[::1]/x", "::1"},
      {"http://[::1]:8080/x", "::1"},
      {"https://[2001:db8::7]:443", "2001:db8::7"},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestHost(c.url), c.want) << c.url;
}

// What the server saw of each request.
struct Seen {
  // An empty string stands for a header the server did not receive.
  std::string authorization, userAgent;
};

TEST(ClientTest, CredentialsByHostAndUserAgent) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  ScriptServer srv([](const ScriptedRequest&) { return ScriptedReply{.body = "ok"}; });
  // The second argument puts this server on the IPv6 loopback, and its URLs hold "[::1]", which
  // the loop below uses to pick it.
  ScriptServer srv6([](const ScriptedRequest&) { return ScriptedReply{.body = "ok"}; }, true);
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string name;
    std::vector<std::string> auth;
    std::string url;
    std::string ownUserAgent;
    std::string ownAuthorization;
    Seen want;
  };
  // "alice:pw" and "bob:pw2" in Base64.
  const std::string alice = "Basic YWxpY2U6cHc=", bob = "Basic Ym9iOnB3Mg==";
  std::vector<Case> cases = {
      {"host with port in URL",
       {"127.0.0.1=alice:pw"},
       srv.URL("/"),
       "",
       "",
       {alice, "zsync/0.8.0"}},
      {"entry with port never matches",
       {"127.0.0.1:" + port + "=alice:pw"},
       srv.URL("/"),
       "",
       "",
       {"", "zsync/0.8.0"}},
      {"other host: none", {"example.com=alice:pw"}, srv.URL("/"), "", "", {"", "zsync/0.8.0"}},
      {"case matters",
       {"LOCALHOST=alice:pw"},
       "http://localhost:" + port + "/",
       "",
       "",
       {"", "zsync/0.8.0"}},
      {"exact name",
       {"localhost=alice:pw"},
       "http://localhost:" + port + "/",
       "",
       "",
       {alice, "zsync/0.8.0"}},
      {"later entry wins",
       {"127.0.0.1=alice:pw", "127.0.0.1=bob:pw2"},
       srv.URL("/"),
       "",
       "",
       {bob, "zsync/0.8.0"}},
      {"caller's values replaced",
       {"127.0.0.1=alice:pw"},
       srv.URL("/"),
       "curl/1",
       "Basic eDp5",
       {alice, "zsync/0.8.0"}},
      {"caller's Authorization kept without entry",
       {},
       srv.URL("/"),
       "curl/1",
       "Basic eDp5",
       {"Basic eDp5", "zsync/0.8.0"}},
  };
  // IPv6 cases run only if srv6 started. Entries are written without brackets, the form
  // RequestHost returns.
  if (srv6.ok()) {
    cases.push_back(
        {"IPv6 without brackets", {"::1=alice:pw"}, srv6.URL("/"), "", "", {alice, "zsync/0.8.0"}});
    cases.push_back({"IPv6 entry with brackets never matches",
                     {"[::1]=alice:pw"},
                     srv6.URL("/"),
                     "",
                     "",
                     {"", "zsync/0.8.0"}});
  }
  for (const Case& c : cases) {
    Client client;
    client.UserAgent = "zsync/0.8.0";
    for (const std::string& a : c.auth) ASSERT_FALSE(client.AuthByHost.Set(a)) << c.name;
    Request req;
    req.url = c.url;
    if (!c.ownUserAgent.empty()) req.header.Set("User-Agent", c.ownUserAgent);
    if (!c.ownAuthorization.empty()) req.header.Set("Authorization", c.ownAuthorization);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    res.value->body->Close();
    // The last request the receiving server recorded is the one just sent.
    ScriptServer& s = c.url.find("[::1]") != std::string::npos ? srv6 : srv;
    auto reqs = s.Requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    EXPECT_EQ(reqs.back().header.Get("Authorization"), c.want.authorization) << c.name;
    EXPECT_EQ(reqs.back().header.Get("User-Agent"), c.want.userAgent) << c.name;
  }
}

// Once the client knows the URL the user named, its credentials go only to
// that URL's scheme and port; the host rule still applies on top.
TEST(ClientTest, CredentialsOnlyToTheOriginsSchemeAndPort) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  const auto answer = [](const ScriptedRequest&) { return ScriptedReply{.body = "ok"}; };
  ScriptServer srv(answer);
  ScriptServer other(answer);
  ScriptServer srv6(answer, true);
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string name;
    std::vector<std::string> origins;  // RestrictAuthTo in this order
    std::string auth;
    std::string url;
    bool wantCredentials;
  };
  // The origin check compares the scheme case-insensitively and the port as a number, so "HTTP"
  // and ":0<port>" still match, and it leaves the host to the AuthMap entry. An origin on the
  // scheme's default port, another scheme, no scheme, or a URL that does not parse keeps
  // credentials back. A later empty origin lifts the limit again.
  std::vector<Case> cases = {
      {"no origin: host rule alone", {}, "127.0.0.1=alice:pw", other.URL("/x"), true},
      {"same scheme and port", {srv.URL("/app.zsync")}, "127.0.0.1=alice:pw", srv.URL("/x"), true},
      {"scheme in capitals, port with a zero",
       {"HTTP://127.0.0.1:0" + port + "/app.zsync"},
       "127.0.0.1=alice:pw",
       srv.URL("/x"),
       true},
      {"another host on the same port",
       {srv.URL("/app.zsync")},
       "localhost=alice:pw",
       "http://localhost:" + port + "/x",
       true},
      {"same port, host without an entry",
       {srv.URL("/app.zsync")},
       "localhost=alice:pw",
       srv.URL("/x"),
       false},
      {"other port", {srv.URL("/app.zsync")}, "127.0.0.1=alice:pw", other.URL("/x"), false},
      {"default port of the origin",
       {"http://127.0.0.1/app.zsync"},
       "127.0.0.1=alice:pw",
       srv.URL("/x"),
       false},
      {"other scheme, same port",
       {"https://127.0.0.1:" + port + "/app.zsync"},
       "127.0.0.1=alice:pw",
       srv.URL("/x"),
       false},
      {"origin without a scheme", {"dir/app.zsync"}, "127.0.0.1=alice:pw", srv.URL("/x"), false},
      {"origin that does not parse",
       {"http://127.0.0.1:" + port + "/a b"},
       "127.0.0.1=alice:pw",
       srv.URL("/x"),
       false},
      {"empty origin lifts the limit",
       {srv.URL("/app.zsync"), ""},
       "127.0.0.1=alice:pw",
       other.URL("/x"),
       true},
  };
  if (srv6.ok()) {
    const std::string port6 = std::to_string(srv6.port());
    cases.push_back({"IPv6, same port",
                     {"http://[::1]:" + port6 + "/app.zsync"},
                     "::1=alice:pw",
                     srv6.URL("/x"),
                     true});
    cases.push_back({"IPv6, other port",
                     {"http://[::1]:" + port + "/app.zsync"},
                     "::1=alice:pw",
                     srv6.URL("/x"),
                     false});
  }
  for (const Case& c : cases) {
    Client client;
    client.UserAgent = "zsync/0.8.0";
    ASSERT_FALSE(client.AuthByHost.Set(c.auth)) << c.name;
    // Order matters: the empty-origin case relies on the later call replacing the earlier one.
    for (const std::string& o : c.origins) client.RestrictAuthTo(o);
    Request req;
    req.url = c.url;
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    res.value->body->Close();
    const int p = std::stoi(c.url.substr(c.url.rfind(':') + 1));
    ScriptServer& s = p == srv.port() ? srv : p == other.port() ? other : srv6;
    auto reqs = s.Requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    EXPECT_EQ(reqs.back().header.Get("Authorization"),
              c.wantCredentials ? "Basic YWxpY2U6cHc=" : "")
        << c.name;
    EXPECT_EQ(reqs.back().header.Get("User-Agent"), "zsync/0.8.0") << c.name;
  }
}

// Credentials go to the host they were given for; a redirect to another
// host drops them even when that host has an entry of its own.
TEST(ClientTest, RedirectToAnotherHostArrivesWithoutCredentials) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  testing::TempDir root;
  testing::WriteFileOrDie(root.Join("f"), "data");
  testing::NginxServer srv({.docRoot = root.path(), .users = {{"alice", "pw"}}});
  ASSERT_TRUE(srv.ok()) << srv.startError();
  Client client;
  client.UserAgent = "zsync/0.8.0";
  ASSERT_FALSE(client.AuthByHost.Set("127.0.0.1=alice:pw"));
  ASSERT_FALSE(client.AuthByHost.Set("localhost=alice:pw"));
  struct Case {
    std::string path;
    int status;
  };
  // nginx serves /auth/ only with alice's password, and paths under /to/http/<host>/ lead to that
  // host. The redirect to localhost ends in 401 because the credentials were dropped, though
  // localhost has an entry.
  for (const Case& c : std::vector<Case>{{"/auth/f", 200},
                                         {"/to/http/127.0.0.1/auth/f", 200},
                                         {"/to/http/localhost/auth/f", 401}}) {
    Request req;
    req.url = srv.URL(c.path);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.path << ": " << res.err.message();
    EXPECT_EQ(res.value->statusCode, c.status) << c.path;
    res.value->body->Close();
  }
  auto log = srv.WaitAccessLog(5);
  // There are five requests: one for the direct fetch and two for each redirect. log[4] is the
  // final request to localhost, which arrived without Authorization.
  ASSERT_EQ(log.size(), 5u);
  for (const auto& e : log) EXPECT_EQ(e.headers.at("user-agent"), "zsync/0.8.0") << e.uri;
  EXPECT_EQ(log[4].host, "localhost");
  EXPECT_EQ(log[4].headers.count("authorization"), 0u);
}

// "-A" credentials reach the host they name directly, over either scheme,
// and follow a redirect only on the same scheme and port: never from HTTPS
// down to plain HTTP, nor to another port of the same host.
TEST(ClientTest, RedirectKeepsCredentialsOnlyOnTheSameSchemeAndPort) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  testing::TempDir root;
  testing::WriteFileOrDie(root.Join("f"), "data");
  testing::NginxServer srv({.docRoot = root.path(), .users = {{"alice", "pw"}}});
  ASSERT_TRUE(srv.ok()) << srv.startError();
  // Pointing SSL_CERT_FILE at nginx's CA lets HTTPS requests to it verify.
  testing::ScopedEnv trust{{"SSL_CERT_FILE", srv.caFile()}};
  ScriptServer otherPort([&](const ScriptedRequest&) {
    return ScriptedReply{.status = 302, .headers = {{"Location", srv.URL("/auth/f")}}};
  });
  Client client;
  client.UserAgent = "zsync/0.8.0";
  ASSERT_FALSE(client.AuthByHost.Set("127.0.0.1=alice:pw"));
  ASSERT_FALSE(client.AuthByHost.Set("localhost=alice:pw"));
  struct Case {
    std::string name;
    std::string url;
    int wantStatus;
    size_t wantLogged;          // requests nginx saw
    bool wantAuthOnLastLogged;  // what nginx saw on the last of them
  };
  // wantLogged counts the requests nginx saw for one fetch: 1 when fetched directly, 2 when nginx
  // redirected to itself. For otherPort, nginx sees only the redirected request, which arrives
  // without credentials and gets 401.
  const std::vector<Case> cases = {
      {"direct, http", srv.URL("/auth/f"), 200, 1, true},
      {"direct, https", srv.HTTPSURL("/auth/f"), 200, 1, true},
      {"https, same port", srv.HTTPSURL("/redirect/1/auth/f"), 200, 2, true},
      {"http, same port", srv.URL("/redirect/1/auth/f"), 200, 2, true},
      {"https to http, same host", srv.HTTPSURL("/to/http/localhost/auth/f"), 401, 2, false},
      {"http to https, same host", srv.URL("/to/https/127.0.0.1/auth/f"), 401, 2, false},
      {"http, another port of the same host", otherPort.URL("/"), 401, 1, false},
  };
  // Next takes the following entries of the log, so each case checks only the requests it caused.
  testing::AccessLogCursor log(srv);
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value->statusCode, c.wantStatus) << c.name;
    res.value->body->Close();
    auto seen = log.Next(c.wantLogged);
    ASSERT_EQ(seen.size(), c.wantLogged) << c.name;
    // With a redirect, the first request went straight to the named host and so carried
    // credentials.
    if (seen.size() > 1) {
      EXPECT_EQ(seen.front().headers.count("authorization"), 1u) << c.name << ": first request";
    }
    EXPECT_EQ(seen.back().headers.count("authorization"), c.wantAuthOnLastLogged ? 1u : 0u)
        << c.name;
  }
  auto first = otherPort.Requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header.Get("Authorization"), "Basic YWxpY2U6cHc=");
}

}  // namespace
}  // namespace deltamend::httpbasic
