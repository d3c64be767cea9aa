/*
 * Runs nginx and tinyproxy as child processes for network tests, each in its own temporary folder
 * with a generated configuration. GetTestCerts makes a CA and a localhost certificate once per
 * process with openssl. Config fills a template with those paths, the document root, the folder
 * and two picked ports, and serves the same locations over plain HTTP and over TLS with HTTP/2.
 * NginxServer retries start-up with new ports and checks that it reached its own instance, and
 * AccessLog parses the tab-separated log format that the configuration sets. Set-up failures abort
 * the process; a server that will not start leaves startError_ set.
 */
#include "tests/support/nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace deltamend::testing {
namespace {

// Stops the whole process, so it works where no test assertion can report, such as inside a static
// initialiser.
void Die(const std::string& what) {
  std::fprintf(stderr, "test fixture: %s\n", what.c_str());
  std::abort();
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // pos moves past the inserted text, so a replacement that contains the pattern is not scanned
  // again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

std::string ReadIfExists(const std::string& path) {
  // A missing file leaves the stream failed and yields an empty string.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked at least once, then every 10 ms until it holds or the limit passes.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Config fills the @NAME@ placeholders, and both servers get this same block. /norange/ serves
// without ranges, /auth/ asks for basic auth, /gz/ compresses, /slow/ limits the rate, and /to/
// redirects to another host name on this instance's ports. /.deltamend-ready answers with the
// instance's folder for the start-up check.
const char kServerBlock[] = R"(
    ssl_certificate @CERT@;
    ssl_certificate_key @KEY@;
    ssl_protocols TLSv1.2 TLSv1.3;
    root @ROOT@;
    location ^~ /norange/ { alias @ROOT@/; max_ranges 0; }
    location = /missing { return 404; }
    location ^~ /auth/ {
      alias @ROOT@/;
      auth_basic "deltamend test";
      auth_basic_user_file @DIR@/htpasswd;
    }
    location ^~ /gz/ { alias @ROOT@/; gzip on; gzip_min_length 1; gzip_types *; }
    location ^~ /slow/ { alias @ROOT@/; limit_rate 100k; }
    location ~ ^/to/http/([^/]+)/(.*)$ { return 302 http://$1:@HTTP_PORT@/$2; }
    location ~ ^/to/https/([^/]+)/(.*)$ { return 302 https://$1:@HTTPS_PORT@/$2; }
    location ~ ^/redirect/0/(.*)$ { rewrite ^/redirect/0/(.*)$ /$1 last; }
    location = /.deltamend-ready { access_log off; return 200 "@DIR@"; }
@REDIRECTS@
@EXTRA@
)";

std::string Config(const NginxOptions& opts, const std::string& dir, int httpPort, int httpsPort) {
  std::string redirects;
  // /redirect/N/x answers 302 to /redirect/N-1/x, and /redirect/0/x is rewritten to /x, so
  // /redirect/3/f takes three redirects before serving f; N goes up to 30.
  for (int n = 1; n <= 30; ++n) {
    redirects += "    location ~ ^/redirect/" + std::to_string(n) +
                 "/(.*)$ { return 302 /redirect/" + std::to_string(n - 1) + "/$1; }\n";
  }
  std::string block = kServerBlock;
  // These go in before the other replacements, so @ROOT@ or @DIR@ inside extraConfig are filled as
  // well.
  ReplaceAll(block, "@REDIRECTS@", redirects);
  ReplaceAll(block, "@EXTRA@", opts.extraConfig);

  std::string conf;
  // Started as root, nginx would run its worker as another user; this keeps the worker able to
  // read the test's files.
  if (geteuid() == 0) conf += "user root root;\n";
  conf += "worker_processes 1;\n";
  conf += "pid @DIR@/nginx.pid;\n";
  conf += "error_log @DIR@/error.log info;\n";
  conf += "events { worker_connections 512; }\n";
  conf += "http {\n";
  conf += "  default_type application/octet-stream;\n";
  conf += "  sendfile on;\n";
  conf += "  keepalive_requests 100000;\n";
  // Temporary files stay inside the instance folder instead of nginx's default places.
  conf += "  client_body_temp_path @DIR@/tmp/body;\n";
  conf += "  proxy_temp_path @DIR@/tmp/proxy;\n";
  conf += "  fastcgi_temp_path @DIR@/tmp/fastcgi;\n";
  conf += "  uwsgi_temp_path @DIR@/tmp/uwsgi;\n";
  conf += "  scgi_temp_path @DIR@/tmp/scgi;\n";
  // Sixteen tab-separated fields; AccessLog relies on exactly this order and count.
  conf +=
      "  log_format t '$connection\\t$connection_requests\\t$status\\t$request_method\\t"
      "$request_uri\\t$server_protocol\\t$server_port\\t$host\\t$http_range\\t"
      "$http_referer\\t$http_authorization\\t$http_user_agent\\t$http_accept_encoding\\t"
      "$http_if_modified_since\\t$http_accept\\t$body_bytes_sent';\n";
  conf += "  access_log @DIR@/access.log t;\n";
  conf += "  server {\n    listen 127.0.0.1:@HTTP_PORT@;\n    server_name localhost;\n" + block +
          "  }\n";
  conf += "  server {\n    listen 127.0.0.1:@HTTPS_PORT@ ssl http2;\n    server_name localhost;\n" +
          block + "  }\n";
  conf += "}\n";
  const TestCerts& certs = GetTestCerts();
  ReplaceAll(conf, "@CERT@", certs.certFile);
  ReplaceAll(conf, "@KEY@", certs.keyFile);
  ReplaceAll(conf, "@ROOT@", opts.docRoot);
  ReplaceAll(conf, "@DIR@", dir);
  ReplaceAll(conf, "@HTTP_PORT@", std::to_string(httpPort));
  ReplaceAll(conf, "@HTTPS_PORT@", std::to_string(httpsPort));
  return conf;
}

}  // namespace

const TestCerts& GetTestCerts() {
  // Static, so the folder and the certificates last until the process exits.
  static TempDir dir;
  // Runs once per process, under the thread-safe initialisation of statics.
  static const TestCerts certs = [] {
    TestCerts c;
    c.caFile = dir.Join("ca.pem");
    c.certFile = dir.Join("server.pem");
    c.keyFile = dir.Join("server.key");
    std::string log = dir.Join("openssl.log");
    WriteFileOrDie(dir.Join("ext.cnf"),
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                   "basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n");
    // A self-signed CA, then a key and request for localhost, then the request signed by the CA
    // with ext.cnf's names. A client that trusts ca.pem then accepts the server as localhost or as
    // 127.0.0.1.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir.Join("ca.key"),
         "-out",
         c.caFile,
         "-days",
         "3650",
         "-subj",
         "/CN=deltamend test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", c.keyFile, "-out", dir.Join("server.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir.Join("server.csr"), "-CA", c.caFile, "-CAkey",
         dir.Join("ca.key"), "-CAcreateserial", "-out", c.certFile, "-days", "3650", "-extfile",
         dir.Join("ext.cnf")},
    };
    for (const auto& argv : steps) {
      if (RunCommand(argv, log) != 0) Die("openssl failed: " + ReadIfExists(log));
    }
    return c;
  }();
  return certs;
}

NginxServer::NginxServer(NginxOptions opts) : opts_(std::move(opts)) {
  if (opts_.docRoot.empty()) Die("NginxOptions.docRoot is required");
  // The tmp folder that the configuration's temporary paths point into.
  std::filesystem::create_directories(dir_.Join("tmp"));
  // The worker reads the document root and the password file.
  std::string htpasswd;
  // Each password is hashed with openssl passwd -apr1 and trimmed of line ends. The file is
  // written even with no users, because the configuration names it.
  for (const auto& [user, pass] : opts_.users) {
    std::string out = dir_.Join("passwd.out");
    std::remove(out.c_str());
    if (RunCommand({"openssl", "passwd", "-apr1", pass}, out) != 0) {
      Die("openssl passwd failed");
    }
    std::string hash = ReadFileOrDie(out);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    htpasswd += user + ":" + hash + "\n";
  }
  WriteFileOrDie(dir_.Join("htpasswd"), htpasswd);

  std::string err;
  // Up to five tries, each with new ports; only the last error is kept.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOnce(&err)) return;
  }
  startError_ = err.empty() ? "nginx did not start" : err;
}

bool NginxServer::startOnce(std::string* err) {
  httpPort_ = PickFreePort();
  httpsPort_ = PickFreePort();
  while (httpsPort_ == httpPort_) httpsPort_ = PickFreePort();
  std::string conf = dir_.Join("nginx.conf");
  WriteFileOrDie(conf, Config(opts_, dir_.path(), httpPort_, httpsPort_));
  std::string log = dir_.Join("nginx.out");
  // -p makes the folder nginx's prefix and -e sets the error log from the start; "daemon off;"
  // keeps nginx in the foreground, so proc_ follows it and Stop ends it.
  if (!proc_.Start({"/usr/sbin/nginx", "-p", dir_.path() + "/", "-e", dir_.Join("error.log"), "-c",
                    conf, "-g", "daemon off;"},
                   log)) {
    *err = "cannot run /usr/sbin/nginx";
    return false;
  }
  // The wait also ends early if nginx exits.
  bool up = WaitUntil(
      [&] { return !proc_.Running() || (CanConnect(httpPort_) && CanConnect(httpsPort_)); },
      std::chrono::seconds(15));
  // Another test's server may have taken a port between its pick and this
  // nginx's bind: only an answer that carries this instance's folder counts.
  up = up && proc_.Running() && ServesToken(httpPort_, "/.deltamend-ready", dir_.path());
  if (up && proc_.Running()) return true;
  proc_.Stop();
  *err = "nginx did not start: " + ReadIfExists(log) + ReadIfExists(dir_.Join("error.log"));
  return false;
}

NginxServer::~NginxServer() { proc_.Stop(); }

std::string NginxServer::URL(const std::string& path) const {
  // HTTP goes by address, HTTPS by the name localhost, which the certificate carries.
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxServer::HTTPSURL(const std::string& path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + path;
}

std::vector<AccessLogEntry> NginxServer::AccessLog() const {
  static const char* kHeaderNames[] = {"range",      "referer",         "authorization",
                                       "user-agent", "accept-encoding", "if-modified-since",
                                       "accept"};
  std::vector<AccessLogEntry> out;
  // Rereads the whole log on each call.
  std::istringstream in(ReadIfExists(dir_.Join("access.log")));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
      size_t tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (f.size() != 16) continue;  // a line being written
    for (std::string& v : f) {
      // nginx writes "-" for an empty variable; clearing it means a missing header adds no entry.
      if (v == "-") v.clear();
    }
    AccessLogEntry e;
    e.connection = std::atol(f[0].c_str());
    e.connectionRequests = std::atol(f[1].c_str());
    e.status = std::atoi(f[2].c_str());
    e.method = f[3];
    e.uri = f[4];
    e.protocol = f[5];
    e.serverPort = std::atoi(f[6].c_str());
    e.host = f[7];
    for (int i = 0; i < 7; ++i) {
      // Fields 8 to 14 follow kHeaderNames in the log format's order.
      if (!f[8 + i].empty()) e.headers[kHeaderNames[i]] = f[8 + i];
    }
    e.bodyBytesSent = std::atol(f[15].c_str());
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AccessLogEntry> NginxServer::WaitAccessLog(size_t n) const {
  std::vector<AccessLogEntry> log;
  // At the 10 s limit it returns what was read, which may be fewer than n entries.
  WaitUntil(
      [&] {
        log = AccessLog();
        return log.size() >= n;
      },
      std::chrono::seconds(10));
  return log;
}

TinyProxy::TinyProxy() {
  std::string err;
  // Five tries with a new port each; if tinyproxy cannot be run at all, it stops at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = PickFreePort();
    std::string conf = dir_.Join("tinyproxy.conf");
    std::string c;
    c += "Port " + std::to_string(port_) + "\n";
    c += "Listen 127.0.0.1\n";
    c += "Timeout 600\n";
    c += "LogFile \"" + dir_.Join("tinyproxy.log") + "\"\n";
    c += "LogLevel Info\n";
    c += "MaxClients 64\n";
    c += "Allow 127.0.0.1\n";
    c += "DisableViaHeader Yes\n";
    WriteFileOrDie(conf, c);
    std::string out = dir_.Join("tinyproxy.out");
    // -d keeps tinyproxy in the foreground, so proc_ tracks it and Stop ends it.
    if (!proc_.Start({"tinyproxy", "-d", "-c", conf}, out)) {
      startError_ = "cannot run tinyproxy";
      return;
    }
    bool up =
        WaitUntil([&] { return !proc_.Running() || CanConnect(port_); }, std::chrono::seconds(15));
    if (up && proc_.Running()) return;
    proc_.Stop();
    err = ReadIfExists(out) + ReadIfExists(dir_.Join("tinyproxy.log"));
  }
  startError_ = "tinyproxy did not start: " + err;
}

TinyProxy::~TinyProxy() { proc_.Stop(); }

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const { return ReadIfExists(dir_.Join("tinyproxy.log")); }

}  // namespace deltamend::testing
