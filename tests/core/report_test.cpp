/*
 * Tests the message-box reporters: the text each one builds from a message, a code and a site
 * number, and the caption and style of every box. BoxRecorder keeps the boxes in the order they
 * were shown, so each expected text is matched with the call at the same position.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/report.h"
#include "platform/base/error.h"
#include "platform/ui/msgbox.h"
#include "support/test_support.h"

using namespace vanu;

namespace {

// Gives the system's text for an errno value plus the line break that follows it in the long
// report form.
std::string Sys(int err) { return std::string(std::strerror(err)) + "\n"; }

// Code 2 has system text, so it is reported in the long form with the site first. Code 1359 has
// none, so only the site, the message and the hex code appear. ReportStatus falls back to ERROR
// and the code for a status it has no text for. Every box uses the program's caption, MB_OK and
// the exclamation icon.
TEST(Reporters, LongFormWhenTheSystemKnowsTheCodeShortFormOtherwise) {
  test::BoxRecorder boxes;
  EXPECT_EQ(ReportError(u"CreateFile() FAIL", 2, 183), 0);
  EXPECT_EQ(ReportError(u"DLL not found.", 1359, 17), 0);
  EXPECT_EQ(ReportReadError(u"READ ERROR", 193), 0);
  EXPECT_EQ(ReportStatus(win::NTE_BAD_DATA), 0);
  EXPECT_EQ(ReportStatus(0x8010006F), 0);
  EXPECT_EQ(ReportAccessDenied(), 0);
  const std::vector<std::string> want = {
      "183 : CreateFile() FAIL 00000002 " + Sys(ENOENT) + "\n",
      "17 : DLL not found. 0000054F\n",
      "READ ERROR 00C1 00000017\n" + Sys(EIO) + "\n",
      "Bad data.\n 80090005\n",
      "ERROR 8010006F\n",
      Sys(EACCES) + " 00000005 1076\n",
  };
  EXPECT_EQ(boxes.texts(), want);
  for (const auto& box : boxes.boxes()) {
    EXPECT_EQ(box.caption, u"vanu_core_tests");
    EXPECT_EQ(box.type, win::MB_OK | win::MB_ICONEXCLAMATION);
  }
}

// Codes 0, 2, 3, 31 and 32 each get their own text. Any other code, including the neighbours 4 and
// 33 and 0xFFFFFFFF, gets ShellExecute() FAIL.
TEST(Reporters, ShellExecuteTexts) {
  test::BoxRecorder boxes;
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {0, "The operating system is out of memory or resources."},
      {2, "The specified file was not found."},
      {3, "The specified path was not found."},
      {31, "There is no application associated with the given file name extension.\nThis error will also be "
           "returned if you attempt to print a file that is not printable."},
      {32, "The specified DLL was not found."},
      {4, "ShellExecute() FAIL"},
      {33, "ShellExecute() FAIL"},
      {0xFFFFFFFF, "ShellExecute() FAIL"},
  };
  for (const Case& c : cases) ShowShellExecuteError(c.code);
  const auto texts = boxes.texts();
  ASSERT_EQ(texts.size(), std::size(cases));
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], cases[i].text) << cases[i].code;
}

}  // namespace
