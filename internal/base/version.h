// The release of this program, as the -V line shows it and as the
// User-Agent of every HTTP request carries it.
#ifndef DELTAMEND_INTERNAL_BASE_VERSION_H_
#define DELTAMEND_INTERNAL_BASE_VERSION_H_

#define DELTAMEND_VERSION "0.8.0"

namespace deltamend {

inline constexpr const char* kVersion = DELTAMEND_VERSION;
inline constexpr const char* kUserAgent = "zsync/" DELTAMEND_VERSION;

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_VERSION_H_
