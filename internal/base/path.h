// Lexical handling of slash-separated paths: no file system is consulted.
#ifndef DELTAMEND_INTERNAL_BASE_PATH_H_
#define DELTAMEND_INTERNAL_BASE_PATH_H_

#include <string>
#include <string_view>

namespace deltamend {

// Repeated "/" become one, "." elements go, and an element followed by ".."
// goes with it (a ".." at the start of a relative path stays, one at the
// root is dropped). An empty result is ".".
std::string CleanPath(std::string_view path);

// The last element, trailing slashes ignored: "." for an empty path, "/" for
// slashes only.
std::string BaseName(std::string_view path);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_PATH_H_
