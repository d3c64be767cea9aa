// One set of worker threads for the whole process, for short pieces of CPU
// work such as the block digests of a download. Concurrent downloads share
// it, so they share the machine's cores instead of each starting threads of
// their own.
//
// Beside internal/taskgroup, on purpose: that one runs the blocking I/O
// tasks of one download attempt (bounded, cancellable, with a first error and
// a Wait), on threads of its own. Pieces here are short CPU work that never
// waits; I/O tasks that wait for such pieces must not hold these workers.
#ifndef DELTAMEND_INTERNAL_WORKPOOL_WORK_POOL_H_
#define DELTAMEND_INTERNAL_WORKPOOL_WORK_POOL_H_

#include <functional>

namespace deltamend::workpool {

// Runs fn on one of the shared workers; pieces start in the order given.
// The workers start on first use, one per two hardware threads (from two to
// four), and stop when the process exits. When no worker can be started (or
// the piece cannot be queued), fn runs on the calling thread before Run
// returns; a pool without workers tries to start them again at the 2nd,
// 4th, 8th, ... piece that it gets without them. fn must not wait for other
// pieces, and reports its own failures: an exception that it lets escape is
// dropped, on a worker and on the calling thread alike, so that it ends
// neither the process nor the caller.
void Run(std::function<void()> fn) noexcept;

}  // namespace deltamend::workpool

#endif  // DELTAMEND_INTERNAL_WORKPOOL_WORK_POOL_H_
