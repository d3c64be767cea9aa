#include "internal/taskgroup/task_group.h"

#include "internal/base/caught.h"
#include "internal/base/thread.h"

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
  std::function<Error()> own;
  {
    MutexLock lock(mu_);
    mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return inFlight_ < limit_; });
    // Queued before it is counted: a queue that cannot grow (a shortage)
    // throws to the caller with the counts as they were.
    queue_.push_back(std::move(task));
    ++inFlight_;
    // Workers are kept and reused; a new one is made only when the idle ones
    // cannot take every queued task, so there are never more than `limit`.
    if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(workers_.size()) < limit_) {
      // Without a thread the workers there are take the task in turn, and
      // with none the caller runs it now. The group then runs fewer tasks at
      // once, nothing else changes.
      TryStartThread("dm-range", workers_, [this] { worker(); });
    }
    if (!workers_.empty()) {
      cv_.notify_all();
      return;
    }
    // No worker: the queue held only this task.
    own = std::move(queue_.front());
    queue_.pop_front();
  }
  // A task that throws ends as one that failed, so the count that Wait
  // waits for still reaches zero.
  Error err = RunCaught(own);
  own = nullptr;
  MutexLock lock(mu_);
  finished(err);
}

void TaskGroup::finished(const Error& err) {
  if (err && !firstErr_) {
    firstErr_ = err;
    cancel_->Cancel();
  }
  --inFlight_;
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
    Error err = RunCaught(task);
    task = nullptr;  // release what the task captured before signalling its end
    mu_.Lock();
    finished(err);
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
