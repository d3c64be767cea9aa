#include "cmd/zsync/progress.h"

#include <cmath>

#include "cmd/zsync/output.h"
#include "internal/base/caught.h"
#include "internal/base/thread.h"
#include "internal/uri/uri.h"

namespace deltamend::zsync {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// A number in "%<width>.1f" form; a value that is not finite is written
// +Inf, -Inf or NaN rather than the C library's inf/nan.
std::string fixed1(double v, int width) {
  if (std::isfinite(v)) return Sprintf("%*.1f", width, v);
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Sprintf("%*s", width, text);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string elapsedText(Clock::duration elapsed) {
  int64_t ms = duration_cast<std::chrono::milliseconds>(elapsed).count();
  ms -= ms % 100;
  if (ms <= 0) return "0s";
  if (ms < 1000) return Sprintf("%lldms", static_cast<long long>(ms));
  const int64_t tenths = (ms / 100) % 10;
  int64_t secs = ms / 1000;
  const int64_t hours = secs / 3600;
  const int64_t minutes = (secs / 60) % 60;
  secs %= 60;
  std::string out;
  if (hours > 0) out += Sprintf("%lldh", static_cast<long long>(hours));
  if (hours > 0 || minutes > 0) out += Sprintf("%lldm", static_cast<long long>(minutes));
  out += Sprintf("%lld", static_cast<long long>(secs));
  if (tenths != 0) out += Sprintf(".%lld", static_cast<long long>(tenths));
  return out + "s";
}

std::string seedProgressLine(Clock::duration elapsed, int64_t n, int64_t size, int64_t got) {
  const double rate = static_cast<double>(n) / seconds(elapsed) / 1e6;
  const double processed = 100.0 * static_cast<double>(n) / static_cast<double>(size);
  const double useful = 100.0 * (static_cast<double>(got) / static_cast<double>(n));
  return elapsedText(elapsed) + " " + fixed1(rate, 3) + "MBps " + fixed1(processed, 0) +
         "% processed; " + fixed1(useful, 0) + "% useful \r";
}

std::string downloadProgressLine(Clock::duration elapsed, int64_t got, int64_t startBytes,
                                 int64_t total) {
  const double rate = static_cast<double>(got - startBytes) / seconds(elapsed) / 1e6;
  const double share = static_cast<double>(got) / static_cast<double>(total) * 100.0;
  std::string shareText = std::isfinite(share) ? Sprintf("%02.1f", share) : fixed1(share, 2);
  std::string line(1, '\r');
  line += elapsedText(elapsed);
  line += ' ';
  line += fixed1(rate, 3) + "MBps " + shareText + "% of target obtained";
  return line;
}

seedProgress::seedProgress(int64_t size, ProgressQuery progressOf)
    : size_(size),
      step_(size / 200 > 0 ? size / 200 : 1),
      progressOf_(std::move(progressOf)),
      start_(Clock::now()) {}

void seedProgress::operator()(int64_t n) {
  // A line for each further step, and one when the count first reaches the
  // seed's size, though that lies in the step of the line before: the last
  // line shows the whole seed and what it gave in the end.
  const bool reachesEnd = n >= size_ && last_ < size_;
  if (n / step_ <= last_ / step_ && !reachesEnd) return;
  const int64_t got = progressOf_().first;
  writeStderr(seedProgressLine(Clock::now() - start_, n, size_, got));
  last_ = n;
}

std::unique_ptr<progressReporter> progressReporter::NewProgressReporter(Syncer& zs) {
  return NewProgressReporter([&zs] { return zs.Progress(); });
}

std::unique_ptr<progressReporter> progressReporter::NewProgressReporter(ProgressQuery progressOf,
                                                                        Clock::duration period) {
  std::unique_ptr<progressReporter> r(new progressReporter(std::move(progressOf), period));
  // Without a thread the download goes on without the redraws, and each
  // attempt's lines and its last progress line are still drawn by the
  // caller.
  TryStartThread("dm-progress", r->task_, [p = r.get()] {
    // A redraw that fails (a shortage) ends the redraws; Close hands the
    // failure to the run.
    p->failure_ = RunCaught([p] { p->ShowProgressLoop(); });
  });
  return r;
}

progressReporter::progressReporter(ProgressQuery progressOf, Clock::duration period)
    : progressOf_(std::move(progressOf)), startTime_(Clock::now()), period_(period) {}

progressReporter::~progressReporter() { Close(); }

void progressReporter::showProgress() {
  const auto [got, total] = progressOf_();
  writeStderr(downloadProgressLine(Clock::now() - startTime_, got, startBytes_, total));
}

void progressReporter::ShowProgressLoop() {
  Clock::time_point next = Clock::now() + period_;
  for (;;) {
    {
      MutexLock lock(stopMu_);
      const auto stopped = [this]() DM_REQUIRES(stopMu_) { return stopped_; };
      if (stopMu_.AwaitFor(stopCv_, next - Clock::now(), stopped)) return;
    }
    {
      MutexLock lock(mu_);
      showProgress();
    }
    // Like a ticker, drop the ticks that a slow redraw missed.
    const Clock::time_point now = Clock::now();
    next += period_;
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
  }
}

void progressReporter::progress(const std::string& url, int event, const Error& err) {
  MutexLock lock(mu_);
  if (err) {
    printfStderr("failed to complete download from %s: %s\n", uri::MaskPassword(url).c_str(),
                 err.message().c_str());
    return;
  }
  if (event == FetchStarted) {
    startTime_ = Clock::now();
    startBytes_ = progressOf_().first;
    printfStderr("downloading new blocks from %s:\n", uri::MaskPassword(url).c_str());
  } else if (event == FetchFinished) {
    showProgress();
    writeStderr("\n");
  }
}

Error progressReporter::Close() {
  {
    MutexLock lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  // Waiting for the task means no redraw can still be reading the transfer
  // when the caller goes on to finalise it.
  if (task_.joinable()) task_.join();
  // The task has ended: its result is the caller's now.
  return failure_;
}

}  // namespace deltamend::zsync
