// Starting a thread where the system may have none to give: under a task
// limit (ulimit -u, a container's or a service's) std::thread throws
// std::system_error, and in a capped address space the stack's allocation
// can throw std::bad_alloc. Every place that starts a thread can go on
// without it (fewer workers, or the work on the caller's thread), so the
// failure is a value here, never an exception.
//
// The body that a thread runs must let no exception escape (one that does
// ends the process): each catches at its top (internal/base/caught.h) and
// hands the failure to the side that waits for it.
#ifndef DELTAMEND_INTERNAL_BASE_THREAD_H_
#define DELTAMEND_INTERNAL_BASE_THREAD_H_

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace deltamend {

namespace thread_internal {

// fn, run under the thread name `name` (at most 15 characters; a string
// that lives as long as the program), by which a debugger, `top -H` and the
// tests tell the library's threads apart.
template <typename F>
auto Named(const char* name, F&& fn) {
  return [name, fn = std::forward<F>(fn)]() mutable {
    ::pthread_setname_np(::pthread_self(), name);
    fn();
  };
}

}  // namespace thread_internal

// Starts fn() in *thread (which must not be running), under the thread name
// `name`; false, with *thread left as it was, when no thread can be had.
template <typename F>
bool TryStartThread(const char* name, std::thread& thread, F&& fn) noexcept {
  try {
    thread = std::thread(thread_internal::Named(name, std::forward<F>(fn)));
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Appends a thread running fn() under the thread name `name` to threads;
// false, with threads as they were, when no thread (or no room for one more
// entry) can be had.
template <typename F>
bool TryStartThread(const char* name, std::vector<std::thread>& threads, F&& fn) noexcept {
  try {
    threads.emplace_back(thread_internal::Named(name, std::forward<F>(fn)));
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_THREAD_H_
