// A cancellation signal that several threads share: one cancels, the others
// look and stop early.
#ifndef DELTAMEND_INTERNAL_BASE_CANCEL_H_
#define DELTAMEND_INTERNAL_BASE_CANCEL_H_

#include <atomic>

namespace deltamend {

// A cancellation signal shared by the requests of one attempt. Once
// cancelled, requests using it are abandoned and new ones fail at once.
class CancelSignal {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_CANCEL_H_
