// The switches of the fault library (tests/preload/thread_faults.cc) for a
// test program that links it: threads refused, an allocation that fails.
#ifndef DELTAMEND_TESTS_SUPPORT_THREAD_FAULTS_H_
#define DELTAMEND_TESTS_SUPPORT_THREAD_FAULTS_H_

#include <cstddef>

extern "C" {
// While on is set, no thread can be started (pthread_create fails, EAGAIN).
void ThreadFaultsRefuseThreads(bool on);
// The thread starts refused so far in the process.
long ThreadFaultsRefusals();
// The next operator new of exactly size bytes on the calling thread throws
// std::bad_alloc (0: none).
void ThreadFaultsFailAllocation(size_t size);
}

#endif  // DELTAMEND_TESTS_SUPPORT_THREAD_FAULTS_H_
