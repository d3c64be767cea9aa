/*
 * Builds Error values as shared, immutable Rep nodes whose cause pointers form a chain, so Is()
 * can walk from an error through everything it wraps and compare node addresses. New, Format and
 * FromErrno make nodes without a cause, while Wrap and Of link a new node to an existing one.
 * VSprintf sizes formatted text with a stack buffer first, and Panic writes straight to descriptor
 * 2 before aborting.
 */
#include "internal/base/error.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace deltamend {

const Error ErrOutOfMemory = Error::New("out of memory");

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  return New(std::move(msg));
}

Error Error::Wrap(std::string context, const Error& cause) {
  if (!cause) return New(std::move(context));
  context += ": ";
  context += cause.message();
  // The cause's own Rep is linked rather than rebuilt, so the identity that Is() compares survives
  // any number of wrappings.
  return Error(std::make_shared<const Rep>(Rep{std::move(context), cause.rep_}));
}

Error Error::Of(const Error& kind, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind.rep_}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  msg += strerror_r(errnum, buf, sizeof buf);
  return New(std::move(msg));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target has no node to find in a chain, so only an empty error matches it.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // Example: n = 300 overflows the 256-byte buffer, so 301 bytes are allocated to hold the
  // terminator vsnprintf writes, and resize then drops it. ap is still unread here because the
  // first pass used only its copy.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(n);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

void Panic(const std::string& msg) {
  std::string line = msg + "\n";
  // Unbuffered, so the text is out before the process stops.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace deltamend
