// A bounded group of tasks that share one cancellation signal.
//
// Beside internal/workpool, on purpose: the two serve different work. A
// TaskGroup belongs to one download attempt and runs its blocking I/O tasks
// (range requests, which wait on the network for as long as a transfer
// takes) on threads of its own, with a limit, the first error kept and the
// rest cancelled, and Wait to end the attempt. The work pool is one
// process-wide set of CPU workers for short pieces that never block. The
// range tasks hand their data to pieces on the work pool and wait for them:
// were they run on the pool's workers, they could occupy every worker and
// wait for pieces that no worker is left to run.
#ifndef DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_
#define DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace deltamend::taskgroup {

// Runs tasks on worker threads with at most `limit` in flight. The first task
// to fail (first in time) cancels the group's signal and its error is kept;
// later errors are dropped. Tasks read the signal to stop early. Go and Wait
// are called from one thread, the owner's.
class TaskGroup {
 public:
  // limit must be at least 1. cancel may be shared with the tasks.
  TaskGroup(int limit, std::shared_ptr<CancelSignal> cancel);
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task; blocks while `limit` tasks are in flight. When no thread
  // can be started, the group's running workers take the task in turn, or,
  // with none, the caller runs it before Go returns. A task that throws
  // ends as one that failed with the exception's error (CurrentExceptionError).
  // Throws, with nothing started, only where the task cannot be queued.
  void Go(std::function<Error()> task) DM_EXCLUDES(mu_);
  // Waits until every started task has ended; returns the first failure.
  Error Wait() DM_EXCLUDES(mu_);

 private:
  void worker() DM_EXCLUDES(mu_);
  // Records the end of a task that gave err.
  void finished(const Error& err) DM_REQUIRES(mu_);

  const int limit_;
  const std::shared_ptr<CancelSignal> cancel_;
  Mutex mu_;
  std::condition_variable cv_;  // queue, slot and shutdown changes
  std::deque<std::function<Error()>> queue_ DM_GUARDED_BY(mu_);
  int inFlight_ DM_GUARDED_BY(mu_) = 0;  // queued or running
  int idle_ DM_GUARDED_BY(mu_) = 0;      // workers waiting for a task
  bool closing_ DM_GUARDED_BY(mu_) = false;
  Error firstErr_ DM_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ DM_GUARDED_BY(mu_);
};

}  // namespace deltamend::taskgroup

#endif  // DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_
