// Password key derivation against an independent PBKDF2-HMAC-SHA1, and the
// reports of every failing hash call.
#include "core/password_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::Hex;

// PBKDF2-HMAC-SHA1 of the bytes `password_hex` with the program's salt,
// 30000 iterations and 32 bytes, computed by Python's hashlib.
std::string ReferenceKey(const std::string& password_hex) {
  const std::string script =
      "import hashlib,sys;"
      "print(hashlib.pbkdf2_hmac('sha1',bytes.fromhex(sys.argv[1]),b'Gray owls nap at noon',30000,32).hex())";
  std::string out;
  const int rc = test::RunCommand(std::string(VANU_PYTHON) + " -c " + test::ShellQuote(script) + " " +
                                      test::ShellQuote(password_hex),
                                  &out);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The same through the openssl command line.
std::string OpensslKey(const std::string& password_hex) {
  std::string out;
  const int rc = test::RunCommand(std::string(VANU_OPENSSL) +
                                      " kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + password_hex +
                                      " -kdfopt salt:'Gray owls nap at noon' -kdfopt iter:30000 PBKDF2",
                                  &out);
  EXPECT_EQ(rc, 0) << out;
  std::string hex;
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

std::string Derive(const std::u16string& password) {
  // The dialog hands over a buffer of 64 units.
  WCHAR buffer[64] = {};
  std::memcpy(buffer, password.data(), std::min<size_t>(password.size(), 63) * sizeof(WCHAR));
  BYTE key[32];
  std::memset(key, 0xEE, sizeof key);
  EXPECT_EQ(DerivePasswordKey(buffer, key), 1);
  return Hex(key, sizeof key);
}

class PasswordKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureJobResources(); }
  void TearDown() override { win::testhooks::DisarmAll(); }
};

struct KeyCase {
  const char* name;
  std::u16string password;
  std::string bytes_hex;  // P: the bytes that must reach PBKDF2
};

TEST_F(PasswordKeyTest, EqualsIndependentPbkdf2) {
  const KeyCase cases[] = {
      {"ascii", u"correct horse", "636f727265637420686f727365"},
      {"single character", u"x", "78"},
      {"exactly 32 characters", u"0123456789abcdefghijklmnopqrstuv",
       "303132333435363738396162636465666768696a6b6c6d6e6f707172737475 76"},
      // Only the first 32 units reach the key, even without the dialog's check.
      {"units beyond 32 ignored", u"0123456789abcdefghijklmnopqrstuvWXYZ",
       "303132333435363738396162636465666768696a6b6c6d6e6f707172737475 76"},
      // Latin-1 keeps its byte; above U+00FF only the low byte counts:
      // U+00E9 -> E9, U+03A9 -> A9, U+65E5 -> E5, U+672C -> 2C.
      {"latin-1 and above", u"caf\u00e9 \u03a9 \u65e5\u672c", "636166e920a920e52c"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex = c.bytes_hex;
    std::erase(hex, ' ');
    const std::string key = Derive(c.password);
    EXPECT_EQ(key, ReferenceKey(hex));
    EXPECT_EQ(key, OpensslKey(hex));
  }
}

TEST_F(PasswordKeyTest, HighByteDifferenceGivesSameKey) {
  // U+0141 and U+0241 differ only in the high byte; so do U+0041 and U+3041.
  EXPECT_EQ(Derive(u"pass\u0141word"), Derive(u"pass\u0241word"));
  EXPECT_EQ(Derive(u"\u0041bc"), Derive(u"\u3041bc"));
  EXPECT_NE(Derive(u"pass\u0141word"), Derive(u"pass\u0142word"));
}

TEST_F(PasswordKeyTest, HmacMatchesKnownVectorInPlace) {
  // HMAC-SHA1 with key "Jefe" and the message below (RFC 2202, case 2).
  BYTE k[64] = {'J', 'e', 'f', 'e'};
  const char text[] = "what do ya want for nothing?";
  BYTE message[40];
  std::memset(message, 0xA5, sizeof message);
  std::memcpy(message, text, 28);
  ASSERT_EQ(HmacSha1(k, message, 28), 1);
  EXPECT_EQ(Hex(message, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Bytes past the digest are left alone.
  EXPECT_EQ(Hex(message + 20, 8), Hex(reinterpret_cast<const BYTE*>(text) + 20, 8));
  EXPECT_EQ(message[28], 0xA5);
}

TEST_F(PasswordKeyTest, EveryFailingHashCallIsReportedWithItsLine) {
  // Each HMAC makes two hashes: create, pad, data, digest, for the inner then
  // the outer hash. `nth` counts calls of the service from the start.
  struct FailCase {
    const char* call;
    unsigned nth;
    const char* text;
    int line;
  };
  const FailCase cases[] = {
      {"CryptCreateHash", 1, "CryptCreateHash() FAIL", 455},
      {"CryptHashData", 1, "CryptHashData() FAIL", 460},
      {"CryptHashData", 2, "CryptHashData() FAIL", 462},
      {"CryptGetHashParam", 1, "CryptGetHashParam() FAIL", 465},
      {"CryptCreateHash", 2, "CryptCreateHash() FAIL", 469},
      {"CryptHashData", 3, "CryptHashData() FAIL", 472},
      {"CryptHashData", 4, "CryptHashData() FAIL", 474},
      {"CryptGetHashParam", 2, "CryptGetHashParam() FAIL", 477},
      // Deep in the second block: the derivation stops at the first failure.
      {"CryptHashData", 4 * 45000 + 2, "CryptHashData() FAIL", 462},
      {"CryptGetHashParam", 2 * 59999 + 2, "CryptGetHashParam() FAIL", 477},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    test::BoxRecorder boxes;
    win::testhooks::ArmFailure(c.call, c.nth, win::NTE_FAIL);
    WCHAR password[64] = u"secret";
    BYTE key[32] = {};
    EXPECT_EQ(DerivePasswordKey(password, key), 0);
    win::testhooks::DisarmAll();
    const auto texts = boxes.texts();
    ASSERT_EQ(texts.size(), 1u);
    // The system's text ends with its own line break; the report adds one.
    EXPECT_EQ(texts[0], std::to_string(c.line) + " : " + c.text + " 80090020 An internal error occurred.\n\n");
  }
  // Nothing is left armed or broken: the next derivation succeeds.
  test::BoxRecorder boxes;
  EXPECT_EQ(Derive(u"secret"), ReferenceKey("736563726574"));
  EXPECT_TRUE(boxes.texts().empty());
}

}  // namespace
}  // namespace vanu
