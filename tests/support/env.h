// Setting environment variables for the length of a test.
#ifndef DELTAMEND_TESTS_SUPPORT_ENV_H_
#define DELTAMEND_TESTS_SUPPORT_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deltamend::testing {

// Sets (a value) or unsets (nullopt) variables; restores the earlier values
// on destruction. Only while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets every proxy variable (both cases) for the scope.
ScopedEnv NoProxyEnv();

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_ENV_H_
