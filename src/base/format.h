// Texts as the message templates mean them: %q, %v of lists, durations, exit statuses.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::base {

// Go's %q: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// non-printable runes as \x.. / \u.... / \U........, invalid UTF-8 bytes as \x..; printable
// Unicode stays as it is.
std::string Quote(std::string_view s);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrintRune(char32_t r);

// %v of a list of texts: "[a b c]"; empty: "[]".
std::string FormatList(const std::vector<std::string>& items);

// Go's Duration.String: "0s", "100ms", "1.5s", "2m0s", "1h2m3s", "1.000001ms", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "exit status N" for a process exit code.
std::string ExitStatusText(int code);

// True when a and b are equal ignoring ASCII letter case (other bytes compare as they are,
// whatever the locale).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1 when `c` is none.
int HexDigitValue(char c);

// Trims ASCII white space (" \t\r\n\v\f") at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace quillo::base
