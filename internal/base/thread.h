// Starting a thread where the system may have none to give: under a task
// limit (ulimit -u, a container's or a service's) std::thread throws
// std::system_error, and in a capped address space the stack's allocation
// can throw std::bad_alloc. Every place that starts a thread can go on
// without it (fewer workers, or the work on the caller's thread), so the
// failure is a value here, never an exception.
#ifndef DELTAMEND_INTERNAL_BASE_THREAD_H_
#define DELTAMEND_INTERNAL_BASE_THREAD_H_

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace deltamend {

// Starts fn(args...) in *thread (which must not be running); false, with
// *thread left as it was, when no thread can be had.
template <typename F, typename... Args>
bool TryStartThread(std::thread& thread, F&& fn, Args&&... args) noexcept {
  try {
    thread = std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Appends a thread running fn(args...) to threads; false, with threads as
// they were, when no thread (or no room for one more entry) can be had.
template <typename F, typename... Args>
bool TryStartThread(std::vector<std::thread>& threads, F&& fn, Args&&... args) noexcept {
  try {
    threads.emplace_back(std::forward<F>(fn), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_THREAD_H_
