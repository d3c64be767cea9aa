#include "internal/taskgroup/task_group.h"

namespace deltamend::taskgroup {

namespace {

std::shared_ptr<CancelSignal> orNew(std::shared_ptr<CancelSignal> cancel) {
  return cancel ? std::move(cancel) : std::make_shared<CancelSignal>();
}

}  // namespace

TaskGroup::TaskGroup(int limit, std::shared_ptr<CancelSignal> cancel)
    : limit_(limit < 1 ? 1 : limit), cancel_(orNew(std::move(cancel))) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error()> task) {
  MutexLock lock(mu_);
  mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return inFlight_ < limit_; });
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
  mu_.Lock();
  for (;;) {
    ++idle_;
    mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) break;  // closing
    std::function<Error()> task = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    Error err = task();
    task = nullptr;  // release what the task captured before signalling its end
    mu_.Lock();
    if (err && !firstErr_) {
      firstErr_ = err;
      cancel_->Cancel();
    }
    --inFlight_;
    cv_.notify_all();
  }
  mu_.Unlock();
}

Error TaskGroup::Wait() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return inFlight_ == 0; });
    closing_ = true;
    cv_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  MutexLock lock(mu_);
  closing_ = false;
  return firstErr_;
}

}  // namespace deltamend::taskgroup
