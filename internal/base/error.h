// The one error type of the library.
//
// An Error is either empty (success) or carries a message and, when it wraps
// another error, that cause. Fixed error values (ErrEOF, ErrDataMismatch, ...)
// are made once with Error::New and compared by identity: Is() tells whether
// an error is, or wraps, a given value, so callers never compare strings.
//
// Wrapping puts the context first and the cause after ": ", which is the form
// of the system's messages ("could not open seed file x: unexpected EOF").
// Errors are cheap to copy (a shared, immutable representation).
#ifndef DELTAMEND_INTERNAL_BASE_ERROR_H_
#define DELTAMEND_INTERNAL_BASE_ERROR_H_

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace deltamend {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error value with its own identity. Use for fixed values held in a
  // global and compared with Is(), and for one-off messages alike.
  static Error New(std::string message);

  // printf-style message; the result has no cause.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  // "context: cause" keeping `cause` reachable through Is() (the %w form).
  // Wrapping an empty cause yields an error with the context alone.
  static Error Wrap(std::string context, const Error& cause);

  // An error that Is() kind, with a message of its own that tells the
  // details (kind's message is not repeated): for a fixed value that marks
  // a kind of failure whose cases each say more. cause() is kind.
  static Error Of(const Error& kind, std::string message);

  // "op path: strerror(errnum)" for a failed system call on a file, or
  // "op: strerror(errnum)" when path is empty.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;

  // The wrapped cause, or an empty Error.
  Error cause() const;

  // True when this error, or any cause it wraps, is `target` (identity).
  // An empty target matches only an empty error.
  bool Is(const Error& target) const;

  // Identity comparison (not message comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value together with an error, both meaningful at once where an operation
// reports partial progress with its failure (bytes read before an error).
template <class T>
struct Result {
  T value{};
  Error err;
};

// The cause of an allocation that could not be had (std::bad_alloc turned
// into a value): "out of memory". Wrapped with what was being allocated.
extern const Error ErrOutOfMemory;

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// Stops the process after writing "msg\n" to standard error. For broken
// internal contracts that no input can reach.
[[noreturn]] void Panic(const std::string& msg);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_ERROR_H_
