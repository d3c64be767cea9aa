/*
 * answer runs on the server's handler thread for each request. It sets asked_ and wakes
 * WaitForRequest, then blocks until Open sets open_, with mu_ and cv_ guarding both flags. After
 * that it serves the requested bytes of content_.
 */
#include "tests/support/held_server.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace deltamend::testing {

HeldServer::HeldServer(std::string content)
    : content_(std::move(content)),
      srv_([this](const ScriptedRequest& req) { return answer(req); }) {}

HeldServer::~HeldServer() { Open(); }

bool HeldServer::WaitForRequest() {
  std::unique_lock<std::mutex> l(mu_);
  // Returns the flag's value at wake-up, so a request that came before the call counts at once.
  return cv_.wait_for(l, std::chrono::minutes(1), [this] { return asked_; });
}

void HeldServer::Open() {
  std::lock_guard<std::mutex> l(mu_);
  open_ = true;
  cv_.notify_all();
}

ScriptedReply HeldServer::answer(const ScriptedRequest& req) {
  {
    std::unique_lock<std::mutex> l(mu_);
    asked_ = true;
    cv_.notify_all();
    // open_ is never cleared, so requests after Open pass straight through.
    cv_.wait(l, [this] { return open_; });
  }
  ScriptedReply a;
  long long start = 0, end = 0;
  // Only "bytes=start-end" with both numbers is served: "bytes=10-19" gives 10 bytes from offset
  // 10, and substr cuts an end past the content; an open-ended range or a start at or past the end
  // gives 400.
  if (std::sscanf(req.header.Get("Range").c_str(), "bytes=%lld-%lld", &start, &end) != 2 ||
      start < 0 || end < start || static_cast<size_t>(start) >= content_.size()) {
    a.status = 400;
    return a;
  }
  a.status = 206;
  a.body = content_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
  return a;
}

}  // namespace deltamend::testing
