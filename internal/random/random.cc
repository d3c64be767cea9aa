#include "internal/random/random.h"

#include <random>

#include "internal/base/mutex.h"

namespace deltamend::random {
namespace {

// The process's one generator, seeded from the system on first use.
struct Source {
  Mutex mu;
  std::mt19937_64 engine DM_GUARDED_BY(mu);

  Source() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    MutexLock lock(mu);
    engine.seed(seq);
  }
};

}  // namespace

int64_t Intn(int64_t n) {
  static Source source;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  MutexLock lock(source.mu);
  return dist(source.engine);
}

}  // namespace deltamend::random
