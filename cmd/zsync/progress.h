// The two progress displays of the front end, both drawn on standard
// error: the seed progress line and the download progress display.
#ifndef DELTAMEND_CMD_ZSYNC_PROGRESS_H_
#define DELTAMEND_CMD_ZSYNC_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "syncer.h"

namespace deltamend::zsync {

using Clock = std::chrono::steady_clock;
// (target bytes known, target bytes in all), as Syncer::Progress gives them.
using ProgressQuery = std::function<std::pair<int64_t, int64_t>()>;

// An elapsed time cut down to a whole multiple of 100 ms, written as 0s,
// 300ms, 1.5s, 2m0s, 1h0m3.1s.
std::string elapsedText(Clock::duration elapsed);

// The seed progress line for n of size bytes read, got target bytes known.
std::string seedProgressLine(Clock::duration elapsed, int64_t n, int64_t size, int64_t got);
// The download progress line (starting with "\r", no newline).
std::string downloadProgressLine(Clock::duration elapsed, int64_t got, int64_t startBytes,
                                 int64_t total);

// The seed progress callback of one seed file: draws a line each time the
// count passes into a further step of 0.5 % of the seed, and when it first
// reaches the seed's size.
class seedProgress {
 public:
  seedProgress(int64_t size, ProgressQuery progressOf);
  void operator()(int64_t n);

 private:
  int64_t size_;
  // A seed below 200 bytes would give a step of 0; it is drawn per byte.
  int64_t step_;
  int64_t last_ = 0;
  ProgressQuery progressOf_;
  Clock::time_point start_;
};

// The download progress display: a line per attempt on a URL and a redraw
// of the progress line once a period on a task of its own (none when no
// thread can be started: the redraws are then left out). Use:
// NewProgressReporter, progress (the FetchProgressFunc body), Close.
class progressReporter {
 public:
  static std::unique_ptr<progressReporter> NewProgressReporter(Syncer& zs);
  // For tests: any progress source and redraw period.
  static std::unique_ptr<progressReporter> NewProgressReporter(
      ProgressQuery progressOf, Clock::duration period = std::chrono::seconds(1));

  // Closes if not yet closed.
  ~progressReporter();
  progressReporter(const progressReporter&) = delete;
  progressReporter& operator=(const progressReporter&) = delete;

  // Called on the caller's thread before (FetchStarted) and after
  // (FetchFinished, or with the attempt's error) each URL attempt. Takes
  // mu_, then (through the progress source) the engine's own lock.
  void progress(const std::string& url, int event, const Error& err) DM_EXCLUDES(mu_);

  // Stops the redraws. When it returns the display task has ended, so no
  // redraw reads the transfer any more. Takes no lock of the display, and
  // must not be called with one held (the task may be waiting for mu_).
  // Gives the error that ended the task early (a redraw that threw, such
  // as for a shortage), or none.
  Error Close() DM_EXCLUDES(mu_, stopMu_);

 private:
  progressReporter(ProgressQuery progressOf, Clock::duration period);
  void showProgress() DM_REQUIRES(mu_);
  void ShowProgressLoop() DM_EXCLUDES(mu_, stopMu_);

  // Lock order: mu_ is taken before the engine's lock (the progress source
  // takes it inside), never after it; stopMu_ is never held with another.
  Mutex mu_;  // every redraw and every progress call
  ProgressQuery progressOf_ DM_GUARDED_BY(mu_);
  Clock::time_point startTime_ DM_GUARDED_BY(mu_);
  int64_t startBytes_ DM_GUARDED_BY(mu_) = 0;
  const Clock::duration period_;

  // The stop signal of the display task.
  Mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ DM_GUARDED_BY(stopMu_) = false;
  // Written by the display task as it ends, read after it is joined.
  Error failure_;
  std::thread task_;
};

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_PROGRESS_H_
