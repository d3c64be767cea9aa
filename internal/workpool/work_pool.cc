#include "internal/workpool/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread.h"

namespace deltamend::workpool {
namespace {

class Pool {
 public:
  Pool() {
    MutexLock lock(mu_);
    startWorkers();
  }
  ~Pool() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      closing_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }

  void Run(std::function<void()> fn) DM_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // A pool that got no thread (a task limit, a capped address space)
      // tries again, as the limit may have eased; without one the caller
      // runs the piece itself, which never waits for another piece.
      if (threads_.empty()) startWorkers();
      if (!threads_.empty()) {
        queue_.push_back(std::move(fn));
        fn = nullptr;
      }
    }
    if (fn) {
      fn();
      return;
    }
    cv_.notify_one();
  }

 private:
  // Starts the workers that can be had, up to the pool's size.
  void startWorkers() DM_REQUIRES(mu_) {
    // Half the cores, two to four: checksums are only one stage of the
    // download, and the thread that receives the data (the stage that bounds
    // it) must not have to wait for a core. Four MD4 workers already verify
    // faster than a local server can send.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = std::clamp(cores / 2, 2, 4);
    // Fewer workers where no more can be had: every piece still runs, on
    // the ones there are.
    while (static_cast<int>(threads_.size()) < n && TryStartThread(threads_, [this] { work(); })) {
    }
  }

  void work() DM_EXCLUDES(mu_) {
    mu_.Lock();
    for (;;) {
      mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;  // closing
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      fn();
      fn = nullptr;
      mu_.Lock();
    }
    mu_.Unlock();
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ DM_GUARDED_BY(mu_);
  bool closing_ DM_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ DM_GUARDED_BY(mu_);
};

Pool& Get() {
  static Pool pool;
  return pool;
}

}  // namespace

void Run(std::function<void()> fn) { Get().Run(std::move(fn)); }

}  // namespace deltamend::workpool
