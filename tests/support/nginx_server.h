// A real nginx for tests, on free loopback ports, with its own config,
// logs and certificate in a private temporary folder.
//
//   deltamend::testing::NginxServer srv({.docRoot = dir});
//   ASSERT_TRUE(srv.ok()) << srv.startError();
//   srv.URL("/file.bin")        -> "http://127.0.0.1:PORT/file.bin"    (HTTP/1.1)
//   srv.HTTPSURL("/file.bin")   -> "https://localhost:PORT/file.bin"   (HTTP/2 via ALPN)
//   setenv("SSL_CERT_FILE", srv.caFile().c_str(), 1);   // trust its CA
//   srv.WaitAccessLog(n)        -> the first n requests as nginx logged them
//   AccessLogCursor log(srv); ...; log.Next(2) -> the two requests made since
//
// Both servers serve docRoot at "/" and offer these locations:
//   /norange/PATH        PATH from docRoot, Range ignored (always 200)
//   /missing             404
//   /redirect/N/PATH     N redirects (302, absolute), then PATH from docRoot
//   /to/SCHEME/HOST/PATH one 302 to SCHEME://HOST:PORT/PATH, where PORT is this
//                        server's port for that scheme ("http" or "https");
//                        127.0.0.1 and localhost count as different hosts
//   /auth/PATH           PATH from docRoot behind Basic auth (NginxOptions::users)
//   /gz/PATH             PATH from docRoot, gzip-encoded when the client asks
//   /slow/PATH           PATH from docRoot at about 100 KB/s per connection
// Plain files answer If-Modified-Since with 304 (nginx's own handling, exact
// date match). Extra location blocks can be added with extraConfig.
#ifndef DELTAMEND_TESTS_SUPPORT_NGINX_SERVER_H_
#define DELTAMEND_TESTS_SUPPORT_NGINX_SERVER_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace deltamend::testing {

// A CA and a server certificate for 127.0.0.1 and localhost, made once per
// test program with the openssl command and removed at exit.
struct TestCerts {
  std::string caFile;    // PEM of the CA: point SSL_CERT_FILE here to trust it
  std::string certFile;  // server certificate chain
  std::string keyFile;   // server key
};
const TestCerts& GetTestCerts();

struct NginxOptions {
  std::string docRoot{};  // required: served at "/"
  // Users of /auth/: name and password.
  std::vector<std::pair<std::string, std::string>> users{};
  // Inserted into both server blocks; "@ROOT@", "@HTTP_PORT@" and
  // "@HTTPS_PORT@" are replaced.
  std::string extraConfig{};
};

// One line of the access log. Fields that nginx logs as "-" are empty.
struct AccessLogEntry {
  long connection = 0;          // $connection: connection serial number
  long connectionRequests = 0;  // $connection_requests
  int status = 0;
  std::string method;
  std::string uri;       // $request_uri
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  int serverPort = 0;
  std::string host;  // $host
  std::map<std::string, std::string>
      headers;  // lower-case names: range, referer,
                // authorization, user-agent, accept-encoding, if-modified-since, accept
  long bodyBytesSent = 0;
};

class NginxServer {
 public:
  explicit NginxServer(NginxOptions opts);
  ~NginxServer();  // stops nginx and reaps it
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // "http://127.0.0.1:PORT" + path
  std::string URL(const std::string& path) const;
  // "https://localhost:PORT" + path (the certificate names localhost and 127.0.0.1)
  std::string HTTPSURL(const std::string& path) const;
  const std::string& caFile() const { return GetTestCerts().caFile; }
  const std::string& dir() const { return dir_.path(); }

  // The access log as written so far.
  std::vector<AccessLogEntry> AccessLog() const;
  // Waits (up to ten seconds) until at least n lines are logged; nginx logs
  // a request just after its answer has gone out.
  std::vector<AccessLogEntry> WaitAccessLog(size_t n) const;

 private:
  bool startOnce(std::string* err);

  NginxOptions opts_;
  TempDir dir_;
  Subprocess proc_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::string startError_;
};

// Reads a server's access log from where it stood when the cursor was made:
// each Next(n) waits for n lines more and returns every line added since the
// previous call.
class AccessLogCursor {
 public:
  explicit AccessLogCursor(const NginxServer& srv) : srv_(srv), seen_(srv.AccessLog().size()) {}
  std::vector<AccessLogEntry> Next(size_t n) {
    std::vector<AccessLogEntry> all = srv_.WaitAccessLog(seen_ + n);
    std::vector<AccessLogEntry> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

 private:
  const NginxServer& srv_;
  size_t seen_;
};

// A real forward proxy (tinyproxy) on a free loopback port. Its log lists
// the requests it carried.
class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  bool ok() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // The proxy's log so far (it names each request it carried).
  std::string Log() const;

 private:
  TempDir dir_;
  Subprocess proc_;
  int port_ = 0;
  std::string startError_;
};

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_NGINX_SERVER_H_
