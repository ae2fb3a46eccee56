/*
 * Checks the error layer: the last error is kept per thread, errno values map to fixed codes, and
 * FormatMessageW gives system texts ending in a line break, or none for codes it does not know.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/wstr.h"

using namespace win;

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(5);
  std::thread([] {
    // A new thread starts with 0, and its SetLastError(2) leaves the main thread's 5 untouched.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(2);
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(LastError, ErrnoMapsToTheCodesTheProgramExpects) {
  struct Case {
    int err;
    DWORD code;
  } cases[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {EIO, 23}, {EEXIST, 80}, {ENOSPC, 112},
               {ENOTDIR, 3}, {ENAMETOOLONG, 206}, {EROFS, 19}, {EDQUOT, 112}};
  for (const Case& c : cases) EXPECT_EQ(ErrorFromErrno(c.err), c.code) << c.err;
  // With the second argument true, ENOENT maps to 3 instead of 2.
  EXPECT_EQ(ErrorFromErrno(ENOENT, true), 3u);
}

std::u16string Text(DWORD code) {
  WCHAR* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its pointer in text,
  // hence &text cast to LPWSTR; n counts the characters written.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // 0 means no text, and the empty result is what the tests expect for unknown codes.
  if (n == 0) return u"";
  std::u16string s(text, n);
  LocalFree(text);
  return s;
}

TEST(FormatMessage, SystemTextsEndWithALineBreak) {
  EXPECT_EQ(Text(ERROR_FILE_NOT_FOUND), Utf8ToUtf16(std::strerror(ENOENT)) + u"\n");
  EXPECT_EQ(Text(ERROR_CRC), Utf8ToUtf16(std::strerror(EIO)) + u"\n");
  EXPECT_EQ(Text(NTE_BAD_DATA), u"Bad data.\n");
  // Unknown codes have no text, so reporters fall back to their short form.
  EXPECT_EQ(Text(ERROR_INTERNAL_ERROR), u"");
  EXPECT_EQ(Text(0x12345678), u"");
}

}  // namespace
