// A library that tests preload (LD_PRELOAD) into a program under test to
// refuse it threads, or to make one allocation fail on a chosen thread, as
// a task limit or an address-space limit would. Each fault is switched on
// by a variable in the program's environment:
//
//   THREAD_FAULTS_NO_THREADS=1        pthread_create() fails with EAGAIN
//   THREAD_FAULTS_BAD_ALLOC_IN=NAME   the first operator new on a thread
//                                     named NAME (pthread_setname_np)
//                                     throws std::bad_alloc
//   THREAD_FAULTS_BAD_ALLOC_AFTER_REFUSAL=K
//                                     with THREAD_FAULTS_NO_THREADS, the
//                                     first operator new after the K-th
//                                     refused thread, on the thread that
//                                     asked for it, throws std::bad_alloc
//
// A program that links the library instead can also switch the refusal of
// threads on and off and count the refusals, and ask for the next
// allocation of a given size on its thread to fail, as a shortage would in
// the middle of a call (the functions below).
//
// Each allocation fault fires once; the allocations after it go through.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>

namespace {

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::atomic<bool> fired{false};
thread_local size_t failSize = 0;
std::atomic<long> refusals{0};
std::atomic<bool> refuseNow{false};
// Set on the thread whose thread start was the K-th refused, with the
// allocations to let through first: those of the std::system_error that
// std::thread throws for the refusal, which its caller catches.
thread_local bool armed = false;
thread_local int skip = 0;
// Counting the allocations of that exception, made here the same way.
thread_local bool counting = false;
thread_local int counted = 0;

int allocationsOfRefusal() {
  counting = true;
  counted = 0;
  { const std::system_error e(std::error_code(EAGAIN, std::generic_category())); }
  counting = false;
  return counted;
}

long number(const char* variable) {
  const char* value = getenv(variable);
  return value == nullptr ? 0 : strtol(value, nullptr, 10);
}

bool failHere(size_t size) {
  if (failSize == size && size != 0) {
    failSize = 0;
    return true;
  }
  if (fired.load(std::memory_order_relaxed)) return false;
  bool hit = false;
  if (armed) {
    if (skip > 0) {
      --skip;
      return false;
    }
    hit = true;
  } else {
    // Read once: the environment may change while threads allocate.
    static const char* const name = getenv("THREAD_FAULTS_BAD_ALLOC_IN");
    if (name != nullptr) {
      char own[16] = {};
      hit = prctl(PR_GET_NAME, own) == 0 && strcmp(own, name) == 0;
    }
  }
  return hit && !fired.exchange(true);
}

// Both forms of operator new: real's allocation, unless a fault is due.
void* allocate(void* (*real)(size_t), size_t size) {
  if (counting) {
    ++counted;
    return real(size);
  }
  if (failHere(size)) throw std::bad_alloc();
  return real(size);
}

}  // namespace

__attribute__((visibility("default"))) void* operator new(size_t size) {
  static const auto real = next<void* (*)(size_t)>("_Znwm");
  return allocate(real, size);
}

__attribute__((visibility("default"))) void* operator new[](size_t size) {
  static const auto real = next<void* (*)(size_t)>("_Znam");
  return allocate(real, size);
}

extern "C" {

// The next operator new of exactly size bytes on the calling thread throws
// std::bad_alloc (0: none).
__attribute__((visibility("default"))) void ThreadFaultsFailAllocation(size_t size) {
  failSize = size;
}

// While on is set, pthread_create() fails with EAGAIN, as under
// THREAD_FAULTS_NO_THREADS.
__attribute__((visibility("default"))) void ThreadFaultsRefuseThreads(bool on) {
  refuseNow.store(on);
}

// The thread starts refused so far.
__attribute__((visibility("default"))) long ThreadFaultsRefusals() { return refusals.load(); }

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  static const bool refuse = getenv("THREAD_FAULTS_NO_THREADS") != nullptr;
  if (refuse || refuseNow.load()) {
    static const long k = number("THREAD_FAULTS_BAD_ALLOC_AFTER_REFUSAL");
    if (++refusals == k) {
      skip = allocationsOfRefusal();
      armed = true;
    }
    return EAGAIN;
  }
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return real(thread, attr, start, arg);
}

}  // extern "C"
