// A bounded group of tasks that share one cancellation signal.
#ifndef DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_
#define DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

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

  // Starts task; blocks while `limit` tasks are in flight.
  void Go(std::function<Error()> task);
  // Waits until every started task has ended; returns the first failure.
  Error Wait();

  const std::shared_ptr<CancelSignal>& cancel() const { return cancel_; }

 private:
  void worker();

  const int limit_;
  std::shared_ptr<CancelSignal> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;  // queue, slot and shutdown changes
  std::deque<std::function<Error()>> queue_;
  int inFlight_ = 0;  // queued or running
  int idle_ = 0;      // workers waiting for a task
  bool closing_ = false;
  Error firstErr_;
  std::vector<std::thread> workers_;
};

}  // namespace deltamend::taskgroup

#endif  // DELTAMEND_INTERNAL_TASKGROUP_TASK_GROUP_H_
