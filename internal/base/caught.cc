#include "internal/base/caught.h"

#include <exception>
#include <new>

namespace deltamend {
namespace {

// The message is a new allocation, which a shortage can refuse as well.
Error errorWithText(const char* text) noexcept {
  try {
    return Error::New(text);
  } catch (...) {
    return ErrOutOfMemory;
  }
}

}  // namespace

Error CurrentExceptionError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  } catch (const std::exception& e) {
    return errorWithText(e.what());
  } catch (...) {
    return errorWithText("unknown exception");
  }
}

}  // namespace deltamend
