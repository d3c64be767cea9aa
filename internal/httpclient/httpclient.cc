#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "internal/base/ascii.h"
#include "internal/base/caught.h"
#include "internal/base/mutex.h"
#include "internal/uri/uri.h"

namespace deltamend::httpclient {

const Error ErrTooManyRedirects = Error::New("stopped after 10 redirects");
const Error ErrCanceled = Error::New("request canceled");

namespace {

// A chain holds at most this many requests; the response that would need
// one more fails the chain.
constexpr int kMaxRequests = 10;
// Bytes a response may hold ahead of its reader before the transfer pauses.
constexpr size_t kMaxBuffered = 1 << 20;
// libcurl's receive buffer per transfer.
constexpr long kReceiveBuffer = 256 * 1024;
// How long one wait for network activity may last before the cancellation
// signal is looked at again.
constexpr int kPollMillis = 50;
// Idle transfer handles (each with its own connection cache) kept for reuse.
constexpr size_t kMaxIdleHandles = 8;
// A redirect's body is read up to this much so that its connection can be
// reused; a longer one is dropped with its connection.
constexpr size_t kMaxDrain = 64 * 1024;
// A transfer slower than this (bytes a second) for the stall time-out ends.
// Far below any live link, yet a server that drips a byte a second is caught.
constexpr long kStallBytesPerSecond = 100;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v != nullptr ? v : "";
}

// Parses an IPv4 or IPv6 address; family is AF_INET or AF_INET6.
bool ParseIP(const std::string& s, int* family, unsigned char out[16]) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  int family;
  unsigned char a[16];
  if (!ParseIP(host, &family, a)) return false;
  if (family == AF_INET) return a[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kV6Loopback, 16) == 0) return true;
  // ::ffff:127.x.x.x
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
}

bool InCIDR(const std::string& host, const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  int nf, hf;
  unsigned char net[16], ip[16];
  if (!ParseIP(cidr.substr(0, slash), &nf, net) || !ParseIP(host, &hf, ip) || nf != hf) {
    return false;
  }
  std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), IsDigitASCII)) {
    return false;
  }
  int bits = std::atoi(bitsText.c_str());
  int total = nf == AF_INET ? 32 : 128;
  if (bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int bit = 7 - (i % 8);
    if (((net[i / 8] >> bit) & 1) != ((ip[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" into its parts; a text without a port gives
// an empty port.
void SplitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close != std::string::npos) {
      *host = s.substr(1, close - 1);
      *port = close + 1 < s.size() && s[close + 1] == ':' ? s.substr(close + 2) : "";
      return;
    }
  }
  size_t colon = s.rfind(':');
  if (colon != std::string::npos && s.find(':') == colon) {
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return;
  }
  *host = s;
  port->clear();
}

std::string DefaultPort(const std::string& scheme) {
  return EqualFoldASCII(scheme, "https") ? "443" : "80";
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = GetEnvAny("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(const std::string& scheme, const std::string& hostIn,
                                  const std::string& portIn) const {
  std::string proxy = EqualFoldASCII(scheme, "https") ? httpsProxy : httpProxy;
  if (proxy.empty()) return std::string();
  std::string host = Lower(hostIn);
  if (IsLoopback(host)) return std::string();
  std::string port = portIn.empty() ? DefaultPort(scheme) : portIn;

  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = Lower(Trim(std::string_view(noProxy).substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return std::string();
    if (entry.find('/') != std::string::npos) {
      if (InCIDR(host, entry)) return std::string();
      continue;
    }
    std::string ehost, eport;
    SplitHostPort(entry, &ehost, &eport);
    if (!eport.empty() && eport != port) continue;
    int family;
    unsigned char ip[16];
    if (ParseIP(ehost, &family, ip)) {
      unsigned char hip[16];
      int hfamily;
      if (ParseIP(host, &hfamily, hip) && hfamily == family &&
          std::memcmp(ip, hip, family == AF_INET ? 4 : 16) == 0) {
        return std::string();
      }
      continue;
    }
    // "example.com" matches that host and its subdomains; ".example.com"
    // and "*.example.com" match the subdomains only.
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchHost = false;
    if (ehost.empty() || ehost[0] != '.') {
      matchHost = true;
      ehost.insert(ehost.begin(), '.');
    }
    if ((host.size() > ehost.size() &&
         host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
        (matchHost && host == ehost.substr(1))) {
      return std::string();
    }
  }
  // A proxy named without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

namespace {

// Where a proxy setting's user information begins and ends (at its last
// "@"); false when it has none.
bool proxyUserInfo(std::string_view proxy, size_t* begin, size_t* end) {
  const size_t scheme = proxy.find("://");
  *begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  *end = proxy.rfind('@');
  return *end != std::string_view::npos && *end >= *begin;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string MaskProxyPassword(std::string_view proxy) {
  size_t begin, end;
  if (!proxyUserInfo(proxy, &begin, &end)) return std::string(proxy);
  const size_t colon = proxy.substr(begin, end - begin).find(':');
  if (colon == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, begin + colon + 1)) + "***" + std::string(proxy.substr(end));
}

std::string ProxyConfig::MaskPasswords(std::string text) const {
  for (const std::string& setting : {httpProxy, httpsProxy}) {
    const std::string masked = MaskProxyPassword(setting);
    if (masked == setting) continue;
    // The longer form first, so that the shorter one inside it is not
    // replaced on its own.
    if (setting.find("://") == std::string::npos) {
      replaceAll(text, "http://" + setting, "http://" + masked);
    }
    replaceAll(text, setting, masked);
    size_t begin, end;
    proxyUserInfo(setting, &begin, &end);
    const size_t colon = setting.find(':', begin);
    replaceAll(text, std::string_view(setting).substr(colon + 1, end - colon - 1), "***");
  }
  return text;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool SameSchemeAndPort(const uri::URI& a, const uri::URI& b) {
  if (!a.HasScheme() || !EqualFoldASCII(a.Scheme(), b.Scheme())) return false;
  const std::string aPort = a.Port().empty() ? DefaultPort(a.Scheme()) : a.Port();
  const std::string bPort = b.Port().empty() ? DefaultPort(b.Scheme()) : b.Port();
  // Leading zeros name the same port.
  auto number = [](const std::string& p) {
    size_t i = p.find_first_not_of('0');
    return i == std::string::npos ? std::string("0") : p.substr(i);
  };
  return number(aPort) == number(bPort);
}

bool RedirectKeepsAuthorization(const uri::URI& first, const uri::URI& next) {
  return SameSchemeAndPort(first, next) && IsDomainOrSubdomain(next.Host(), first.Host());
}

bool IsDomainOrSubdomain(const std::string& hostIn, const std::string& parentIn) {
  std::string host = Lower(hostIn), parent = Lower(parentIn);
  if (host == parent) return true;
  // An IP address has no subdomains.
  int family;
  unsigned char ip[16];
  if (ParseIP(parent, &family, ip) || host.find(':') != std::string::npos) return false;
  return host.size() > parent.size() + 1 &&
         host.compare(host.size() - parent.size(), parent.size(), parent) == 0 &&
         host[host.size() - parent.size() - 1] == '.';
}

// One easy handle with a multi handle of its own. The multi handle's
// connection cache is what keeps connections alive between requests: a
// handle returns to the client's pool after each transfer, and the next
// request that takes it reuses its connections. libcurl does not support
// sharing one connection cache between threads, so each handle is used by
// one thread at a time; DNS results and TLS sessions are shared.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Client::Shared {
  Options opts;
  ProxyConfig proxy;
  std::string caFile;
  std::string caDir;
  CURLSH* share = nullptr;
  // libcurl's locks for the shared DNS cache and TLS sessions. They guard
  // libcurl's data, not ours, and are taken and let go in two separate
  // callbacks (LockShare, UnlockShare), a shape the lock annotations cannot
  // follow; so plain mutexes.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Mutex poolMu;
  std::vector<std::unique_ptr<Handle>> idle DM_GUARDED_BY(poolMu);

  ~Shared() {
    MutexLock lock(poolMu);
    idle.clear();  // before the share that the handles point to
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Handle> Take() DM_EXCLUDES(poolMu) {
    {
      MutexLock lock(poolMu);
      if (!idle.empty()) {
        std::unique_ptr<Handle> h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    return h;
  }

  void Give(std::unique_ptr<Handle> h) DM_EXCLUDES(poolMu) {
    MutexLock lock(poolMu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

// These two can report no failure to libcurl, and nothing may unwind
// through it: a lock that fails (only a broken mutex can) ends the process.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* p) noexcept {
  static_cast<Client::Shared*>(p)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* p) noexcept {
  static_cast<Client::Shared*>(p)->locks[data].unlock();
}

// What one request of a chain sends.
struct Hop {
  std::string method;
  uri::URI url;
  Header header;
  bool decodeGzip = false;
};

// One request in flight on a handle, driven on the thread that calls it:
// waiting for the header, then reading the body as the caller asks for it.
class Transfer {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, std::unique_ptr<Handle> h,
           std::shared_ptr<CancelSignal> cancel)
      : shared_(std::move(shared)), h_(std::move(h)), cancel_(std::move(cancel)) {}
  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up and starts the request; then drives it until the final
  // response's header has arrived. The error is the cause only.
  Error Start(const Hop& hop);
  ReadResult Read(std::span<uint8_t> buf);
  // Ends the transfer (abandoning what is left of the body) and hands the
  // handle back to the pool.
  void Finish();

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Header& header() { return header_; }

 private:
  // The functions handed to libcurl; no exception may unwind through it.
  // The two that allocate run their body below (lower case) guarded: what
  // it throws (a shortage) is kept in callbackErr_ and the callback returns
  // the value that aborts the transfer, whose error is then the kept one.
  // The others allocate nothing and cannot throw.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p);
  static size_t OnWrite(char* data, size_t size, size_t n, void* p);
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int OnConnected(void* p, char*, char*, int, int) noexcept;
  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) noexcept;
  static size_t onHeader(char* data, size_t size, size_t n, void* p);
  static size_t onWrite(char* data, size_t size, size_t n, void* p);
  // body(), or `aborted` with the error of what it threw kept for DoneError.
  template <typename R, typename F>
  static R guarded(void* p, R aborted, F&& body) noexcept;

  bool Cancelled() const { return cancel_ != nullptr && cancel_->Cancelled(); }
  // Runs libcurl once and waits briefly for the network when nothing came.
  void Step();
  Error DoneError() const;
  size_t Buffered() const { return buf_.size() - rpos_; }

  std::shared_ptr<Client::Shared> shared_;
  std::unique_ptr<Handle> h_;
  std::shared_ptr<CancelSignal> cancel_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::string reason_;
  Header header_;
  bool headerDone_ = false;

  std::vector<uint8_t> buf_;
  size_t rpos_ = 0;
  // The buffer of a Read that waits for data, and how much of it is filled.
  std::span<uint8_t> direct_;
  size_t directFill_ = 0;
  bool paused_ = false;
  // The connection is set up (or reused) and the request about to go out:
  // from here on a time-out is a stall, not a failed connect.
  bool connected_ = false;
  // Why the system refused a socket for lack of descriptors or memory (0:
  // it never did). libcurl reports that as a failed connect.
  int socketErrno_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // What a callback threw; the transfer's error once it is set.
  Error callbackErr_;
};

template <typename R, typename F>
R Transfer::guarded(void* p, R aborted, F&& body) noexcept {
  R out = aborted;
  if (Error err = RunCaught([&] { out = body(); })) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->callbackErr_) t->callbackErr_ = err;
    return aborted;
  }
  return out;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* p) {
  // Any count other than the one given fails the transfer.
  return guarded(p, size_t{0}, [&] { return onHeader(data, size, n, p); });
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* p) {
  return guarded(p, size_t{0}, [&] { return onWrite(data, size, n, p); });
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  if (t->headerDone_) return len;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 1xx one): start afresh.
    t->header_ = Header();
    t->status_ = 0;
    t->reason_.clear();
    std::string_view rest = line.substr(5);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      std::string_view code = rest.substr(0, std::min<size_t>(3, rest.size()));
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), IsDigitASCII)) {
        t->status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
      t->reason_ = std::string(Trim(rest.substr(code.size())));
    }
    return len;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    if (t->status_ >= 200) t->headerDone_ = true;
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->header_.fields().empty()) {
    // An obsolete folded continuation of the previous field.
    auto fields = t->header_.fields();
    std::string name = fields.back().first;
    std::string value = fields.back().second + " " + std::string(trimmed);
    // Only the last value of that name is continued.
    std::vector<std::string> values;
    for (const auto& [k, v] : fields) {
      if (EqualFoldASCII(k, name)) values.push_back(v);
    }
    values.back() = value;
    t->header_.Del(name);
    for (std::string& v : values) t->header_.Add(name, std::move(v));
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  t->header_.Add(std::string(Trim(trimmed.substr(0, colon))),
                 std::string(Trim(trimmed.substr(colon + 1))));
  return len;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->headerDone_ = true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t held = t->Buffered();
  if (held > 0 && held + len > kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A reader waiting in Read takes the data straight into its own buffer
  // (saving a copy); only what does not fit there is held here. Nothing is
  // held while the reader waits, so the order of the bytes stays.
  size_t direct = 0;
  if (held == 0 && t->directFill_ < t->direct_.size()) {
    direct = std::min(len, t->direct_.size() - t->directFill_);
    std::memcpy(t->direct_.data() + t->directFill_, bytes, direct);
    t->directFill_ += direct;
  }
  if (t->rpos_ > 0) {
    t->buf_.erase(t->buf_.begin(), t->buf_.begin() + static_cast<ptrdiff_t>(t->rpos_));
    t->rpos_ = 0;
  }
  t->buf_.insert(t->buf_.end(), bytes + direct, bytes + len);
  return len;
}

int Transfer::OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<Transfer*>(p)->Cancelled() ? 1 : 0;
}

int Transfer::OnConnected(void* p, char*, char*, int, int) noexcept {
  static_cast<Transfer*>(p)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) noexcept {
  // The socket libcurl would open itself, with the reason kept when there
  // is none, and closed on exec like every other descriptor of a run: a
  // program that the host starts meanwhile gets no connection.
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD &&
      (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    static_cast<Transfer*>(p)->socketErrno_ = errno;
  }
  return fd;
}

Error Transfer::Start(const Hop& hop) {
  CURL* e = h_->easy;
  Client::Shared& s = *shared_;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, s.share);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.String().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s.opts.connectTimeoutMillis);
  // libcurl leaves a paused transfer out of this check and starts it afresh
  // when the transfer resumes, so a reader that is behind (a slow disk) never
  // makes a stall of its own.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, s.opts.stallTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (s.opts.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
    if (!s.caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, s.caDir.c_str());
  }

  std::string proxy = s.proxy.ProxyFor(hop.url.Scheme(), hop.url.Host(), hop.url.Port());
  // An explicit empty proxy keeps libcurl from reading the environment on
  // its own; an explicit empty exclusion list likewise.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  if (hop.decodeGzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  for (const auto& [name, value] : hop.header.fields()) {
    // libcurl sends a field with an empty value only when written "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // libcurl adds "Accept: */*" unless told otherwise.
  if (!hop.header.Has("Accept")) headers_ = curl_slist_append(headers_, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) {
    return Error::New("cannot start transfer");
  }
  added_ = true;
  while (!headerDone_ && !done_) {
    if (Cancelled()) return ErrCanceled;
    Step();
  }
  // A transfer that failed after its header (a body that broke off before
  // this returned) reports that failure to the body's reader.
  if (headerDone_ && status_ != 0) return Error();
  if (done_ && result_ != CURLE_OK) return DoneError();
  return Error::New("malformed HTTP response");
}

void Transfer::Step() {
  const size_t bufferedBefore = Buffered();
  const size_t directBefore = directFill_;
  const bool headerBefore = headerDone_;
  int running = 0;
  curl_multi_perform(h_->multi, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == h_->easy) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_ || Buffered() != bufferedBefore || directFill_ != directBefore ||
      headerDone_ != headerBefore) {
    return;
  }
  // Nothing arrived: wait for the socket (or a while, to look at the
  // cancellation signal again).
  curl_multi_poll(h_->multi, nullptr, 0, kPollMillis, nullptr);
}

Error Transfer::DoneError() const {
  // A callback that failed aborted the transfer: its cause, not libcurl's
  // "Failed writing received data" or "Callback aborted".
  if (callbackErr_) return callbackErr_;
  // Not the server's fault: the cause is named rather than "Couldn't
  // connect to server".
  if (result_ == CURLE_COULDNT_CONNECT && socketErrno_ != 0) {
    return Error::FromErrno(socketErrno_, "socket");
  }
  switch (result_) {
    case CURLE_OK:
      return ErrEOF;
    case CURLE_PARTIAL_FILE:
      // The server closed the connection before the announced end.
      return ErrUnexpectedEOF;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrCanceled;
    case CURLE_OPERATION_TIMEDOUT: {
      const Options& o = shared_->opts;
      if (!connected_) {
        const long ms = o.connectTimeoutMillis;
        return Error::Format(
            "connect time-out: no connection within %s",
            ms % 1000 == 0 ? Sprintf("%ld s", ms / 1000).c_str() : Sprintf("%ld ms", ms).c_str());
      }
      return Error::Format("stall time-out: less than %ld bytes/s received for %ld s",
                           kStallBytesPerSecond, o.stallTimeoutSeconds);
    }
    default:
      // libcurl quotes a proxy setting it cannot use whole, password and all.
      return Error::New(shared_->proxy.MaskPasswords(
          errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_))));
  }
}

ReadResult Transfer::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (Buffered() == 0) {
    // Data that arrives while this call waits goes into buf directly.
    direct_ = buf;
    directFill_ = 0;
    Error err;
    while (Buffered() == 0 && directFill_ == 0) {
      if (done_) {
        err = DoneError();
      } else if (Cancelled()) {
        err = ErrCanceled;
      } else if (h_ == nullptr) {
        err = Error::New("read on closed body");
      } else if (paused_) {
        paused_ = false;
        // May deliver the held-back data at once, through OnWrite.
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);
        continue;
      } else {
        Step();
        continue;
      }
      break;
    }
    const size_t n = directFill_;
    direct_ = {};
    directFill_ = 0;
    if (err || n > 0) return {n, err};
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + rpos_, n);
  rpos_ += n;
  if (rpos_ == buf_.size()) {
    buf_.clear();
    rpos_ = 0;
  }
  return {n, Error()};
}

void Transfer::Finish() {
  if (h_ == nullptr) return;
  if (added_) {
    // An unfinished transfer takes its connection with it, so that the server
    // learns at once that nobody reads (an HTTP/2 stream reset would wait for
    // the handle's next use to be sent). A finished one leaves it for reuse.
    if (!done_) curl_easy_setopt(h_->easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(h_->multi, h_->easy);
    added_ = false;
  }
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  shared_->Give(std::move(h_));
}

class Body : public ReadCloser {
 public:
  explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    if (t_ == nullptr) return {0, Error::New("read on closed body")};
    return t_->Read(buf);
  }
  Error Close() override {
    t_.reset();
    return Error();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool SchemeServed(const std::string& scheme) {
  return EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https");
}

// "Get" for GET: the method as the error's verb.
std::string OpName(const std::string& method) {
  return method.empty() ? "Get" : method.substr(0, 1) + Lower(method.substr(1));
}

Error URLError(const std::string& method, const uri::URI& url, const Error& cause) {
  return Error::Wrap(Sprintf("%s \"%s\"", OpName(method).c_str(), url.WithPasswordMasked().c_str()),
                     cause);
}

// Reads a redirect's short body so its connection can serve the next request.
void Drain(Transfer& t) {
  uint8_t buf[8192];
  size_t total = 0;
  while (total < kMaxDrain) {
    ReadResult r = t.Read(buf);
    total += r.n;
    if (r.err) return;
  }
}

}  // namespace

Client::Client(Options opts) : shared_(std::make_shared<Shared>()) {
  GlobalInit();
  shared_->opts = opts;
  shared_->proxy = ProxyConfig::FromEnvironment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    shared_->caFile = f;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    shared_->caDir = d;
  }
  CURLSH* sh = curl_share_init();
  if (sh != nullptr) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  shared_->share = sh;
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  Result<uri::URI> first = uri::URI::Parse(req.url);
  if (first.err) {
    return {nullptr,
            Error::Wrap(Sprintf("%s \"%s\"", OpName(method).c_str(), req.url.c_str()), first.err)};
  }
  Hop hop;
  hop.method = method;
  hop.url = first.value;
  hop.header = req.header;
  hop.decodeGzip =
      !req.header.Has("Range") && !req.header.Has("Accept-Encoding") && method != "HEAD";
  const std::string explicitReferer = req.header.Get("Referer");

  for (int requests = 1;; ++requests) {
    if (!hop.url.HasScheme() || !SchemeServed(hop.url.Scheme())) {
      return {nullptr, URLError(method, hop.url,
                                Error::Format("unsupported protocol scheme \"%s\"",
                                              hop.url.Scheme().c_str()))};
    }
    if (hop.url.Host().empty()) {
      return {nullptr, URLError(method, hop.url, Error::New("no host in request URL"))};
    }
    if (req.cancel != nullptr && req.cancel->Cancelled()) {
      return {nullptr, URLError(method, hop.url, ErrCanceled)};
    }
    std::unique_ptr<Handle> h = shared_->Take();
    if (h == nullptr) {
      return {nullptr, URLError(method, hop.url, Error::New("cannot set up transfer"))};
    }
    auto t = std::make_unique<Transfer>(shared_, std::move(h), req.cancel);
    if (Error err = t->Start(hop)) return {nullptr, URLError(method, hop.url, err)};

    std::string location = t->header().Get("Location");
    if (!IsRedirect(t->status()) || location.empty()) {
      auto resp = std::make_unique<Response>();
      resp->statusCode = t->status();
      std::string reason = t->reason().empty() ? StatusText(t->status()) : t->reason();
      resp->status = Sprintf("%03d", t->status());
      if (!reason.empty()) resp->status += " " + reason;
      resp->header = std::move(t->header());
      if (hop.decodeGzip && EqualFoldASCII(resp->header.Get("Content-Encoding"), "gzip")) {
        // The body arrives decoded, so these describe something else.
        resp->header.Del("Content-Encoding");
        resp->header.Del("Content-Length");
      }
      resp->body = std::make_unique<Body>(std::move(t));
      return {std::move(resp), Error()};
    }

    if (requests >= kMaxRequests) {
      return {nullptr, URLError(method, hop.url, ErrTooManyRedirects)};
    }
    Result<uri::URI> ref = uri::URI::Parse(location);
    Result<uri::URI> next = ref.err ? ref : hop.url.Resolve(ref.value);
    if (next.err) {
      return {
          nullptr,
          URLError(method, hop.url,
                   Error::Wrap(Sprintf("failed to parse Location header \"%s\"", location.c_str()),
                               next.err))};
    }
    const int code = t->status();
    Drain(*t);
    t.reset();

    Hop redirected;
    redirected.url = next.value;
    // 301, 302 and 303 turn a request other than GET or HEAD into a GET.
    redirected.method = code == 307 || code == 308 || hop.method == "GET" || hop.method == "HEAD"
                            ? hop.method
                            : "GET";
    redirected.header = req.header;
    redirected.decodeGzip = hop.decodeGzip;
    if (!RedirectKeepsAuthorization(first.value, redirected.url)) {
      redirected.header.Del("Authorization");
    }
    if (explicitReferer.empty()) {
      redirected.header.Del("Referer");
      if (!(EqualFoldASCII(hop.url.Scheme(), "https") &&
            EqualFoldASCII(redirected.url.Scheme(), "http"))) {
        redirected.header.Set("Referer", hop.url.Redacted());
      }
    }
    hop = std::move(redirected);
  }
}

}  // namespace deltamend::httpclient
