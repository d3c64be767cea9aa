// The %q form of a text: in double quotes, with backslash escapes for what
// cannot be shown as it is.
#ifndef DELTAMEND_INTERNAL_BASE_QUOTE_H_
#define DELTAMEND_INTERNAL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace deltamend {

// Printable characters stay as they are; '"' and '\' get a backslash; \a \b
// \f \n \r \t \v name their control characters; other control characters and
// every byte that is not valid UTF-8 become \xHH; other unprintable code
// points become \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_QUOTE_H_
