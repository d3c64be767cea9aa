#include "internal/workpool/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace deltamend::workpool {
namespace {

class Pool {
 public:
  Pool() {
    // Half the cores, two to four: checksums are only one stage of the
    // download, and the thread that receives the data (the stage that bounds
    // it) must not have to wait for a core. Four MD4 workers already verify
    // faster than a local server can send.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = std::clamp(cores / 2, 2, 4);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      MutexLock lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(std::function<void()> fn) DM_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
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
  // Written before the workers start and read after they are told to stop.
  std::vector<std::thread> threads_;
};

Pool& Get() {
  static Pool pool;
  return pool;
}

}  // namespace

void Run(std::function<void()> fn) { Get().Run(std::move(fn)); }

}  // namespace deltamend::workpool
