/*
 * Converts between UTF-8 and UTF-16 losslessly, and provides C-string helpers and a small
 * printf-style formatter that writes UTF-16. Decoding is strict. Each byte that does not start a
 * valid sequence becomes the unit 0xDC00 plus the byte, and encoding turns units U+DC80..U+DCFF
 * back into that byte. The formatters render numbers with snprintf, pass the digits through
 * Utf8ToUtf16, then pad and cut the result to the given capacity.
 */
#include "platform/base/wstr.h"

#include <cstdio>
#include <cstring>

namespace win {
namespace {

// Code points above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 gives 0xF600,
// so the high unit is 0xD800+0x3D = 0xD83D and the low unit is 0xDC00+0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  AppendUtf8AsUtf16(in, &out);
  return out;
}

void AppendUtf8AsUtf16(std::string_view in, std::u16string* target) {
  std::u16string& out = *target;
  // One unit at most per byte: the string grows once, before the first unit.
  out.reserve(out.size() + in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte fixes the length and the smallest value allowed. C0 and C1 are excluded, since
    // they could only start overlong two-byte forms. Stray continuation bytes 80..BF and F5..FF
    // leave len at 0 and are escaped.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4; cp = b0 & 0x07; min = 0x10000;
    }
    // A sequence cut off by the end of the input fails here. The loop below stops at the first
    // byte that is not of the form 10xxxxxx.
    bool ok = len > 0 && i + len <= in.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Encoded surrogates are refused too: they would collide with the escapes.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh. The bytes FF 41
      // become U+DCFF and then 'A'.
      out.push_back(static_cast<char16_t>(0xDC00 + b0));  // escape one byte
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    // The pair is recombined as the inverse of AppendUtf16, so D83D DE00 gives back U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));  // an escaped byte goes back as it was
      continue;
    }
    // Any other lone surrogate is written in the generalised 3-byte form.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// A null pointer counts as an empty string.
int lstrlenW(LPCWSTR s) {
  if (s == nullptr) return 0;
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Compares by unit value and stops at the first difference or at the end of a. The result is only
// -1, 0 or 1.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return (*a < *b) ? -1 : (*a > *b ? 1 : 0);
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max_units) {
  // With max_units <= 0, dst is left untouched and not even terminated.
  if (max_units <= 0) return dst;
  int i = 0;
  for (; i < max_units - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

bool CopyStringW(LPWSTR dst, size_t capacity, LPCWSTR src) {
  const size_t n = static_cast<size_t>(lstrlenW(src));
  // n + 1 counts the terminator, so a capacity of 4 takes "abc" but not "abcd".
  if (n + 1 > capacity) return false;
  std::memcpy(dst, src, (n + 1) * sizeof(WCHAR));
  return true;
}

// The remaining room is capacity minus the current length, and src's first unit overwrites dst's
// terminator. An unterminated dst within capacity fails before any write.
bool AppendStringW(LPWSTR dst, size_t capacity, LPCWSTR src) {
  const size_t have = static_cast<size_t>(lstrlenW(dst));
  if (have >= capacity) return false;
  return CopyStringW(dst + have, capacity - have, src);
}

// Writes at most capacity - 1 units plus a terminator, dropping the rest without notice. Returns
// the units written, not the units the full text would need. Flags are read in the fixed order
// '-', '0', width, then one optional 'l'.
int FormatVW(LPWSTR buffer, size_t capacity, LPCWSTR format, va_list args) {
  if (capacity == 0) return 0;
  size_t n = 0;
  auto put = [&](char16_t c) {
    // The last slot is always kept for the terminator written at the end.
    if (n + 1 < capacity) buffer[n++] = c;
  };
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      put(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      put(u'%');
      continue;
    }
    bool zero = false;
    bool left = false;
    if (*p == u'-') {
      left = true;
      ++p;
    }
    if (*p == u'0') {
      zero = true;
      ++p;
    }
    int width = 0;
    while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    // Skipping 'l' makes %ld read an int, just like %d.
    if (*p == u'l') ++p;  // %ld, %lu, %lX: all 32-bit here
    char digits[32];
    std::u16string_view text;
    std::u16string converted;
    switch (*p) {
      case u's': {
        const char16_t* s = va_arg(args, const char16_t*);
        text = s ? std::u16string_view(s) : std::u16string_view(u"(null)");
        break;
      }
      case u'S': {
        const char* s = va_arg(args, const char*);
        converted = Utf8ToUtf16(s ? s : "(null)");
        text = converted;
        break;
      }
      case u'c':
        converted.assign(1, static_cast<char16_t>(va_arg(args, int)));
        text = converted;
        break;
      case u'd':
      case u'i':
        std::snprintf(digits, sizeof digits, "%d", va_arg(args, int));
        converted = Utf8ToUtf16(digits);
        text = converted;
        break;
      case u'u':
        std::snprintf(digits, sizeof digits, "%u", va_arg(args, unsigned));
        converted = Utf8ToUtf16(digits);
        text = converted;
        break;
      case u'x':
        std::snprintf(digits, sizeof digits, "%x", va_arg(args, unsigned));
        converted = Utf8ToUtf16(digits);
        text = converted;
        break;
      case u'X':
        std::snprintf(digits, sizeof digits, "%X", va_arg(args, unsigned));
        converted = Utf8ToUtf16(digits);
        text = converted;
        break;
      case 0:
        // Stepping back lets the loop's ++p land on the terminator and end the loop.
        --p;  // a lone '%' at the end is dropped
        continue;
      // An unknown conversion letter is copied with its '%', and any flags or width given before
      // it are dropped.
      default:
        put(u'%');
        put(*p);
        continue;
    }
    const bool numeric = *p != u's' && *p != u'S' && *p != u'c';
    int pad = width - static_cast<int>(text.size());
    size_t start = 0;
    // Zero padding puts the minus sign before the zeros. For %05d with -42, pad is 2, so the
    // output is "-", then "00", then "42", giving "-0042".
    if (!left && pad > 0 && zero && numeric && !text.empty() && text[0] == u'-') {
      put(u'-');
      start = 1;
    }
    if (!left) {
      // The zero flag only affects numeric conversions, so %05s pads with spaces.
      for (; pad > 0; --pad) put(zero && numeric ? u'0' : u' ');
    }
    for (size_t k = start; k < text.size(); ++k) put(text[k]);
    // Left alignment always pads with spaces, so '-' overrides '0'.
    if (left) {
      for (; pad > 0; --pad) put(u' ');
    }
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

int FormatW(LPWSTR buffer, size_t capacity, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatVW(buffer, capacity, format, args);
  va_end(args);
  return n;
}

// The buffer is taken to hold 1024 units.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) { return FormatVW(buffer, 1024, format, args); }

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatVW(buffer, 1024, format, args);
  va_end(args);
  return n;
}

}  // namespace win
