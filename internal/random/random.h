// Uniform pseudo-random integers, seeded differently on every run: the
// process's one source of randomness (URL choice, working-file names).
#ifndef DELTAMEND_INTERNAL_RANDOM_RANDOM_H_
#define DELTAMEND_INTERNAL_RANDOM_RANDOM_H_

#include <cstdint>

namespace deltamend::random {

// A uniform integer in [0, n); n must be at least 1. Any thread.
int64_t Intn(int64_t n);

}  // namespace deltamend::random

#endif  // DELTAMEND_INTERNAL_RANDOM_RANDOM_H_
