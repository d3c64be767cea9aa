/*
 * ScopedEnv records each variable's value before changing it and puts the records back in reverse
 * order when it is destroyed. NoProxyEnv builds one that unsets the proxy variables.
 */
#include "tests/support/env.h"

#include <cstdlib>

namespace deltamend::testing {

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied, since getenv's pointer may not stay valid after setenv.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // In reverse order, a name listed twice ends with its first record, the value from before both
  // changes.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv NoProxyEnv() {
  // Returned as a prvalue and so built in place, which a type with deleted copying needs.
  return ScopedEnv({{"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt}});
}

}  // namespace deltamend::testing
