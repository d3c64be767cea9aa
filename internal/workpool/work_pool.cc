#include "internal/workpool/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

Pool& Get() {
  static Pool pool;
  return pool;
}

}  // namespace

void Run(std::function<void()> fn) { Get().Run(std::move(fn)); }

int Size() { return Get().size(); }

}  // namespace deltamend::workpool
