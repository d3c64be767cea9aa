// Exceptions turned into errors where none may pass: at the top of a thread's
// body (one that escapes ends the whole process) and in a function that a C
// library calls back (one that unwinds through the library's frames is
// undefined). The failure then reaches the waiting side as an ordinary
// Error, the way every other failure does.
#ifndef DELTAMEND_INTERNAL_BASE_CAUGHT_H_
#define DELTAMEND_INTERNAL_BASE_CAUGHT_H_

#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace deltamend {

// The error that the exception being handled stands for; call it only in a
// catch block. std::bad_alloc gives ErrOutOfMemory itself ("out of memory",
// which needs no allocation); any other exception the text of its what()
// (or "unknown exception"), and ErrOutOfMemory where even that text cannot
// be had.
Error CurrentExceptionError() noexcept;

// Runs fn() and gives its error: the Error that fn returns (none when it
// returns nothing), or the error of any exception it throws.
template <typename F>
Error RunCaught(F&& fn) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(fn)();
      return Error();
    } else {
      return std::forward<F>(fn)();
    }
  } catch (...) {
    return CurrentExceptionError();
  }
}

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_CAUGHT_H_
