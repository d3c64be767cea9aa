/*
 * Serves scripted HTTP/1.1 answers on a loopback socket. An accept thread hands each connection to
 * its own worker thread running serve. The worker parses each request head, records it under mu_,
 * asks the handler for a reply and writes it as the reply asks. Threads end through stopping_ and
 * socket shutdowns, so the destructor shuts sockets down before joining. FullBacklogPort is
 * separate: it holds a listener whose queue is full.
 */
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/error.h"
#include "internal/httpclient/httpclient.h"

namespace deltamend::testing {
namespace {

// send may write only part of the data, so it loops. MSG_NOSIGNAL makes a closed client an error
// rather than SIGPIPE.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

ScriptServer::ScriptServer(Handler handler, bool ipv6) : handler_(std::move(handler)), ipv6_(ipv6) {
  listenFd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The zeroed address asks for port 0, and getsockname reads back the port the kernel chose. An
  // IPv4 failure aborts the test program. An IPv6 failure only leaves listenFd_ at -1, so ok() is
  // false and the destructor returns at once.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    if (!ipv6) {
      std::perror("ScriptServer");
      std::abort();
    }
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  // shutdown wakes the accept blocked in acceptLoop. stopping_ is already set, so the loop returns
  // and the join ends.
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting each connection down makes its worker's recv return. The threads are taken out
    // under mu_ but joined outside it, because a worker takes mu_ to record a request and would
    // otherwise wait forever.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) close(fd);
}

std::string ScriptServer::URL(const std::string& path) const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<ScriptedRequest> ScriptServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptServer::acceptLoop() {
  while (!stopping_) {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int id = ++connections_;
    std::lock_guard lock(mu_);
    // This is checked under mu_, which the destructor holds while it takes the worker list, so no
    // worker starts after that list was taken.
    if (stopping_) {
      close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void ScriptServer::serve(int fd, int id) {
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end;
    // Only the head is read; any bytes after its blank line stay in in for the next request.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;  // the descriptor is closed by the destructor's shutdown path
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    ScriptedRequest req;
    req.connection = id;
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last space. In "GET /x?y HTTP/1.1", sp1 is 3 and
    // sp2 is 8, so the target is the four bytes "/x?y".
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        req.header.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      }
      pos = e + 2;
    }
    {
      std::lock_guard lock(mu_);
      // The request is stored before the handler runs, so Requests() shows it even when no reply
      // ever comes.
      requests_.push_back(req);
    }
    ScriptedReply a = handler_(req);
    // Waits up to millis for the client to close (true) or the server to stop.
    auto closedWithin = [&](int millis) {
      pollfd p{fd, POLLIN, 0};
      // Bytes the client sends meanwhile are read and dropped; only a recv of zero or an error
      // counts as closed.
      if (poll(&p, 1, millis) > 0) return recv(fd, buf, sizeof buf, 0) <= 0;
      return stopping_.load();
    };
    if (a.noAnswer) {
      while (!stopping_ && !closedWithin(50)) {
      }
      return;
    }
    std::string reason = a.reason.empty() ? httpclient::StatusText(a.status) : a.reason;
    std::string out = Sprintf("HTTP/1.1 %d %s\r\n", a.status, reason.c_str());
    bool hasLength = false;
    for (const auto& [k, v] : a.headers) {
      out += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) hasLength = true;
    }
    // A Content-Length from the handler, in any letter case, is sent as given; otherwise one is
    // added. With body "abc" and contentLength 100, the header says 100 while three bytes go out.
    if (!hasLength) {
      long long length =
          a.contentLength >= 0 ? a.contentLength : static_cast<long long>(a.body.size());
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (a.close) out += "Connection: close\r\n";
    out += "\r\n";
    if (a.dripMillis > 0) {
      if (!SendAll(fd, out)) return;
      for (size_t i = 0; req.method != "HEAD" && i < a.body.size(); ++i) {
        if (!SendAll(fd, a.body.substr(i, 1))) return;
        // Each wait is cut into slices of at most 50 ms, so a closing client or a stop is seen
        // soon. With dripMillis 120 it waits 50, 50, then 20.
        for (int waited = 0; waited < a.dripMillis; waited += 50) {
          if (closedWithin(std::min(50, a.dripMillis - waited))) return;
        }
      }
      continue;
    }
    if (req.method != "HEAD") out += a.body;
    if (!SendAll(fd, out)) return;
    if (a.stall) {
      // Polling in 50 ms steps notices a stop. Client bytes are dropped, and the client's close
      // ends the worker.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          if (recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
      }
      return;
    }
    if (a.close) {
      // This is a half-close: the end of stream goes out after the reply, while reads can still
      // drain what the client sends until it closes.
      shutdown(fd, SHUT_WR);
      // Let the client see the end before the descriptor goes.
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
  }
}

FullBacklogPort::FullBacklogPort() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A backlog of 0 holds one finished connection; with that one in the
  // queue, the kernel answers no further SYN.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(listenFd_, 0) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("FullBacklogPort");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  // The first filler connects in full (a blocking connect); the others stay
  // half-open and keep retrying, which keeps the queue busy.
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (i > 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) continue;
    // Only the blocking first connect must succeed; the non-blocking ones return at once with
    // their connect still pending.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && i == 0) {
      std::perror("FullBacklogPort connect");
      std::abort();
    }
    fillers_.push_back(fd);
  }
}

FullBacklogPort::~FullBacklogPort() {
  for (int fd : fillers_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

std::string FullBacklogPort::URL(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace deltamend::testing
