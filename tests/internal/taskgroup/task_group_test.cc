#include "internal/taskgroup/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/random/random.h"
#include "tests/support/thread_faults.h"

namespace deltamend::taskgroup {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, AtMostLimitInFlight) {
  auto cancel = std::make_shared<CancelSignal>();
  TaskGroup g(3, cancel);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    g.Go([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
      return Error();
    });
  }
  EXPECT_EQ(g.Wait(), Error());
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(peak.load(), 3) << "three run side by side, never more";
  EXPECT_FALSE(cancel->Cancelled());
}

TEST(TaskGroupTest, FirstFailureCancelsAndIsKept) {
  const Error first = Error::New("first");
  const Error later = Error::New("later");
  auto cancel = std::make_shared<CancelSignal>();
  TaskGroup g(3, cancel);
  std::atomic<int> sawCancel{0};
  // Task 1 fails at once; tasks 0 and 2 wait for the signal and then fail
  // with another error, which is dropped.
  for (int i = 0; i < 3; ++i) {
    g.Go([&, i]() -> Error {
      if (i == 1) return first;
      while (!cancel->Cancelled()) std::this_thread::sleep_for(1ms);
      ++sawCancel;
      return later;
    });
  }
  // A task started after the failure sees the signal before it does anything.
  g.Go([&]() -> Error {
    if (cancel->Cancelled()) ++sawCancel;
    return Error();
  });
  Error err = g.Wait();
  EXPECT_EQ(err, first);
  EXPECT_EQ(sawCancel.load(), 3);
  EXPECT_TRUE(cancel->Cancelled());
}

TEST(RandomTest, CoversTheRangeOnly) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = random::Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(random::Intn(1), 0);
}

// A task that throws ends as one that failed with the exception's error,
// on a worker thread and, when no thread can be had, on the caller's; the
// group's counts stay right, so Wait (and the destructor) return.
TEST(TaskGroupTest, TasksThatThrowFailTheGroup) {
  struct Case {
    std::string name;
    bool threads;
    std::function<Error()> task;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad_alloc on a worker", true, []() -> Error { throw std::bad_alloc(); }, "out of memory"},
      {"other exception on a worker", true,
       []() -> Error { throw std::runtime_error("task broke"); }, "task broke"},
      {"bad_alloc on the caller", false, []() -> Error { throw std::bad_alloc(); },
       "out of memory"},
      {"other exception on the caller", false,
       []() -> Error { throw std::runtime_error("task broke"); }, "task broke"},
  };
  for (const Case& c : cases) {
    ThreadFaultsRefuseThreads(!c.threads);
    auto cancel = std::make_shared<CancelSignal>();
    std::atomic<int> ran{0};
    Error err;
    {
      TaskGroup g(2, cancel);
      g.Go([&] {
        ++ran;
        return Error();
      });
      g.Go(c.task);
      // Started after the failure, it sees the signal.
      g.Go([&]() -> Error {
        if (!cancel->Cancelled()) ++ran;
        return Error();
      });
      err = g.Wait();
      EXPECT_EQ(g.Wait(), err) << c.name << ": a second Wait gives the same";
    }
    ThreadFaultsRefuseThreads(false);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(cancel->Cancelled()) << c.name;
    if (!c.threads) {
      EXPECT_EQ(ran.load(), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace deltamend::taskgroup
