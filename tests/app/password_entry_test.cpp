// The password entry points: the typed password becomes fileKey, the
// dialog's buffers are wiped on every path, and KeyMode is set before the
// encrypt dialog opens.
#include <gtest/gtest.h>

#include <cstring>

#include "app/password_entry.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/resource.h"
#include "platform/base/testhooks.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;

// PBKDF2-HMAC-SHA1 from Python's hashlib over the low byte of each unit.
std::string ReferenceKey(const std::u16string& password) {
  std::string hex;
  // Hex of the first byte in memory of each char16_t, the low byte on a little-endian machine:
  // u"pä€ ss" gives 70 E4 AC 20 73 73.
  for (char16_t unit : password) hex += test::Hex(reinterpret_cast<const unsigned char*>(&unit), 1);
  // Python derives the reference key with 30000 iterations and a 32-byte output, using the salt
  // text inside the script, and prints it as hex.
  const std::string script =
      "import hashlib,sys;"
      "print(hashlib.pbkdf2_hmac('sha1',bytes.fromhex(sys.argv[1]),b'Gray owls nap at noon',30000,32).hex())";
  std::string out;
  // The command must exit with 0, or the reference is not trusted as a result.
  EXPECT_EQ(test::RunCommand(std::string(VANU_PYTHON) + " -c " + test::ShellQuote(script) + " " +
                                 test::ShellQuote(hex.empty() ? "00" : hex),
                             &out),
            0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // print adds a line end, which is trimmed above, so the result compares directly with
  // FileKeyHex.
  return out;
}

// True only if every one of the kPasswordBufferUnits units is zero.
bool AllZero(const WCHAR* buffer) {
  for (int i = 0; i < kPasswordBufferUnits; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

class PasswordEntry : public testing::Test {
 protected:
  void SetUp() override {
    test::EnsureJobResources();
    // The previous backend is kept so TearDown can restore it; until then every dialog opened goes
    // to ui_ and runs the scripts queued there.
    previous_ = &GetUiBackend();
    SetUiBackend(&ui_);
    SetUILanguageOverride(LANG_ENGLISH_US);
    // The 0xEE fill marks an untouched key, so a test can tell 64 'e' digits (untouched) from 64
    // '0' digits (wiped).
    std::memset(g_job.fileKey(), 0xEE, 32);
  }
  void TearDown() override {
    SetUiBackend(previous_);
    SetUILanguageOverride(0);
    testhooks::DisarmAll();
    // Wipes whatever key the test left behind.
    WipeFileKey();
  }
  std::string FileKeyHex() { return test::Hex(g_job.fileKey(), 32); }

  HeadlessUi ui_;
  UiBackend* previous_ = nullptr;
};

TEST_F(PasswordEntry, EncryptDerivesTheTypedPasswordAndWipesBothBuffers) {
  // A unit above U+00FF counts with its low byte only.
  const std::u16string password = u"pä\u20AC ss";
  AsFileHeader(g_job.header).ModeByte = 0x12;
  // Queued before the dialog object exists; PasswordKeyForEncrypt opens IDD_PASSWD2 and this
  // script answers it.
  ui_.ScriptDialog(IDD_PASSWD2, [&](DialogDriver& d) {
    EXPECT_EQ(AsFileHeader(g_job.header).ModeByte, 0);  // set before the dialog opened
    d.Type(IDC_PASSWORD, password);
    d.Type(IDC_RETYPE, password);
    d.PressEnter();
  });
  BoxRecorder boxes;
  Passwd2 dialog;
  // 1 means a key was derived, 0 that the entry stopped without one.
  EXPECT_EQ(PasswordKeyForEncrypt(dialog), 1);
  EXPECT_TRUE(boxes.texts().empty());
  EXPECT_EQ(FileKeyHex(), ReferenceKey(password));
  EXPECT_TRUE(AllZero(dialog.m_password));
  EXPECT_TRUE(AllZero(dialog.m_retype));
  EXPECT_EQ(KeyModeOf(g_job.header), kKeyModePassword);
}

TEST_F(PasswordEntry, DecryptDerivesAndLeavesTheHeaderAlone) {
  const std::u16string password = u"0123456789abcdefghijklmnopqrstuv";  // 32 units, all used
  AsFileHeader(g_job.header).ModeByte = 0x12;
  ui_.ScriptDialog(IDD_PASSWD, [&](DialogDriver& d) {
    d.Type(IDC_PASSWORD, password);
    d.PressEnter();
  });
  Passwd dialog;
  EXPECT_EQ(PasswordKeyForDecrypt(dialog), 1);
  EXPECT_EQ(FileKeyHex(), ReferenceKey(password));
  EXPECT_TRUE(AllZero(dialog.m_password));
  // Decrypt leaves ModeByte at the 0x12 set above; only the encrypt entry clears it.
  EXPECT_EQ(AsFileHeader(g_job.header).ModeByte, 0x12);
}

TEST_F(PasswordEntry, CancelStopsWithoutAKeyAndWipesWhatWasCopied) {
  AsFileHeader(g_job.header).ModeByte = 0x12;
  ui_.ScriptDialog(IDD_PASSWD2, [](DialogDriver& d) {
    d.Type(IDC_PASSWORD, u"abcd");
    d.Type(IDC_RETYPE, u"abce");
    d.PressEnter();  // refused after both boxes were copied
    d.PressEscape();
  });
  BoxRecorder boxes;
  Passwd2 dialog;
  EXPECT_EQ(PasswordKeyForEncrypt(dialog), 0);
  // ModeByte is cleared even after a cancel, because that happens before the dialog opens.
  EXPECT_EQ(AsFileHeader(g_job.header).ModeByte, 0);
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Password Unmatch!"});
  EXPECT_TRUE(AllZero(dialog.m_password));
  EXPECT_TRUE(AllZero(dialog.m_retype));
  EXPECT_EQ(FileKeyHex(), std::string(64, 'e'));  // untouched

  ui_.ScriptDialog(IDD_PASSWD, [](DialogDriver& d) { d.CloseBox(); });
  // Called without a dialog; the close box ends it with 0 and shows no further box.
  EXPECT_EQ(PasswordKeyForDecrypt(), 0);
  EXPECT_EQ(boxes.texts().size(), 1u);
}

TEST_F(PasswordEntry, FailedDerivationShowsInternalErrorAndKeepsNoPartialKey) {
  ui_.ScriptDialog(IDD_PASSWD, [](DialogDriver& d) {
    d.Type(IDC_PASSWORD, u"secret");
    // Fails the 1000th CryptHashData call, partway through the derivation.
    testhooks::ArmFailure("CryptHashData", 1000, 0x8009000C);
    d.PressEnter();
  });
  BoxRecorder boxes;
  Passwd dialog;
  EXPECT_EQ(PasswordKeyForDecrypt(dialog), 0);
  const auto texts = boxes.texts();
  // Two boxes: the failing call's report, then Internal Error.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("CryptHashData() FAIL"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "Internal Error");
  EXPECT_EQ(boxes.boxes()[1].type, MB_OK | MB_ICONEXCLAMATION);
  EXPECT_TRUE(AllZero(dialog.m_password));
  // All zeros, not the 0xEE fill: the key was wiped rather than left partly written.
  EXPECT_EQ(FileKeyHex(), std::string(64, '0'));
}

}  // namespace
}  // namespace vanu
