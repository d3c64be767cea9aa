// A server of one file's byte ranges that holds every range request until
// the test opens it: a run that asks it stays inside its download, with its
// target in hand, for as long as the test needs.
//
//   HeldServer held(content);
//   ... start a run against held.URL() ...
//   ASSERT_TRUE(held.WaitForRequest());  // the run is inside its download
//   ... look at the files, start a second run ...
//   held.Open();                          // the run goes on
#ifndef DELTAMEND_TESTS_SUPPORT_HELD_SERVER_H_
#define DELTAMEND_TESTS_SUPPORT_HELD_SERVER_H_

#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/support/script_server.h"

namespace deltamend::testing {

class HeldServer {
 public:
  explicit HeldServer(std::string content);
  // Opens before the server stops, so that no handler is left waiting.
  ~HeldServer();
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  // The one file's URL ("/app"; any path serves the same content).
  std::string URL() const { return srv_.URL("/app"); }
  // Waits until a range request has come in; false when none came within a
  // minute (the run that should have sent it ended early).
  bool WaitForRequest();
  // Lets every held and later request through.
  void Open();

 private:
  ScriptedReply answer(const ScriptedRequest& req);

  std::string content_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool open_ = false;
  ScriptServer srv_;  // last: it stops before the state its handler uses
};

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_HELD_SERVER_H_
