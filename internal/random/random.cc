#include "internal/random/random.h"

#include <mutex>
#include <random>

namespace deltamend::random {

int64_t Intn(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(mu);
  return dist(engine);
}

}  // namespace deltamend::random
