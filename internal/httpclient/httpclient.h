// The platform HTTP client: an HTTPRequester over libcurl.
//
// HTTP/1.1, and HTTP/2 offered through ALPN over TLS 1.2/1.3. Redirects are
// followed here (not by libcurl) in a chain of at most 10 requests; the
// redirected request carries the first request's header fields, loses
// "Authorization" when the new host is neither the first host nor a
// subdomain of it or when its scheme or port differs from the first
// request's (see RedirectKeepsAuthorization), and gets the redirecting URL
// (without user information)
// as "Referer" unless it has its own or the redirect goes from HTTPS to HTTP.
// A GET without "Range" and without its own "Accept-Encoding" asks for gzip
// and is decoded before the caller reads it. Proxies come from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (or their lower-case forms), read when the client
// is made; localhost and loopback addresses are never proxied. Server
// certificates are verified against the system's roots, or the file and
// folder that SSL_CERT_FILE and SSL_CERT_DIR name.
//
// Two time-outs keep a dead or stalled server from holding a request for
// ever (Options): setting up a connection (TCP and TLS) may take 30 seconds,
// and a transfer that receives less than 100 bytes a second for 60 seconds
// on end, waiting for the answer included, fails. Time in which the transfer
// is paused because its reader is behind does not count.
//
// Errors of Do read `Get "URL": cause` with the URL of the request that
// failed (a password in it shown as "***"); the password of a proxy setting
// is shown as "***" in the cause too (ProxyConfig::MaskPasswords). Bodies
// are streamed: at most about a megabyte is buffered per response, the
// transfer pauses beyond that. Connections are kept alive and reused; idle
// connections stay open while the client (or a body it handed out) exists.
#ifndef DELTAMEND_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_
#define DELTAMEND_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/uri/uri.h"

namespace deltamend::httpclient {

// "stopped after 10 redirects": the tenth redirect of one chain.
extern const Error ErrTooManyRedirects;
// "request canceled": the request's CancelSignal was set.
extern const Error ErrCanceled;

// Proxy selection as read from the environment.
struct ProxyConfig {
  std::string httpProxy;   // for http:// URLs; empty: direct
  std::string httpsProxy;  // for https:// URLs; empty: direct
  std::string noProxy;     // comma-separated hosts, domains, IPs, CIDRs, "*"

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (the
  // upper-case name wins when both are set and not empty).
  static ProxyConfig FromEnvironment();
  // The proxy URL for a request to scheme://host:port, or empty for a direct
  // connection. host is without brackets; port may be empty.
  std::string ProxyFor(const std::string& scheme, const std::string& host,
                       const std::string& port) const;
  // text with the password of every proxy setting above shown as "***": each
  // setting as written, and as handed to libcurl (with "http://" in front
  // where it names no scheme), becomes its MaskProxyPassword form, and any
  // other occurrence of a password becomes "***". For texts that may quote a
  // setting, libcurl's own error texts among them.
  std::string MaskPasswords(std::string text) const;
};

// A proxy setting with its password shown as "***". The user information is
// everything before the setting's last "@" (after "scheme://" when it has
// one), and the password what follows its first ":"; so a password with an
// unencoded "/", "?", "#" or "@", which a URL parser reads differently, is
// masked whole. A setting without a password is returned as it is.
std::string MaskProxyPassword(std::string_view proxy);

struct Options {
  // Skip verification of server certificates (and their host names).
  bool insecureSkipVerify = false;
  // How long setting up one connection (TCP connect and TLS handshake) may
  // take. The error reads "connect time-out: no connection within 30 s".
  long connectTimeoutMillis = 30 * 1000;
  // How long a transfer may receive less than 100 bytes a second before it
  // fails with "stall time-out: less than 100 bytes/s received for 60 s".
  // These two are left at their defaults by the program; tests shorten them.
  long stallTimeoutSeconds = 60;
};

class Client : public HTTPRequester {
 public:
  // Reads the proxy and certificate variables of the environment.
  explicit Client(Options opts = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from several threads at once. The response's body must be
  // read and closed on one thread at a time.
  Result<std::unique_ptr<Response>> Do(Request& req) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// True when host (without port) is parent or a subdomain of it; letter
// case does not count, and an IP address has no subdomains.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent);

// True when a and b name the same scheme (letter case aside) and the same
// port, an absent port counting as 80 for http and 443 for https and leading
// zeros not counting. A URI without a scheme matches nothing.
bool SameSchemeAndPort(const uri::URI& a, const uri::URI& b);

// True when a redirect from a chain that began at first may carry the first
// request's "Authorization" to next: next's host is first's host or a
// subdomain of it, and scheme and port are first's (SameSchemeAndPort). So
// credentials never go from HTTPS to plain HTTP, nor to another server on
// another port of the same host.
bool RedirectKeepsAuthorization(const uri::URI& first, const uri::URI& next);

// The standard reason phrase of an HTTP status code, or empty.
std::string StatusText(int code);

}  // namespace deltamend::httpclient

#endif  // DELTAMEND_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_
