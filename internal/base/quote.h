// Outside text as it is shown: the %q form of a text, in double quotes with
// backslash escapes for what cannot be shown as it is; and the form in which
// messages insert outside text, with every control character escaped.
#ifndef DELTAMEND_INTERNAL_BASE_QUOTE_H_
#define DELTAMEND_INTERNAL_BASE_QUOTE_H_

#include <cstdarg>
#include <string>
#include <string_view>

namespace deltamend {

// Printable characters stay as they are; '"' and '\' get a backslash; \a \b
// \f \n \r \t \v name their control characters; other control characters and
// every byte that is not valid UTF-8 become \xHH; other unprintable code
// points become \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

// Text from outside (a server, a control file, a path) as a terminal may
// receive it: every control character, that is every byte from 0x00 to 0x1F
// and 0x7F, becomes \xhh in lower-case hex ("\x1b"), so no escape sequence,
// carriage return or line break of the text's author reaches the terminal.
// Every other byte stays as it is, those of UTF-8 sequences included.
std::string EscapeControls(std::string_view s);

// Sprintf for a message that inserts outside text: the text that a %s or %c
// conversion (or a wide %ls, %lc) inserts goes through EscapeControls, while the format's own
// text (its "\n" and "\r" included) and every other conversion come out as
// Sprintf writes them. A message shown on a terminal is built with this.
std::string SprintfEscaped(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintfEscaped(const char* fmt, va_list ap);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_QUOTE_H_
