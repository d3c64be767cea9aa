#include "internal/taskgroup/task_group.h"

namespace deltamend::taskgroup {

TaskGroup::TaskGroup(int limit, std::shared_ptr<CancelSignal> cancel)
    : limit_(limit < 1 ? 1 : limit), cancel_(std::move(cancel)) {
  if (!cancel_) cancel_ = std::make_shared<CancelSignal>();
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error()> task) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return inFlight_ < limit_; });
  ++inFlight_;
  queue_.push_back(std::move(task));
  // Workers are kept and reused; a new one is made only when the idle ones
  // cannot take every queued task, so there are never more than `limit`.
  if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(workers_.size()) < limit_) {
    workers_.emplace_back([this] { worker(); });
  }
  cv_.notify_all();
}

void TaskGroup::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) return;  // closing
    std::function<Error()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Error err = task();
    task = nullptr;  // release what the task captured before signalling its end
    lock.lock();
    if (err && !firstErr_) {
      firstErr_ = err;
      cancel_->Cancel();
    }
    --inFlight_;
    cv_.notify_all();
  }
}

Error TaskGroup::Wait() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ == 0; });
    closing_ = true;
    cv_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(mu_);
  closing_ = false;
  return firstErr_;
}

}  // namespace deltamend::taskgroup
