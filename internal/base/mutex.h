// A mutex whose lock rules the compiler checks.
//
// Clang's -Wthread-safety reads the attributes below: state marked
// DM_GUARDED_BY(mu_) may only be touched with mu_ held, and a function marked
// DM_REQUIRES(mu_) may only be called with it held. libstdc++'s std::mutex
// carries no such attributes, so the code uses Mutex and MutexLock instead.
// GCC ignores the attributes.
#ifndef DELTAMEND_INTERNAL_BASE_MUTEX_H_
#define DELTAMEND_INTERNAL_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DM_THREAD_ANNOTATION(x)
#endif

#define DM_CAPABILITY(x) DM_THREAD_ANNOTATION(capability(x))
#define DM_SCOPED_CAPABILITY DM_THREAD_ANNOTATION(scoped_lockable)
#define DM_GUARDED_BY(x) DM_THREAD_ANNOTATION(guarded_by(x))
#define DM_PT_GUARDED_BY(x) DM_THREAD_ANNOTATION(pt_guarded_by(x))
#define DM_REQUIRES(...) DM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DM_EXCLUDES(...) DM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DM_ACQUIRE(...) DM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DM_RELEASE(...) DM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DM_ACQUIRED_BEFORE(...) DM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define DM_ACQUIRED_AFTER(...) DM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define DM_NO_THREAD_SAFETY_ANALYSIS DM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace deltamend {

// A non-recursive mutex. Not copyable or movable.
class DM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() DM_ACQUIRE() { mu_.lock(); }
  void Unlock() DM_RELEASE() { mu_.unlock(); }

  // Blocks on cv until pred() holds; the mutex must be held and is held again
  // on return. pred runs with the mutex held.
  template <typename Pred>
  void Await(std::condition_variable& cv, Pred pred) DM_REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    cv.wait(lk, pred);
    lk.release();
  }

  // As Await, but gives up after timeout; returns pred()'s last value.
  template <typename Rep, typename Period, typename Pred>
  bool AwaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Pred pred)
      DM_REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    bool ok = cv.wait_for(lk, timeout, pred);
    lk.release();
    return ok;
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the length of a scope.
class DM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) DM_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() DM_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_MUTEX_H_
