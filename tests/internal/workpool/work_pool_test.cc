#include "internal/workpool/work_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "tests/support/sanitizers.h"
#include "tests/support/thread_faults.h"

namespace deltamend::workpool {
namespace {

// The thread a piece ran on, once it has run.
std::thread::id ranOn(std::function<void()> before = nullptr) {
  std::promise<std::thread::id> where;
  std::future<std::thread::id> got = where.get_future();
  workpool::Run([&] {
    if (before) before();
    where.set_value(std::this_thread::get_id());
  });
  return got.get();
}

// A piece that throws ends neither the process nor the worker that ran it:
// the pieces after it still run.
TEST(WorkPoolTest, PiecesThatThrowLeaveTheWorkersRunning) {
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_NE(ranOn(), caller) << "a worker, not the caller";
  for (int i = 0; i < 16; ++i) {
    workpool::Run([i] {
      if (i % 2 == 0) throw std::bad_alloc();
      throw std::runtime_error("piece failed");
    });
  }
  EXPECT_NE(ranOn(), caller);
}

// The pool's first pieces come while no thread can be had: they run on the
// caller, one that throws returns to it like one that does not, and the
// pool tries to start its workers again only now and then (here, at the
// 1st, 2nd, 4th, ... piece), until threads can be had again. Run in a
// process of its own, so that the pool starts under the refusal.
TEST(WorkPoolDeathTest, WithoutThreadsPiecesRunOnTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ThreadFaultsRefuseThreads(true);
        const std::thread::id caller = std::this_thread::get_id();
        bool ok = ranOn() == caller;
        workpool::Run([] { throw std::bad_alloc(); });
        workpool::Run([] { throw std::runtime_error("piece failed"); });
        for (int i = 0; i < 1000 - 3; ++i) ok = ok && ranOn() == caller;
        // Tries at the pieces 1, 2, 4, ..., 512.
        ok = ok && ThreadFaultsRefusals() == 10;
        ThreadFaultsRefuseThreads(false);
        // The next try (at piece 1024) starts the workers.
        std::thread::id last = caller;
        for (int i = 0; i < 100 && last == caller; ++i) last = ranOn();
        std::exit(ok && last != caller ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace deltamend::workpool
