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
// Each allocation fault fires once in the process; the allocations after it
// go through.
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
std::atomic<long> refusals{0};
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

bool failHere() {
  if (fired.load(std::memory_order_relaxed)) return false;
  bool hit = false;
  if (armed) {
    if (skip > 0) {
      --skip;
      return false;
    }
    hit = true;
  } else {
    const char* name = getenv("THREAD_FAULTS_BAD_ALLOC_IN");
    if (name != nullptr) {
      char own[16] = {};
      hit = prctl(PR_GET_NAME, own) == 0 && strcmp(own, name) == 0;
    }
  }
  return hit && !fired.exchange(true);
}

}  // namespace

__attribute__((visibility("default"))) void* operator new(size_t size) {
  static const auto real = next<void* (*)(size_t)>("_Znwm");
  if (counting) {
    ++counted;
    return real(size);
  }
  if (failHere()) throw std::bad_alloc();
  return real(size);
}

__attribute__((visibility("default"))) void* operator new[](size_t size) {
  static const auto real = next<void* (*)(size_t)>("_Znam");
  if (counting) {
    ++counted;
    return real(size);
  }
  if (failHere()) throw std::bad_alloc();
  return real(size);
}

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  if (getenv("THREAD_FAULTS_NO_THREADS") != nullptr) {
    const long k = number("THREAD_FAULTS_BAD_ALLOC_AFTER_REFUSAL");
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
