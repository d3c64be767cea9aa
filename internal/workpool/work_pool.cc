#include "internal/workpool/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "internal/base/caught.h"
#include "internal/base/mutex.h"
#include "internal/base/thread.h"

namespace deltamend::workpool {
namespace {

class Pool {
 public:
  // The workers start with the first piece.
  Pool() = default;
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

  void Run(std::function<void()> fn) noexcept DM_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // A pool that got no thread (a task limit, a capped address space)
      // tries again, as the limit may have eased; but only after twice as
      // many pieces as at its last try, so that a long download without
      // threads costs a few failed starts, not one per piece.
      if (threads_.empty() && ++piecesAlone_ >= nextTry_) {
        startWorkers();
        nextTry_ = 2 * piecesAlone_;
      }
      if (!threads_.empty()) {
        // A queue that cannot grow leaves the piece to the caller.
        try {
          queue_.push_back(std::move(fn));
          fn = nullptr;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (fn) {
      (void)RunCaught(fn);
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
    while (static_cast<int>(threads_.size()) < n &&
           TryStartThread("dm-pool", threads_, [this] { work(); })) {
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
      (void)RunCaught(fn);
      fn = nullptr;
      mu_.Lock();
    }
    mu_.Unlock();
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ DM_GUARDED_BY(mu_);
  bool closing_ DM_GUARDED_BY(mu_) = false;
  // Pieces handed in while the pool had no thread, and the count at which
  // it tries to start its threads (again).
  int64_t piecesAlone_ DM_GUARDED_BY(mu_) = 0;
  int64_t nextTry_ DM_GUARDED_BY(mu_) = 1;
  std::vector<std::thread> threads_ DM_GUARDED_BY(mu_);
};

Pool& Get() {
  static Pool pool;
  return pool;
}

}  // namespace

void Run(std::function<void()> fn) noexcept { Get().Run(std::move(fn)); }

}  // namespace deltamend::workpool
