#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/support/env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/script_server.h"
#include "tests/support/test_bytes.h"
#include "tests/support/thread_faults.h"

namespace deltamend::httpclient {
namespace {

using testing::NginxServer;
using testing::RandomBytes;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptServer;
using testing::TempDir;

struct Body {
  std::string data;
  Error err;  // the error that ended reading; ErrEOF at a normal end
};

Body ReadAll(ReadCloser& r, size_t chunk = 32 * 1024) {
  Body b;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    ReadResult res = r.Read(buf);
    b.data.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      b.err = res.err;
      return b;
    }
  }
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// One nginx with a document root shared by the tests of this file.
class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    file_ = RandomBytes(300 * 1000, 1);
    testing::WriteFileOrDie(root_->Join("file.bin"), file_);
    testing::WriteFileOrDie(root_->Join("big.bin"), RandomBytes(8 << 20, 2));
    testing::WriteFileOrDie(root_->Join("text.zsync"), std::string(20000, 'z') + "end\n");
    srv_ = new NginxServer({.docRoot = root_->path(), .users = {{"alice", "s3cret:x"}}});
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(srv_->ok()) << srv_->startError(); }

  static TempDir* root_;
  static NginxServer* srv_;
  static std::string file_;
  ScopedEnv noProxy_ = testing::NoProxyEnv();
  ScopedEnv trustCA_{{"SSL_CERT_FILE", srv_->caFile()}, {"SSL_CERT_DIR", std::nullopt}};
  testing::AccessLogCursor log_{*srv_};
};

TempDir* HTTPClientTest::root_;
NginxServer* HTTPClientTest::srv_;
std::string HTTPClientTest::file_;

TEST_F(HTTPClientTest, PlainAndTLSAnswersWithStatusHeadersAndBody) {
  struct Case {
    std::string name;
    std::string url;
    std::string range;
    int code;
    std::string status;
    std::string body;
    std::string protocol;
  };
  const std::vector<Case> cases = {
      {"http whole", srv_->URL("/file.bin"), "", 200, "200 OK", file_, "HTTP/1.1"},
      {"https whole", srv_->HTTPSURL("/file.bin"), "", 200, "200 OK", file_, "HTTP/2.0"},
      {"http range", srv_->URL("/file.bin"), "bytes=100-4195", 206, "206 Partial Content",
       file_.substr(100, 4096), "HTTP/1.1"},
      {"https range", srv_->HTTPSURL("/file.bin"), "bytes=299990-299999", 206,
       "206 Partial Content", file_.substr(299990), "HTTP/2.0"},
      {"range ignored", srv_->URL("/norange/file.bin"), "bytes=0-9", 200, "200 OK", file_,
       "HTTP/1.1"},
      {"missing http", srv_->URL("/missing"), "", 404, "404 Not Found", "", "HTTP/1.1"},
      {"missing https", srv_->HTTPSURL("/missing"), "", 404, "404 Not Found", "", "HTTP/2.0"},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    if (!c.range.empty()) req.header.Set("Range", c.range);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value->statusCode, c.code) << c.name;
    EXPECT_EQ(res.value->status, c.status) << c.name;
    Body b = ReadAll(*res.value->body);
    EXPECT_TRUE(b.err.Is(ErrEOF)) << c.name << ": " << b.err.message();
    if (c.code != 404) {
      EXPECT_EQ(b.data, c.body) << c.name;
      EXPECT_EQ(res.value->header.Get("content-length"), std::to_string(c.body.size())) << c.name;
    }
    EXPECT_EQ(res.value->body->Close(), Error()) << c.name;
    auto log = log_.Next(1);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].protocol, c.protocol) << c.name;
    EXPECT_EQ(log[0].headers.count("accept"), 0u) << c.name << ": no Accept of our own";
    EXPECT_EQ(log[0].headers.count("accept-encoding") != 0, c.range.empty())
        << c.name << ": gzip asked for exactly when there is no Range";
  }
}

TEST_F(HTTPClientTest, CertificateVerification) {
  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool insecure;
    bool ok;
  };
  // Some other CA that signed nothing of the server's.
  TempDir other;
  ASSERT_EQ(testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                 other.Join("key.pem"), "-out", other.Join("ca.pem"), "-days", "30",
                                 "-subj", "/CN=another CA"}),
            0);
  // A folder of hashed certificates, as SSL_CERT_DIR names.
  TempDir caDir;
  testing::WriteFileOrDie(caDir.Join("test-ca.pem"), testing::ReadFileOrDie(srv_->caFile()));
  ASSERT_EQ(testing::RunCommand({"openssl", "rehash", caDir.path()}), 0);
  const std::vector<Case> cases = {
      {"trusted through SSL_CERT_FILE", srv_->caFile(), std::nullopt, false, true},
      {"trusted through SSL_CERT_DIR", std::nullopt, caDir.path(), false, true},
      {"untrusted: system roots only", std::nullopt, std::nullopt, false, false},
      {"untrusted: another CA's file", other.Join("ca.pem"), std::nullopt, false, false},
      {"untrusted but verification off", std::nullopt, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"SSL_CERT_FILE", c.certFile}, {"SSL_CERT_DIR", c.certDir}});
    Client client(Options{.insecureSkipVerify = c.insecure});
    Request req = Get(srv_->HTTPSURL("/file.bin"));
    auto res = client.Do(req);
    if (c.ok) {
      ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
      EXPECT_EQ(ReadAll(*res.value->body).data, file_) << c.name;
      res.value->body->Close();
    } else {
      ASSERT_TRUE(res.err) << c.name;
      EXPECT_EQ(res.value, nullptr) << c.name;
      EXPECT_EQ(res.err.message().rfind("Get \"" + srv_->HTTPSURL("/file.bin") + "\": ", 0), 0u)
          << c.name << ": " << res.err.message();
      EXPECT_NE(res.err.message().find("certificate"), std::string::npos)
          << c.name << ": " << res.err.message();
    }
  }
}

TEST_F(HTTPClientTest, RedirectChainsStopAtTheTenthRedirect) {
  struct Case {
    std::string name;
    std::string url;
    int redirects;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one redirect", srv_->URL("/redirect/1/file.bin"), 1, true},
      {"nine redirects over http", srv_->URL("/redirect/9/file.bin"), 9, true},
      {"nine redirects over https", srv_->HTTPSURL("/redirect/9/file.bin"), 9, true},
      {"ten redirects", srv_->URL("/redirect/10/file.bin"), 10, false},
      {"twelve redirects", srv_->HTTPSURL("/redirect/12/file.bin"), 12, false},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    req.header.Set("Range", "bytes=10-19");
    auto res = client.Do(req);
    if (c.ok) {
      ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
      EXPECT_EQ(res.value->statusCode, 206) << c.name;
      EXPECT_EQ(ReadAll(*res.value->body).data, file_.substr(10, 10)) << c.name;
      res.value->body->Close();
      auto log = log_.Next(c.redirects + 1);
      ASSERT_EQ(log.size(), static_cast<size_t>(c.redirects + 1)) << c.name;
      for (const auto& e : log) {
        EXPECT_EQ(e.headers.at("range"), "bytes=10-19") << c.name << ": " << e.uri;
      }
      // Every request after the first names the one before it.
      std::string base = c.url.substr(0, c.url.find("/redirect/"));
      for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].headers["referer"], base + log[i - 1].uri) << c.name;
      }
      std::set<long> conns;
      for (const auto& e : log) conns.insert(e.connection);
      EXPECT_EQ(conns.size(), 1u) << c.name << ": a redirect's connection serves the next hop";
    } else {
      ASSERT_TRUE(res.err) << c.name;
      EXPECT_TRUE(res.err.Is(ErrTooManyRedirects)) << c.name;
      std::string last = c.url.substr(0, c.url.find("/redirect/")) + "/redirect/" +
                         std::to_string(c.redirects - 9) + "/file.bin";
      EXPECT_EQ(res.err.message(), "Get \"" + last + "\": stopped after 10 redirects") << c.name;
      auto log = log_.Next(10);
      EXPECT_EQ(log.size(), 10u) << c.name << ": ten requests, no eleventh";
    }
  }
}

TEST_F(HTTPClientTest, RedirectCarriesHeadersAndDropsCredentialsForOtherHosts) {
  struct Case {
    std::string name;
    std::string url;
    std::string referer;  // the request's own, or empty
    bool keepsAuth;
    std::string wantReferer;  // on the redirected request
  };
  const std::vector<Case> cases = {
      {"same host", srv_->URL("/to/http/127.0.0.1/auth/file.bin"), "", true,
       srv_->URL("/to/http/127.0.0.1/auth/file.bin")},
      {"other host", srv_->URL("/to/http/localhost/auth/file.bin"), "", false,
       srv_->URL("/to/http/localhost/auth/file.bin")},
      {"own referer kept", srv_->URL("/to/http/localhost/auth/file.bin"), "http://example/x", false,
       "http://example/x"},
      {"https to http: no referer, no credentials",
       srv_->HTTPSURL("/to/http/localhost/auth/file.bin"), "", false, ""},
      {"https, same port: credentials kept", srv_->HTTPSURL("/redirect/1/auth/file.bin"), "", true,
       srv_->HTTPSURL("/redirect/1/auth/file.bin")},
      {"http to https", srv_->URL("/to/https/localhost/auth/file.bin"), "", false,
       srv_->URL("/to/https/localhost/auth/file.bin")},
      {"user information left out",
       "http://u:pw@127.0.0.1:" + std::to_string(srv_->httpPort()) +
           "/to/http/127.0.0.1/auth/file.bin#frag",
       "", true, srv_->URL("/to/http/127.0.0.1/auth/file.bin")},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    req.header.Set("Authorization", "Basic YWxpY2U6czNjcmV0Ong=");  // alice:s3cret:x
    if (!c.referer.empty()) req.header.Set("Referer", c.referer);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value->statusCode, c.keepsAuth ? 200 : 401) << c.name;
    res.value->body->Close();
    auto log = log_.Next(2);
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log[1].headers.count("authorization"), c.keepsAuth ? 1u : 0u) << c.name;
    EXPECT_EQ(log[1].headers["referer"], c.wantReferer) << c.name;
  }
}

TEST(RedirectHostTest, DomainOrSubdomain) {
  struct Case {
    std::string host, parent;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"dl.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "dl.example.com", false},
      {"localhost", "127.0.0.1", false},
      {"1.127.0.0.1", "127.0.0.1", false},
      {"::1", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDomainOrSubdomain(c.host, c.parent), c.want) << c.host << " vs " << c.parent;
  }
}

TEST(RedirectHostTest, AuthorizationOnlyToTheSameSchemeAndPort) {
  struct Case {
    std::string first, next;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://h/a", "https://h/b", true},
      {"https://h/a", "https://h:443/b", true},
      {"https://h:0443/a", "HTTPS://H/b", true},
      {"http://h:80/a", "http://h/b", true},
      {"http://h:8080/a", "http://dl.h:8080/b", true},
      {"https://h/a", "http://h/b", false},
      {"https://h:8443/a", "http://h:8443/b", false},
      {"http://h/a", "https://h/b", false},
      {"https://h/a", "https://h:8443/b", false},
      {"http://h:8080/a", "http://h/b", false},
      {"http://h:8080/a", "http://h:8081/b", false},
      {"http://h/a", "http://h:443/b", false},
      {"http://h/a", "http://other/b", false},
      {"http://dl.h/a", "http://h/b", false},
  };
  for (const Case& c : cases) {
    auto first = uri::URI::Parse(c.first);
    auto next = uri::URI::Parse(c.next);
    ASSERT_FALSE(first.err || next.err) << c.first << " " << c.next;
    EXPECT_EQ(RedirectKeepsAuthorization(first.value, next.value), c.want)
        << c.first << " -> " << c.next;
  }
}

TEST(RedirectHostTest, SameSchemeAndPort) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://h:8080/a", "http://other:8080/b", true},  // hosts are not compared
      {"http://h/a", "http://h:80/b", true},
      {"https://h:443/a", "https://h/b", true},
      {"HTTP://h:080/a", "http://h:80/b", true},
      {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
      {"http://[::1]/a", "http://127.0.0.1:80/b", true},
      {"http://h:8080/a", "http://h:8081/b", false},
      {"http://h/a", "http://h:8080/b", false},
      {"https://h/a", "http://h/b", false},
      {"https://h:8443/a", "http://h:8443/b", false},
      {"http://h/a", "http://h:443/b", false},
      {"http://[::1]:8080/a", "http://[::1]:8081/b", false},
      {"//h:80/a", "http://h:80/b", false},  // no scheme: matches nothing
      {"app.zsync", "http://h/b", false},
  };
  for (const Case& c : cases) {
    auto a = uri::URI::Parse(c.a);
    auto b = uri::URI::Parse(c.b);
    ASSERT_FALSE(a.err || b.err) << c.a << " " << c.b;
    EXPECT_EQ(SameSchemeAndPort(a.value, b.value), c.want) << c.a << " vs " << c.b;
  }
}

// A redirect to another port of the same host, same scheme, arrives without
// the credentials of the first request (another server may listen there).
TEST_F(HTTPClientTest, RedirectToAnotherPortDropsCredentials) {
  ScriptServer redirector([&](const ScriptedRequest&) {
    ScriptedReply a;
    a.status = 302;
    a.headers = {{"Location", srv_->URL("/auth/file.bin")}};
    return a;
  });
  Client client;
  Request req = Get(redirector.URL("/other"));
  req.header.Set("Authorization", "Basic YWxpY2U6czNjcmV0Ong=");  // alice:s3cret:x
  auto res = client.Do(req);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value->statusCode, 401);
  res.value->body->Close();
  auto log = log_.Next(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].uri, "/auth/file.bin");
  EXPECT_EQ(log[0].headers.count("authorization"), 0u);
  auto seen = redirector.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Basic YWxpY2U6czNjcmV0Ong=");
}

TEST_F(HTTPClientTest, TransparentGzipOnlyWithoutRangeAndOwnEncoding) {
  const std::string plain = testing::ReadFileOrDie(root_->Join("text.zsync"));
  struct Case {
    std::string name;
    std::string url;
    std::string range;
    std::string acceptEncoding;
    std::string wantLoggedEncoding;
    bool wantRawGzip;
  };
  const std::vector<Case> cases = {
      {"decoded over http", srv_->URL("/gz/text.zsync"), "", "", "gzip", false},
      {"decoded over https", srv_->HTTPSURL("/gz/text.zsync"), "", "", "gzip", false},
      {"own Accept-Encoding: left encoded", srv_->URL("/gz/text.zsync"), "", "gzip", "gzip", true},
      {"ranged: nothing asked", srv_->URL("/gz/text.zsync"), "bytes=0-99", "", "", false},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    if (!c.range.empty()) req.header.Set("Range", c.range);
    if (!c.acceptEncoding.empty()) req.header.Set("Accept-Encoding", c.acceptEncoding);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    Body b = ReadAll(*res.value->body);
    res.value->body->Close();
    EXPECT_TRUE(b.err.Is(ErrEOF)) << c.name << ": " << b.err.message();
    if (c.wantRawGzip) {
      ASSERT_GE(b.data.size(), 2u) << c.name;
      EXPECT_EQ(b.data.substr(0, 2), "\x1f\x8b") << c.name;
      EXPECT_EQ(res.value->header.Get("Content-Encoding"), "gzip") << c.name;
    } else if (c.range.empty()) {
      EXPECT_EQ(b.data, plain) << c.name;
      EXPECT_FALSE(res.value->header.Has("Content-Encoding")) << c.name;
      EXPECT_FALSE(res.value->header.Has("Content-Length")) << c.name;
    } else {
      EXPECT_EQ(b.data, plain.substr(0, 100)) << c.name;
    }
    auto log = log_.Next(1);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].headers["accept-encoding"], c.wantLoggedEncoding) << c.name;
    if (!c.wantRawGzip && c.range.empty()) {
      EXPECT_LT(log[0].bodyBytesSent, static_cast<long>(plain.size()))
          << c.name << ": sent gzipped";
    }
  }
}

TEST_F(HTTPClientTest, IfModifiedSinceIsAnsweredNotModified) {
  Client client;
  Request first = Get(srv_->URL("/file.bin"));
  auto res = client.Do(first);
  ASSERT_FALSE(res.err) << res.err.message();
  std::string lastModified = res.value->header.Get("Last-Modified");
  res.value->body->Close();
  ASSERT_FALSE(lastModified.empty());
  for (const std::string& url : {srv_->URL("/file.bin"), srv_->HTTPSURL("/file.bin")}) {
    Request req = Get(url);
    req.header.Set("If-Modified-Since", lastModified);
    auto again = client.Do(req);
    ASSERT_FALSE(again.err) << url << ": " << again.err.message();
    EXPECT_EQ(again.value->status, "304 Not Modified") << url;
    EXPECT_EQ(ReadAll(*again.value->body).data, "") << url;
    again.value->body->Close();
  }
}

TEST_F(HTTPClientTest, ConnectionsAreKeptAndReused) {
  Client client;
  for (const std::string& url : {srv_->URL("/file.bin"), srv_->HTTPSURL("/file.bin")}) {
    for (int i = 0; i < 20; ++i) {
      Request req = Get(url);
      req.header.Set("Range", Sprintf("bytes=%d-%d", i * 1000, i * 1000 + 999));
      auto res = client.Do(req);
      ASSERT_FALSE(res.err) << res.err.message();
      EXPECT_EQ(ReadAll(*res.value->body).data, file_.substr(i * 1000, 1000));
      res.value->body->Close();
    }
    auto log = log_.Next(20);
    ASSERT_EQ(log.size(), 20u) << url;
    std::set<long> conns;
    std::string seen;
    for (const auto& e : log) {
      conns.insert(e.connection);
      seen += Sprintf(" %ld/%ld", e.connection, e.connectionRequests);
    }
    EXPECT_EQ(conns.size(), 1u) << url << ": connection/request:" << seen;
    EXPECT_EQ(log.back().connectionRequests, 20) << url << ": connection/request:" << seen;
  }
}

TEST_F(HTTPClientTest, ConcurrentRequestsAndSmallReadsKeepTheBytesInOrder) {
  const std::string big = testing::ReadFileOrDie(root_->Join("big.bin"));
  Client client;
  for (const std::string& url : {srv_->URL("/big.bin"), srv_->HTTPSURL("/big.bin")}) {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(3);
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          int64_t start = (t * 4 + i) * 500000;
          Request req = Get(url);
          if (i % 2 == 1) req.header.Set("Range", Sprintf("bytes=%ld-", static_cast<long>(start)));
          auto res = client.Do(req);
          if (res.err) {
            failures[t] = res.err.message();
            return;
          }
          // Small reads make the transfer pause and resume many times.
          Body b = ReadAll(*res.value->body, 1000 + t * 777);
          res.value->body->Close();
          std::string want = i % 2 == 1 ? big.substr(start) : big;
          if (!b.err.Is(ErrEOF) || b.data != want) {
            failures[t] = "wrong body from " + url + ": " + b.err.message();
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
  }
}

TEST_F(HTTPClientTest, Cancellation) {
  Client client;
  // A request made with a cancelled signal fails at once and sends nothing.
  Request req = Get(srv_->URL("/file.bin"));
  req.cancel = std::make_shared<CancelSignal>();
  req.cancel->Cancel();
  auto res = client.Do(req);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Is(ErrCanceled));
  EXPECT_EQ(res.err.message(), "Get \"" + srv_->URL("/file.bin") + "\": request canceled");

  // A running one stops delivering soon after the signal.
  for (const std::string& url : {srv_->URL("/slow/big.bin"), srv_->HTTPSURL("/slow/big.bin")}) {
    Request slow = Get(url);
    slow.cancel = std::make_shared<CancelSignal>();
    auto running = client.Do(slow);
    ASSERT_FALSE(running.err) << running.err.message();
    uint8_t buf[1000];
    ReadResult r = running.value->body->Read(buf);
    EXPECT_FALSE(r.err);
    slow.cancel->Cancel();
    auto t0 = std::chrono::steady_clock::now();
    Error err;
    for (int i = 0; i < 100000 && !err; ++i) err = running.value->body->Read(buf).err;
    EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
    running.value->body->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << url;
  }
  // Nothing of the first request reached the server.
  // The abandoned transfers' connections were closed, so nginx logs them now.
  auto log = log_.Next(2);
  EXPECT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_NE(e.uri, "/file.bin");
}

// The descriptors of this process that are TCP connections to port.
std::vector<int> connectionsTo(int port) {
  std::vector<int> fds;
  for (const int fd : testing::OpenDescriptors()) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peerPort = -1;
    if (peer.ss_family == AF_INET) {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peerPort == port) fds.push_back(fd);
  }
  return fds;
}

// A connection is closed on exec, like every other descriptor the library
// opens: a host that starts a program while a request is in flight hands
// it no connection to the server.
TEST_F(HTTPClientTest, ConnectionsAreClosedOnExec) {
  struct Case {
    std::string url;
    int port;
  };
  const Case cases[] = {
      {srv_->URL("/slow/big.bin"), srv_->httpPort()},
      {srv_->HTTPSURL("/slow/big.bin"), srv_->httpsPort()},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.url << ": " << res.err.message();
    // The body is still on its way: the connection is open.
    const std::vector<int> fds = connectionsTo(c.port);
    EXPECT_FALSE(fds.empty()) << c.url;
    for (int fd : fds) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.url << ": descriptor " << fd;
    }
    res.value->body->Close();
  }
}

TEST(HTTPClientErrorsTest, RequestsThatCannotBeSent) {
  ScopedEnv env = testing::NoProxyEnv();
  testing::ClosedPort refusing;
  const int closedPort = refusing.port();
  struct Case {
    std::string name;
    std::string url;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"unsupported scheme", "ftp://127.0.0.1/x",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no scheme", "/just/a/path", "Get \"/just/a/path\": unsupported protocol scheme \"\""},
      {"does not parse", "http://a b/", "Get \"http://a b/\": parse \"http://a b/\": "},
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       "Get \"http://127.0.0.1:" + std::to_string(closedPort) + "/x\": "},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = Get(c.url);
    auto res = client.Do(req);
    ASSERT_TRUE(res.err) << c.name;
    EXPECT_EQ(res.value, nullptr) << c.name;
    EXPECT_EQ(res.err.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name;
  }
}

TEST(HTTPClientScriptedTest, OddAnswers) {
  ScopedEnv env = testing::NoProxyEnv();
  ScriptServer srv([](const ScriptedRequest& r) {
    ScriptedReply a;
    if (r.target == "/broken") {
      a.body = "0123456789";
      a.contentLength = 1000;
      a.close = true;
    } else if (r.target == "/dir/sub/rel") {
      a.status = 302;
      a.headers = {{"Location", "../other?q=1"}};
    } else if (r.target == "/dir/other?q=1") {
      a.body = "resolved";
    } else if (r.target == "/noreason") {
      a.status = 206;
      a.reason = " ";
    } else if (r.target == "/custom") {
      a.status = 299;
      a.reason = "Fine Indeed";
    } else if (r.target == "/bad-location") {
      a.status = 301;
      a.headers = {{"Location", "http://a b/"}};
    } else {
      a.status = 404;
    }
    return a;
  });
  Client client;
  {
    Request req = Get(srv.URL("/broken"));
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << res.err.message();
    Body b = ReadAll(*res.value->body);
    EXPECT_EQ(b.data, "0123456789");
    EXPECT_TRUE(b.err.Is(ErrUnexpectedEOF)) << b.err.message();
    res.value->body->Close();
  }
  {
    Request req = Get(srv.URL("/dir/sub/rel"));
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(ReadAll(*res.value->body).data, "resolved");
    res.value->body->Close();
  }
  struct StatusCase {
    std::string path, status;
  };
  for (const StatusCase& c : std::vector<StatusCase>{{"/noreason", "206 Partial Content"},
                                                     {"/custom", "299 Fine Indeed"}}) {
    Request req = Get(srv.URL(c.path));
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.value->status, c.status);
    res.value->body->Close();
  }
  {
    Request req = Get(srv.URL("/bad-location"));
    auto res = client.Do(req);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.message().rfind("Get \"" + srv.URL("/bad-location") +
                                          "\": failed to parse Location header \"http://a b/\": ",
                                      0),
              0u)
        << res.err.message();
  }
}

// An allocation that fails in a function that libcurl calls (a shortage)
// does not unwind through libcurl: the transfer is aborted, and the
// request, or the read of its body, fails with the shortage itself rather
// than with libcurl's word for an aborted transfer.
TEST(HTTPClientScriptedTest, AllocationThatFailsInACallback) {
#ifdef DELTAMEND_ASAN
  GTEST_SKIP() << "the sanitizer's own allocator comes before the fault library's";
#endif
  ScopedEnv env = testing::NoProxyEnv();
  // Sizes that only these answers allocate: a header value of 2999 bytes
  // takes 3000, a body held for its reader as many bytes as it has.
  const std::string field(2999, 'h');
  const std::string body(4321, 'b');
  ScriptServer srv([&](const ScriptedRequest& r) {
    ScriptedReply a;
    if (r.target == "/field") a.headers = {{"X-Field", field}};
    if (r.target == "/body") a.body = body;
    return a;
  });
  struct Case {
    std::string name, path;
    size_t failing;
    std::string requestErr;  // empty: the request succeeds
    std::string bodyErr;     // the error that ends reading the body
  };
  const std::vector<Case> cases = {
      {"header callback", "/field", 3000, "Get \"" + srv.URL("/field") + "\": out of memory", ""},
      {"write callback", "/body", 4321, "", "out of memory"},
  };
  for (const Case& c : cases) {
    Client client;
    Request req = Get(srv.URL(c.path));
    ThreadFaultsFailAllocation(c.failing);
    auto res = client.Do(req);
    ThreadFaultsFailAllocation(0);
    if (!c.requestErr.empty()) {
      EXPECT_EQ(res.err.message(), c.requestErr) << c.name;
      EXPECT_TRUE(res.err.Is(ErrOutOfMemory)) << c.name;
      continue;
    }
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    Body b = ReadAll(*res.value->body);
    EXPECT_EQ(b.err.message(), c.bodyErr) << c.name;
    res.value->body->Close();
  }
}

// Time-outs short enough for tests.
Options ShortTimeouts() {
  Options o;
  o.connectTimeoutMillis = 500;
  o.stallTimeoutSeconds = 1;
  return o;
}

// A server that never answers, one that drips or stops inside the body, and
// connections that never come up: each request ends with its time-out
// instead of hanging, before or while the body is read.
TEST(HTTPClientTimeoutTest, DeadAndStalledServersEndTheRequest) {
  ScopedEnv env = testing::NoProxyEnv();
  ScriptServer srv([](const ScriptedRequest& r) {
    ScriptedReply a;
    if (r.target == "/silent") {
      a.noAnswer = true;
    } else if (r.target == "/drip") {
      a.body = std::string(1000, 'd');
      a.dripMillis = 1000;
    } else if (r.target == "/stops") {
      a.body = "first part";
      a.contentLength = 1000;
      a.stall = true;
    }
    return a;
  });
  testing::FullBacklogPort full;
  const std::string port = std::to_string(srv.port());
  const std::string stall = "stall time-out: less than 100 bytes/s received for 1 s";
  const std::string connect = "connect time-out: no connection within 500 ms";
  struct Case {
    std::string name;
    std::string url;
    std::string wantDoErr;    // empty: the header arrives
    std::string wantBodyErr;  // the error that ends reading the body
  };
  const std::vector<Case> cases = {
      {"accepts, never answers", srv.URL("/silent"), "Get \"" + srv.URL("/silent") + "\": " + stall,
       ""},
      {"password masked", "http://u:pw@127.0.0.1:" + port + "/silent",
       "Get \"http://u:***@127.0.0.1:" + port + "/silent\": " + stall, ""},
      {"header, then a byte a second", srv.URL("/drip"), "", stall},
      {"part of the body, then nothing", srv.URL("/stops"), "", stall},
      {"TLS handshake never answered", "https://127.0.0.1:" + port + "/silent",
       "Get \"https://127.0.0.1:" + port + "/silent\": " + connect, ""},
      {"connection never accepted", full.URL("/x"), "Get \"" + full.URL("/x") + "\": " + connect,
       ""},
  };
  Client client(ShortTimeouts());
  for (const Case& c : cases) {
    Request req = Get(c.url);
    auto res = client.Do(req);
    EXPECT_EQ(res.err.message(), c.wantDoErr) << c.name;
    if (res.err) continue;
    Body b = ReadAll(*res.value->body);
    EXPECT_EQ(b.err.message(), c.wantBodyErr) << c.name;
    res.value->body->Close();
  }
}

// A reader that falls behind (a slow disk) pauses the transfer; however long
// it stays away, that never counts as a stall of the server.
TEST_F(HTTPClientTest, SlowReaderIsNoStall) {
  const std::string want = RandomBytes(8 << 20, 2);
  Client client(ShortTimeouts());
  for (const std::string& url : {srv_->URL("/big.bin"), srv_->HTTPSURL("/big.bin")}) {
    Request req = Get(url);
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << url << ": " << res.err.message();
    ASSERT_EQ(res.value->statusCode, 200) << url;
    // Away for more than twice the stall time-out: before the first read,
    // and once the transfer is surely paused with its buffer full.
    const std::vector<size_t> awayAt = {0, 3 << 20};
    size_t next = 0;
    std::string got;
    std::vector<uint8_t> buf(64 * 1024);
    Error err;
    while (!err) {
      if (next < awayAt.size() && got.size() >= awayAt[next]) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ++next;
      }
      ReadResult r = res.value->body->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      err = r.err;
    }
    EXPECT_TRUE(err.Is(ErrEOF)) << url << ": " << err.message();
    EXPECT_TRUE(got == want) << url << ": " << got.size() << " bytes";
    res.value->body->Close();
  }
}

TEST(ProxyConfigTest, ChoosesProxyByScheme) {
  struct Case {
    std::string name;
    std::string http, https, noProxy;
    std::string scheme, host, port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http proxy", "proxy:3128", "", "", "http", "example.com", "", "http://proxy:3128"},
      {"https uses its own", "http://p1:1", "http://p2:2", "", "https", "example.com", "",
       "http://p2:2"},
      {"https without its own: direct", "http://p1:1", "", "", "https", "example.com", "", ""},
      {"localhost never", "http://p1:1", "", "", "http", "localhost", "", ""},
      {"LOCALHOST never", "http://p1:1", "", "", "http", "LocalHost", "", ""},
      {"127.0.0.5 never", "http://p1:1", "", "", "http", "127.0.0.5", "8080", ""},
      {"::1 never", "http://p1:1", "", "", "http", "::1", "", ""},
      {"127.1 is a name", "http://p1:1", "", "", "http", "127.1", "", "http://p1:1"},
      {"no_proxy domain", "http://p1:1", "", "example.com", "http", "dl.example.com", "", ""},
      {"no_proxy domain itself", "http://p1:1", "", "example.com", "http", "example.com", "", ""},
      {"no_proxy dot: subdomains only", "http://p1:1", "", ".example.com", "http", "example.com",
       "", "http://p1:1"},
      {"no_proxy not a suffix match", "http://p1:1", "", "example.com", "http", "badexample.com",
       "", "http://p1:1"},
      {"no_proxy port", "http://p1:1", "", "example.com:8080", "http", "example.com", "8080", ""},
      {"no_proxy other port", "http://p1:1", "", "example.com:8080", "http", "example.com", "",
       "http://p1:1"},
      {"no_proxy star", "http://p1:1", "", "*", "http", "example.com", "", ""},
      {"no_proxy cidr", "http://p1:1", "", "10.0.0.0/8, x", "http", "10.1.2.3", "", ""},
      {"no_proxy cidr outside", "http://p1:1", "", "10.0.0.0/8", "http", "11.1.2.3", "",
       "http://p1:1"},
      {"no_proxy ip", "http://p1:1", "", "192.0.2.1", "http", "192.0.2.1", "", ""},
  };
  for (const Case& c : cases) {
    ProxyConfig p{c.http, c.https, c.noProxy};
    EXPECT_EQ(p.ProxyFor(c.scheme, c.host, c.port), c.want) << c.name;
  }
}

TEST(ProxyConfigTest, ReadsUpperThenLowerCase) {
  ScopedEnv env({{"HTTP_PROXY", "http://upper:1"},
                 {"http_proxy", "http://lower:1"},
                 {"HTTPS_PROXY", std::nullopt},
                 {"https_proxy", "http://lower:2"},
                 {"NO_PROXY", ""},
                 {"no_proxy", "example.com"}});
  ProxyConfig p = ProxyConfig::FromEnvironment();
  EXPECT_EQ(p.httpProxy, "http://upper:1");
  EXPECT_EQ(p.httpsProxy, "http://lower:2");
  EXPECT_EQ(p.noProxy, "example.com");
}

TEST(ProxyConfigTest, MasksPasswordsOfTheSettings) {
  struct Case {
    std::string name;
    std::string http, https;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"unencoded '/', as written", "http://al:s3cr/et@p:1", "", "in 'http://al:s3cr/et@p:1'",
       "in 'http://al:***@p:1'"},
      {"unencoded '@'", "http://al:a@b@p:1", "", "in 'http://al:a@b@p:1'",
       "in 'http://al:***@p:1'"},
      {"no scheme: as handed to libcurl", "al:s3cr/et@p:1", "", "in 'http://al:s3cr/et@p:1'",
       "in 'http://al:***@p:1'"},
      {"no scheme: as written", "al:s3cr/et@p:1", "", "in 'al:s3cr/et@p:1'", "in 'al:***@p:1'"},
      {"other scheme", "", "socks9://al:Secret@p:1", "for 'socks9://al:Secret@p:1'",
       "for 'socks9://al:***@p:1'"},
      {"the password alone", "http://al:Secret@p:1", "", "user al, Secret.", "user al, ***."},
      {"both settings", "http://a:One@p:1", "http://b:Two@q:2", "One Two http://b:Two@q:2",
       "*** *** http://b:***@q:2"},
      {"no password", "http://al@p:1", "", "in 'http://al@p:1'", "in 'http://al@p:1'"},
      {"empty password", "http://al:@p:1", "", "in 'http://al:@p:1'", "in 'http://al:***@p:1'"},
      {"no user information", "http://p:1", "", "Could not resolve proxy: p",
       "Could not resolve proxy: p"},
  };
  for (const Case& c : cases) {
    const ProxyConfig p{c.http, c.https, ""};
    EXPECT_EQ(p.MaskPasswords(c.text), c.want) << c.name;
  }
}

TEST_F(HTTPClientTest, ForwardProxyFromTheEnvironment) {
  testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.startError();
  // "127.1" names the loopback address without being written as one, so
  // the proxy is used for it while 127.0.0.1 and localhost go direct.
  const std::string viaProxy = "http://127.1:" + std::to_string(srv_->httpPort()) + "/file.bin";
  struct Case {
    std::string name;
    std::string var;  // the variable that names the proxy
    std::string noProxy;
    std::string url;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY", "HTTP_PROXY", "", viaProxy, true},
      {"lower-case http_proxy", "http_proxy", "", viaProxy, true},
      {"loopback bypasses", "HTTP_PROXY", "", srv_->URL("/file.bin"), false},
      {"localhost bypasses", "HTTP_PROXY", "",
       "http://localhost:" + std::to_string(srv_->httpPort()) + "/file.bin", false},
      {"NO_PROXY bypasses", "HTTP_PROXY", "127.1", viaProxy, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{c.var, proxy.URL()}, {"NO_PROXY", c.noProxy}});
    Client client;
    size_t before = proxy.Log().size();
    Request req = Get(c.url);
    req.header.Set("Range", "bytes=5-9");
    auto res = client.Do(req);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value->statusCode, 206) << c.name;
    EXPECT_EQ(ReadAll(*res.value->body).data, file_.substr(5, 5)) << c.name;
    res.value->body->Close();
    std::string added = proxy.Log().substr(before);
    EXPECT_EQ(added.find("file.bin") != std::string::npos, c.proxied) << c.name << "\n" << added;
    auto log = log_.Next(1);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].headers["range"], "bytes=5-9") << c.name;
  }
  // HTTPS goes through the proxy's tunnel (the certificate does not name
  // 127.1, hence no verification here).
  ScopedEnv env({{"HTTPS_PROXY", proxy.URL()}});
  Client client(Options{.insecureSkipVerify = true});
  size_t before = proxy.Log().size();
  Request req = Get("https://127.1:" + std::to_string(srv_->httpsPort()) + "/file.bin");
  auto res = client.Do(req);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(ReadAll(*res.value->body).data, file_);
  res.value->body->Close();
  EXPECT_NE(proxy.Log().substr(before).find("CONNECT"), std::string::npos) << proxy.Log();
}

}  // namespace
}  // namespace deltamend::httpclient
