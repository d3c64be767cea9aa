// A small scriptable HTTP/1.1 server on a free loopback port, for answers a
// real server will not give: bodies that break off, wrong bytes, empty 206
// answers, odd statuses, relative redirects, answers that never end, never
// come or come a byte at a time.
//
//   deltamend::testing::ScriptServer srv([](const ScriptedRequest& r) {
//     ScriptedReply a;
//     a.status = 206;
//     a.body = "...";
//     a.contentLength = 100;   // announce more than is sent, then close
//     return a;
//   });
//   srv.URL("/x")  -> "http://127.0.0.1:PORT/x"
//   srv.Requests() -> every request received so far
//
// The handler runs on the connection's thread; connections are kept alive
// unless the reply closes them. The destructor closes everything and joins.
#ifndef DELTAMEND_TESTS_SUPPORT_SCRIPT_SERVER_H_
#define DELTAMEND_TESTS_SUPPORT_SCRIPT_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/http/http.h"

namespace deltamend::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;  // as sent: "/path?query"
  Header header;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next ...
};

struct ScriptedReply {
  int status = 200;
  std::string reason{};  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Content-Length to announce; -1: body.size(). Announcing more than the body
  // and closing makes a body that breaks off.
  long long contentLength = -1;
  bool close = false;  // close the connection after this reply
  // After the header and body: keep the connection open, sending nothing,
  // until the client closes it or the server stops.
  bool stall = false;
  // Send nothing at all for this request: keep the connection open, silent,
  // until the client closes it or the server stops.
  bool noAnswer = false;
  // Above zero: send the header at once, then the body one byte every so
  // many milliseconds (a server that drips).
  int dripMillis = 0;
};

class ScriptServer {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;
  // Listens on 127.0.0.1, or on [::1] with ipv6 (check ok(): a machine
  // may have no IPv6 loopback).
  explicit ScriptServer(Handler handler, bool ipv6 = false);
  bool ok() const { return listenFd_ >= 0; }
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or "http://[::1]:PORT" + path
  std::string URL(const std::string& path) const;
  std::vector<ScriptedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int id);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// A loopback port that listens but never accepts, its queue already full:
// the kernel drops further connection attempts unanswered, so a connect to
// URL(...) neither succeeds nor fails until the client gives up.
class FullBacklogPort {
 public:
  FullBacklogPort();
  ~FullBacklogPort();
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;

  int port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT" + path
  std::string URL(const std::string& path, const std::string& scheme = "http") const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_SCRIPT_SERVER_H_
