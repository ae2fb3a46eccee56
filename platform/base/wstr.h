// UTF-16 strings of the program: lossless conversion to and from the UTF-8
// bytes the system uses, the small string helpers, and the formatter for the
// program's texts.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace win {

// Bytes that are not valid UTF-8 become lone surrogates U+DC80..U+DCFF, so
// every file name survives the round trip to UTF-16 and back.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Utf8ToUtf16 appending to `out`, which grows at most once, before the first
// unit is written: converting into an empty string with room reserved leaves
// no other copy of the text behind (for secrets).
void AppendUtf8AsUtf16(std::string_view utf8, std::u16string* out);

int lstrlenW(LPCWSTR s);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Copies at most max_units - 1 units and always terminates (max_units > 0).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max_units);
// Copies src into a buffer of `capacity` units; fails (returns false, copies
// nothing) when src with its terminator does not fit.
bool CopyStringW(LPWSTR dst, size_t capacity, LPCWSTR src);
bool AppendStringW(LPWSTR dst, size_t capacity, LPCWSTR src);

// Formats into a buffer of 1024 units, as the system's formatter does for the
// program's texts. Conversions: %s (UTF-16 string), %S (UTF-8 string), %d,
// %u, %c, %x, %X, with optional zero flag and width (%02X, %04X, %08X, %2d),
// and %%. Output is cut at 1023 units. Returns the number of units written.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
// The same with an explicit capacity in units.
int FormatW(LPWSTR buffer, size_t capacity, LPCWSTR format, ...);
int FormatVW(LPWSTR buffer, size_t capacity, LPCWSTR format, va_list args);

}  // namespace win
