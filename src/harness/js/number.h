// Number reading and writing of the script language, and the double-to-integer
// conversions every index, width and count goes through.
//
// The conversions are total: NaN, the infinities and values beyond the 64-bit range have
// a defined result, so no script can reach undefined behaviour through them.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harness::js {

// Reads a whole text as one floating-point literal: decimal with optional fraction and
// exponent, hexadecimal with a required binary exponent, or inf/infinity/nan in any case,
// each with an optional sign; single underscores between digits (or right after "0x").
// No value for anything else, or for a value beyond the double range.
std::optional<double> ReadNumber(std::string_view text);

// The language's number text: integers below 1e15 plainly, else the shortest
// round-trip digits, with an exponent ("1e+15", "1e-05") when it is below -4 or at least 6.
std::string FormatNumber(double d);
void AppendNumber(std::string& out, double d);

// Truncates toward zero; NaN gives 0, values beyond the range saturate.
std::int64_t TruncInt64(double d);
// True when d is integral and lies in the signed 64-bit range.
bool IsInt64(double d);

}  // namespace harness::js
