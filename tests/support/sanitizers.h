// Whether the tests are built with AddressSanitizer, under GCC or clang.
// Its shadow memory takes terabytes of address space, so a test that caps
// the address space (RLIMIT_AS) cannot run under it.
#ifndef DELTAMEND_TESTS_SUPPORT_SANITIZERS_H_
#define DELTAMEND_TESTS_SUPPORT_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define DELTAMEND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DELTAMEND_ASAN 1
#endif
#endif

#endif  // DELTAMEND_TESTS_SUPPORT_SANITIZERS_H_
