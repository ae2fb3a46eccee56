/*
 * Checks the UTF-8 and UTF-16 conversions and the bounded WCHAR formatting and copying helpers.
 * Any byte string, valid UTF-8 or not, must survive a round trip, FormatW must handle the printf
 * conversions the texts use, and output must be cut or refused at the given capacity.
 */
#include <gtest/gtest.h>

#include "platform/base/wstr.h"

using namespace win;

namespace {

TEST(Utf, EveryByteStringRoundTrips) {
  const std::string cases[] = {
      "plain.txt",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.vanu",  // Japanese
      "emoji \xf0\x9f\x94\x92",                      // outside the BMP
      std::string("bad \xff\xfe bytes \xc0\xaf and \xed\xa0\x80", 22),  // invalid UTF-8 and an encoded surrogate
      std::string("\x80", 1),
  };
  for (const std::string& s : cases) {
    const std::u16string u = Utf8ToUtf16(s);
    EXPECT_EQ(Utf16ToUtf8(u), s);
  }
  EXPECT_EQ(Utf8ToUtf16("\xe6\x97\xa5"), u"\u65e5");
  // An invalid byte becomes one unit, 0xDC00 plus its value (0xFF gives 0xDCFF), which is how
  // invalid input survives the round trip above.
  EXPECT_EQ(Utf8ToUtf16(std::string("a\xff", 2)), std::u16string(u"a\xdcff"));
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x94\x92"), u"\U0001F512");
}

TEST(Format, ConversionsTheTextsUse) {
  WCHAR buf[1024];
  FormatW(buf, 1024, u"%d : %s %08X %s\n", 183, u"CreateFile() FAIL", 2u, u"No such file");
  EXPECT_EQ(std::u16string(buf), u"183 : CreateFile() FAIL 00000002 No such file\n");
  FormatW(buf, 1024, u"%s %04X %08X\n", u"READ ERROR", 193, 23u);
  EXPECT_EQ(std::u16string(buf), u"READ ERROR 00C1 00000017\n");
  FormatW(buf, 1024, u"%02X %02X|%2d|%c|%x|%u|%%|%-3d|", 0xA, 0xFF, 5, u'\u3053', 0xABCu, 4000000000u, 7);
  EXPECT_EQ(std::u16string(buf), u"0A FF| 5|\u3053|abc|4000000000|%|7  |");
  FormatW(buf, 1024, u"%08X %d", 0x80090005u, -12);
  EXPECT_EQ(std::u16string(buf), u"80090005 -12");
}

TEST(Format, OutputIsCutToTheCapacity) {
  WCHAR buf[8];
  // A capacity of 8 holds 7 units plus the terminator, and the return value counts the units
  // written.
  EXPECT_EQ(FormatW(buf, 8, u"%s", u"0123456789"), 7);
  EXPECT_EQ(std::u16string(buf), u"0123456");
  std::u16string longer(3000, u'x');
  WCHAR big[1024];
  // wsprintfW takes no capacity, so a 3000-unit argument stops at 1023 units plus the terminator.
  EXPECT_EQ(wsprintfW(big, u"%s", longer.c_str()), 1023);
}

TEST(Strings, CopyAndAppendRefuseWhatDoesNotFit) {
  WCHAR buf[6];
  EXPECT_TRUE(CopyStringW(buf, 6, u"abcde"));
  // Six characters need seven units with the terminator, so the copy is refused and the buffer
  // keeps "abcde".
  EXPECT_FALSE(CopyStringW(buf, 6, u"abcdef"));
  EXPECT_EQ(std::u16string(buf), u"abcde");
  EXPECT_TRUE(CopyStringW(buf, 6, u"ab"));
  EXPECT_TRUE(AppendStringW(buf, 6, u"cde"));
  EXPECT_FALSE(AppendStringW(buf, 6, u"f"));
  EXPECT_EQ(std::u16string(buf), u"abcde");
  // The count includes the terminator, so 4 copies three characters.
  lstrcpynW(buf, u"abcdefgh", 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
}

}  // namespace
