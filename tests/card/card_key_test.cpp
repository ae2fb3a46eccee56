// Card and Dual key wrapping and unwrapping on real SoftHSM2 tokens: the
// header fields byte for byte, cross-checks with the openssl command line
// both ways, the three provider paths, the failure reports, the PIN prompt,
// and that no copy of a card key or token object is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "app/messages.h"
#include "app/passwd.h"
#include "card/card_fixture.h"
#include "card/card_key.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/report.h"
#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/ncrypt.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/pin_dialog.h"
#include "platform/ui/resource.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;
using test::SoftHsm;
using test::TestKey;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// OAEP label, in hex, for the key storage path; openssl needs the same label to open what that
// path wraps.
constexpr char kCardLabelHex[] = "7495907794888324";
// OAEP label for the token path: the hex of a 12-character ASCII string, given to openssl in the
// same form.
const std::string kTokenLabelHex = test::Hex(reinterpret_cast<const unsigned char*>("NdzeWudbPmjh"), 12);

// Loads message `id` in the current UI language and converts it to UTF-8, so it compares directly
// with recorded box texts.
std::string Msg(UINT id) {
  WCHAR text[1024];
  LoadMessage(id, text, 1024);
  return Utf16ToUtf8(text);
}

// Builds the same report the program composes for a failing call with its code and line argument,
// so table rows match word for word.
std::string Report(const char16_t* text, DWORD code, int line) {
  WCHAR out[kReportBufferUnits];
  ComposeError(out, text, code, line);
  return Utf16ToUtf8(out);
}

// The text the program shows for a status code alone, with no call name.
std::string StatusText(DWORD code) {
  WCHAR out[kReportBufferUnits];
  ComposeStatus(out, code);
  return Utf16ToUtf8(out);
}

// The RSA-decrypt error message with `code` filled in.
std::string DecryptError(DWORD code) {
  WCHAR out[1024];
  FormatMessageText(out, 1024, kMsgRsaDecryptError, code);
  return Utf16ToUtf8(out);
}

// Copies the job's 32-byte file key; FileKeyIsZero checks the all-zero state that WipeFileKey and
// the failure paths must leave.
Bytes FileKey() { return Bytes(g_job.fileKey(), g_job.fileKey() + 32); }
bool FileKeyIsZero() { return FileKey() == Bytes(32, 0); }
// Half-open range [from, to) of the job header.
Bytes HeaderBytes(size_t from, size_t to) { return Bytes(g_job.header + from, g_job.header + to); }

// The password key of `password` from Python's hashlib.
Bytes PasswordKey(const std::string& password) {
  // PBKDF2-HMAC-SHA1 with the fixed salt, 30000 iterations and a 32-byte output, worked out by
  // Python and not by the program; the first 64 hex digits are the 32 bytes, and the trailing
  // newline is dropped.
  const std::string script =
      "import hashlib,sys;"
      "print(hashlib.pbkdf2_hmac('sha1',sys.argv[1].encode(),b'Gray owls nap at noon',30000,32).hex())";
  std::string out;
  EXPECT_EQ(test::RunCommand(std::string(VANU_PYTHON) + " -c " + test::ShellQuote(script) + " " +
                                 test::ShellQuote(password),
                             &out),
            0);
  return test::FromHex(out.substr(0, 64));
}

// The confirming password dialog needs the same text in both fields before Enter.
void ScriptPassword2(const std::string& password) {
  DefaultHeadlessUi().ScriptDialog(IDD_PASSWD2, [password](DialogDriver& d) {
    d.Type(IDC_PASSWORD, test::U16(password));
    d.Type(IDC_RETYPE, test::U16(password));
    d.PressEnter();
  });
}

// The single-field password dialog used when decrypting.
void ScriptPassword(const std::string& password) {
  DefaultHeadlessUi().ScriptDialog(IDD_PASSWD, [password](DialogDriver& d) {
    d.Type(IDC_PASSWORD, test::U16(password));
    d.PressEnter();
  });
}

// Counts the PIN dialogs shown since the UI was last cleared; each bool adds 0 or 1.
int PinPrompts() {
  int n = 0;
  for (UINT id : DefaultHeadlessUi().DialogsRun()) n += id == IDD_CARD_PIN;
  return n;
}

// A card file's header as another program would have written it: `card_key`
// wrapped by openssl for the path `provider` names.
void WriteWrappedHeader(const TestKey& key, BYTE provider, const Bytes& card_key) {
  // Chooses the padding each provider expects: the token path takes OAEP with the token label, the
  // base card path takes PKCS #1 v1.5, and the key storage path takes OAEP with the card label.
  Bytes wrapped = provider == kCardProviderToken      ? test::OpensslEncrypt(key, card_key, kTokenLabelHex)
                  : provider == kCardProviderBaseCard ? test::OpensslEncrypt(key, card_key, "", true)
                                                      : test::OpensslEncrypt(key, card_key, kCardLabelHex);
  // One RSA block is as long as the modulus, e.g. 1024 bits give 128 bytes; anything else means
  // openssl failed.
  ASSERT_EQ(wrapped.size(), static_cast<size_t>(key.bits / 8));
  // The CryptoAPI paths read their ciphertext least significant byte first.
  if (provider != kCardProviderKsp) std::reverse(wrapped.begin(), wrapped.end());
  FileHeader& h = AsFileHeader(g_job.header);
  h.ModeByte = kKeyModeCard;
  // The length is stored low byte first: 128 gives {0x80, 0x00}, and 256 gives {0x00, 0x01}.
  h.RsaBlockLength[0] = static_cast<BYTE>(wrapped.size());
  h.RsaBlockLength[1] = static_cast<BYTE>(wrapped.size() >> 8);
  h.CardProvider = provider;
  std::memset(h.Reserved, 0, sizeof h.Reserved);
  // Bytes after the ciphertext keep whatever the header already held.
  std::memcpy(h.WrappedKey, wrapped.data(), wrapped.size());
}

// Gives each test a fresh header and a wiped file key, English UI text for message comparisons,
// and a baseline count of crypt objects. TearDown checks that no card objects remain and that the
// crypt count is back at its baseline, then clears hooks and UI state.
class CardKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    test::EnsureJobResources();
    // StartHeader reports success as 1.
    ASSERT_EQ(StartHeader(g_job.header, g_job.baseProvider), 1);
    WipeFileKey();
    DefaultHeadlessUi().Clear();
    SetUILanguageOverride(LANG_ENGLISH_US);
    // Taken after the resources are set up, so only objects a test leaves behind change the count
    // checked in TearDown.
    live_crypt_ = testhooks::LiveCryptObjects();
  }
  void TearDown() override {
    EXPECT_EQ(testhooks::LiveCardObjects(), 0) << "card handles, buffers or sessions left behind";
    EXPECT_EQ(testhooks::LiveCryptObjects(), live_crypt_);
    testhooks::DisarmAll();
    DefaultHeadlessUi().Clear();
    SetUILanguageOverride(0);
    WipeFileKey();
  }

  // One token "Card A" with one key of `bits`.
  TestKey OneCard(int bits, const std::string& name = "Card A User") {
    // One token with one key imported under id 01 as private key, public key and certificate.
    hsm_.AddToken("Card A");
    TestKey key = hsm_.MakeKey(bits, name);
    hsm_.Import("Card A", key, "01");
    return key;
  }

  // A fresh SoftHsm per test gives separate tokens, and the environment variables are restored
  // when the fixture is destroyed.
  SoftHsm hsm_;
  BoxRecorder boxes_;
  long live_crypt_ = 0;
};

// ---------------------------------------------------------------- wrapping

class CardWrapSizes : public CardKeyTest, public testing::WithParamInterface<int> {};

// Wraps a new card key, checks every header field against independent values, then unwraps it
// again with the PIN.
TEST_P(CardWrapSizes, WrapsIntoTheHeaderAndUnwrapsOnTheCard) {
  const int bits = GetParam();
  const TestKey key = OneCard(bits);
  const Bytes before = HeaderBytes(0, kHeaderSize);
  ASSERT_EQ(CardKeyWrap(), 1) << testing::PrintToString(boxes_.texts());
  // E.g. 2048 bits give 256 bytes, stored as length bytes 0x00 and 0x01.
  const size_t len = static_cast<size_t>(bits / 8);

  const FileHeader& h = AsFileHeader(g_job.header);
  EXPECT_EQ(HeaderBytes(0, 7), Bytes(before.begin(), before.begin() + 7));
  EXPECT_EQ(h.ModeByte, 0x01);
  EXPECT_EQ(h.RsaBlockLength[0], len & 0xFF);
  EXPECT_EQ(h.RsaBlockLength[1], len >> 8);
  const std::string thumbprint = test::Sha1Hex(key.cert);
  // The two prefix bytes must equal the first four hex digits of the certificate's SHA-1.
  EXPECT_EQ(test::Hex(h.CertHashPrefix, 2), thumbprint.substr(0, 4));
  EXPECT_EQ(h.CardProvider, 2);
  EXPECT_EQ(HeaderBytes(13, 24), Bytes(11, 0));
  // The filler after the ciphertext and everything from the digest on keep their bytes.
  EXPECT_EQ(HeaderBytes(24 + len, kHeaderSize), Bytes(before.begin() + 24 + static_cast<long>(len), before.end()));

  // openssl opens what we wrapped, with the key's private half.
  const Bytes card_key = FileKey();
  EXPECT_NE(card_key, Bytes(32, 0));
  // The header bytes go to openssl as stored, without reversing, and open with the card label,
  // which shows the wrap writes the key storage layout.
  EXPECT_EQ(test::OpensslDecrypt(key, HeaderBytes(24, 24 + len), kCardLabelHex), card_key);

  // One information box, the certificate summary; no PIN was needed.
  ASSERT_EQ(boxes_.boxes().size(), 1u);
  EXPECT_EQ(boxes_.boxes()[0].type, MB_OK | MB_ICONINFORMATION);
  EXPECT_NE(boxes_.texts()[0].find("CN=Card A User"), std::string::npos);
  EXPECT_EQ(PinPrompts(), 0);

  // And the card opens it again; the key storage path leaves the header alone.
  const Bytes wrapped_header = HeaderBytes(0, kHeaderSize);
  // Wiping first shows the key comes from the card and not from leftover state; the second box is
  // the summary shown again.
  WipeFileKey();
  test::ScriptPin(test::kPin);
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
  EXPECT_EQ(HeaderBytes(0, kHeaderSize), wrapped_header);
  EXPECT_EQ(PinPrompts(), 1);
  EXPECT_EQ(boxes_.boxes().size(), 2u);
}

// Both supported sizes; other sizes are in the failure table.
INSTANTIATE_TEST_SUITE_P(Bits, CardWrapSizes, testing::Values(1024, 2048));

// The password script notes how many boxes exist when it runs; the 99 start value makes the check
// fail if the script never runs.
TEST_F(CardKeyTest, DualModeAsksThePasswordFirstAndStoresOnlyTheCardKey) {
  const TestKey key = OneCard(1024);
  const std::string password = "correct horse";
  size_t boxes_before_password = 99;
  DefaultHeadlessUi().ScriptDialog(IDD_PASSWD2, [&](DialogDriver& d) {
    boxes_before_password = boxes_.boxes().size();
    d.Type(IDC_PASSWORD, test::U16(password));
    d.Type(IDC_RETYPE, test::U16(password));
    d.PressEnter();
  });
  ASSERT_EQ(DualKeyWrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(boxes_before_password, 0u);  // the certificate summary comes after the password
  EXPECT_EQ(boxes_.boxes().size(), 1u);
  EXPECT_EQ(AsFileHeader(g_job.header).ModeByte, 0x02);
  EXPECT_EQ(DefaultHeadlessUi().DialogsRun(), std::vector<UINT>{IDD_PASSWD2});
  const Bytes file_key = FileKey();

  // The stored file key XOR the card key is the password key.
  const Bytes card_key = test::OpensslDecrypt(key, HeaderBytes(24, 24 + 128), kCardLabelHex);
  ASSERT_EQ(card_key.size(), 32u);
  Bytes combined(32);
  // The stored key is the card key XOR the password key, so XOR with the card key must give
  // PBKDF2's output.
  for (int i = 0; i < 32; ++i) combined[i] = file_key[i] ^ card_key[i];
  EXPECT_EQ(combined, PasswordKey(password));

  // Decryption: the card (certificate and PIN) first, then the password.
  WipeFileKey();
  DefaultHeadlessUi().Clear();
  test::ScriptPin(test::kPin);
  ScriptPassword(password);
  ASSERT_EQ(DualKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), file_key);
  // The order shows the card is used before the password is asked for.
  EXPECT_EQ(DefaultHeadlessUi().DialogsRun(), (std::vector<UINT>{IDD_CARD_PIN, IDD_PASSWD}));
}

// With two keys on the card the key storage path refuses (message 157,
// in the failure table); the CryptoAPI paths take the default container's
// key, the one with the lowest id.
TEST_F(CardKeyTest, CryptoApiPathsUseTheDefaultKeyOfACardWithTwo) {
  hsm_.AddToken("Card A");
  const TestKey second = hsm_.MakeKey(1024, "Second");
  const TestKey first = hsm_.MakeKey(1024, "First");
  // The second key is imported first under id 02, so import order cannot decide which key is used;
  // only the id-01 key opens the header.
  hsm_.Import("Card A", second, "02");
  hsm_.Import("Card A", first, "01");
  for (const BYTE provider : {kCardProviderToken, kCardProviderBaseCard}) {
    SCOPED_TRACE(static_cast<int>(provider));
    // Clears the recorded boxes so texts()[0] is this pass's certificate summary.
    boxes_.backend().Clear();
    const Bytes card_key = test::RandomBytes(32, provider);
    WriteWrappedHeader(first, provider, card_key);
    test::ScriptPin(test::kPin);
    ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
    EXPECT_EQ(FileKey(), card_key);
    EXPECT_NE(boxes_.texts()[0].find("CN=First"), std::string::npos);
    WipeFileKey();
  }
}

// Private keys are hidden until login: a key shown only by its certificate
// is found, wrapped to with the certificate's key and opened after login.
TEST_F(CardKeyTest, KeyFoundThroughItsCertificateAlone) {
  hsm_.AddToken("Card A");
  const TestKey key = hsm_.MakeKey(2048, "Card A User");
  // The public key object is left out, so the key can be found only through its certificate.
  hsm_.Import("Card A", key, "01", true, false, true);
  ASSERT_EQ(CardKeyWrap(), 1) << testing::PrintToString(boxes_.texts());
  // 2048 bits give a 256-byte block.
  EXPECT_EQ(RsaBlockLengthOf(g_job.header), 256);
  const Bytes card_key = FileKey();
  EXPECT_EQ(test::OpensslDecrypt(key, HeaderBytes(24, 24 + 256), kCardLabelHex), card_key);
  WipeFileKey();
  test::ScriptPin(test::kPin);
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
}

// Nothing in the certificate is checked: an expired one serves like any other.
TEST_F(CardKeyTest, ExpiredCertificateIsUsedLikeAnyOther) {
  hsm_.AddToken("Card A");
  TestKey key = hsm_.MakeKey(1024, "Expired");
  // certtool overwrites the certificate from MakeKey with one whose validity ended long ago,
  // signed by the same PEM key.
  std::ofstream(hsm_.dir() / "expired.tmpl") << "cn = Expired\nserial = 7\nactivation_date = \"2001-01-01 00:00:00\"\n"
                                                  "expiration_date = \"2002-01-01 00:00:00\"\n";
  hsm_.Run("certtool --generate-self-signed --load-privkey " + test::ShellQuote(key.pem.string()) + " --template " +
           test::ShellQuote((hsm_.dir() / "expired.tmpl").string()) + " --outder --outfile " +
           test::ShellQuote(key.cert.string()));
  hsm_.Import("Card A", key, "01");
  ASSERT_EQ(CardKeyWrap(), 1) << testing::PrintToString(boxes_.texts());
  // The summary shows the end of validity in its own spaced date format.
  EXPECT_NE(boxes_.texts()[0].find("Valid To 2002 /  1 /  1   0 :  0 :  0  "), std::string::npos) << boxes_.texts()[0];
  const Bytes card_key = FileKey();
  WipeFileKey();
  test::ScriptPin(test::kPin);
  ASSERT_EQ(CardKeyUnwrap(), 1);
  EXPECT_EQ(FileKey(), card_key);
}

TEST_F(CardKeyTest, DualModeCancelledPasswordEndsBeforeAnyCardAccessOrLeavesNoCardKey) {
  const TestKey key = OneCard(1024);
  // Encryption: no card is touched, so not even a missing module is noticed.
  ::setenv("VANUVANU_PKCS11_MODULE", "/nonexistent/module.so", 1);
  DefaultHeadlessUi().ScriptDialog(IDD_PASSWD2, [](DialogDriver& d) { d.PressEscape(); });
  EXPECT_EQ(DualKeyWrap(), 0);
  EXPECT_TRUE(boxes_.texts().empty());
  ::setenv("VANUVANU_PKCS11_MODULE", test::kSoftHsmModule, 1);

  // Decryption: the card key is unwrapped, then the password is cancelled.
  ScriptPassword2("pw");
  // A real Dual header, so the unwrap below reaches the card.
  ASSERT_EQ(DualKeyWrap(), 1);
  test::ScriptPin(test::kPin);
  DefaultHeadlessUi().ScriptDialog(IDD_PASSWD, [](DialogDriver& d) { d.PressEscape(); });
  EXPECT_EQ(DualKeyUnwrap(), 0);
  // The card key that was already unwrapped must not remain as the file key.
  EXPECT_TRUE(FileKeyIsZero());
}

// ---------------------------------------------------------------- the three paths

struct PathCase {
  const char* name;
  BYTE provider;
  // False runs with the CardNoRawRsa hook forced on.
  bool raw_rsa;  // the token's raw RSA with the decoding on the host, else the token's own decoding
};

class CardUnwrapPaths : public CardKeyTest, public testing::WithParamInterface<PathCase> {};

TEST_P(CardUnwrapPaths, UnwrapsWhatOpensslWrapped) {
  const PathCase& c = GetParam();
  const TestKey key = OneCard(2048);
  if (!c.raw_rsa) testhooks::ForceValue("CardNoRawRsa", 1);
  const Bytes card_key = test::RandomBytes(32, 7);
  // The header is written as another program would write it, so this checks reading and not just a
  // round trip.
  WriteWrappedHeader(key, c.provider, card_key);
  const Bytes before = HeaderBytes(0, kHeaderSize);
  test::ScriptPin(test::kPin);
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
  // Key storage decrypts elsewhere; the CryptoAPI paths decrypt inside the header, so only the 32
  // plaintext bytes are wiped, and the bytes outside the block region keep their values.
  if (c.provider == kCardProviderKsp) {
    EXPECT_EQ(HeaderBytes(0, kHeaderSize), before);
  } else {
    // The plaintext lay in the header: bytes 24-55 are wiped.
    EXPECT_EQ(HeaderBytes(24, 56), Bytes(32, 0));
    EXPECT_EQ(HeaderBytes(0, 24), Bytes(before.begin(), before.begin() + 24));
    EXPECT_EQ(HeaderBytes(536, kHeaderSize), Bytes(before.begin() + 536, before.end()));
  }
  ASSERT_EQ(boxes_.boxes().size(), 1u);  // the certificate summary
  EXPECT_EQ(boxes_.boxes()[0].type, MB_OK | MB_ICONINFORMATION);
  EXPECT_EQ(PinPrompts(), 1);
}

// The last case runs the base card header through the token's own decoding.
INSTANTIATE_TEST_SUITE_P(Providers, CardUnwrapPaths,
                         testing::Values(PathCase{"Token", kCardProviderToken, true},
                                         PathCase{"BaseCard", kCardProviderBaseCard, true},
                                         PathCase{"Ksp", kCardProviderKsp, true},
                                         PathCase{"BaseCardOnTokenPadding", kCardProviderBaseCard, false}),
                         [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- failures

enum class Op { kWrap, kUnwrap };

// `setup` and `expected` are functions: setup needs the test's own SoftHsm, and messages must be
// loaded after SetUp has chosen English, while the table is built earlier.
struct FailureCase {
  const char* name;
  Op op;
  BYTE provider;  // for kUnwrap
  std::function<void(SoftHsm&)> setup;
  std::function<std::vector<std::string>()> expected;  // every box after the certificate summary, if any
  bool summary;                                        // the certificate summary comes first
};

// A 1024-bit card with a wrapped header for `provider`, for the unwrap rows.
void CardWithHeader(SoftHsm& hsm, BYTE provider, int bits = 1024, int header_bits = 1024) {
  hsm.AddToken("Card A");
  const TestKey key = hsm.MakeKey(bits, "Card A User");
  hsm.Import("Card A", key, "01");
  const TestKey other = hsm.MakeKey(header_bits, "Other");
  WriteWrappedHeader(other, provider, test::RandomBytes(32, 3));
}

std::vector<FailureCase> FailureCases() {
  using V = std::vector<std::string>;
  auto one_key = [](int bits) {
    return [bits](SoftHsm& hsm) {
      hsm.AddToken("Card A");
      hsm.Import("Card A", hsm.MakeKey(bits, "Card A User"), "01");
    };
  };
  auto two_cards = [](SoftHsm& hsm) {
    hsm.AddToken("Card A");
    hsm.AddToken("Card B");
    hsm.Import("Card A", hsm.MakeKey(1024, "A"), "01");
    hsm.Import("Card B", hsm.MakeKey(1024, "B"), "01");
  };
  auto two_keys_one_card = [](SoftHsm& hsm) {
    hsm.AddToken("Card A");
    hsm.Import("Card A", hsm.MakeKey(1024, "A1"), "01");
    hsm.Import("Card A", hsm.MakeKey(1024, "A2"), "02");
  };
  auto no_certificate = [](SoftHsm& hsm) {
    hsm.AddToken("Card A");
    hsm.Import("Card A", hsm.MakeKey(1024, "A"), "01", true, true, false);
  };
  // The key is imported without a certificate, then `value` is written directly under the same id
  // 01 so it pairs with that key.
  auto raw_certificate = [](Bytes value) {
    return [value](SoftHsm& hsm) {
      hsm.AddToken("Card A");
      hsm.Import("Card A", hsm.MakeKey(1024, "A"), "01", true, true, false);
      hsm.WriteRawCertificate("Card A", "01", value);
    };
  };
  // A certificate of more than 8192 bytes: a real one with a long comment.
  auto big_certificate = [](SoftHsm& hsm) {
    hsm.AddToken("Card A");
    TestKey key = hsm.MakeKey(1024, "A");
    hsm.Run(std::string(VANU_OPENSSL) + " req -x509 -key " + test::ShellQuote(key.pem.string()) +
            " -subj /CN=Big -days 30 -addext nsComment=" + std::string(9000, 'x') + " -outform DER -out " +
            test::ShellQuote(key.cert.string()));
    hsm.Import("Card A", key, "01", true, true, false);
    const Bytes der = test::ReadBytes(key.cert);
    ASSERT_GT(der.size(), 8192u);
    hsm.WriteRawCertificate("Card A", "01", der);
  };
  // No token at all, then a token with no objects.
  auto no_token = [](SoftHsm&) {};
  auto empty_token = [](SoftHsm& hsm) { hsm.AddToken("Card A"); };
  // The fixture's destructor restores the variable after the test.
  auto nonexistent = [](const char* variable) {
    return [variable](SoftHsm&) { ::setenv(variable, "/nonexistent/module.so", 1); };
  };
  // SoftHSM2 does not initialise without its configuration file.
  auto module_fails = [](SoftHsm&) { ::setenv("SOFTHSM2_CONF", "/nonexistent/softhsm2.conf", 1); };
  // Overwrites a valid length after the header is written, e.g. 512 is stored as 0x00 and 0x02.
  auto header_length = [](WORD length) {
    return [length](SoftHsm& hsm) {
      CardWithHeader(hsm, kCardProviderKsp);
      AsFileHeader(g_job.header).RsaBlockLength[0] = static_cast<BYTE>(length);
      AsFileHeader(g_job.header).RsaBlockLength[1] = static_cast<BYTE>(length >> 8);
    };
  };
  auto with_header = [](BYTE provider, int bits, int header_bits) {
    return [=](SoftHsm& hsm) { CardWithHeader(hsm, provider, bits, header_bits); };
  };
  // These return lambdas, so the texts are built only when a test runs.
  auto msg = [](UINT id) { return [id] { return V{Msg(id)}; }; };
  auto report = [](const char16_t* text, DWORD code, int line) {
    return [=] { return V{Report(text, code, line)}; };
  };
  const Bytes not_der = {'n', 'o', 't', ' ', 'D', 'E', 'R'};
  // Wrap rows pass 0 as the provider because the wrap does not read it.
  const BYTE T = kCardProviderToken, B = kCardProviderBaseCard, K = kCardProviderKsp;
  return {
      {"Wrap1536", Op::kWrap, 0, one_key(1536), msg(kMsgKeySizeUnsupported), true},
      {"WrapTwoCards", Op::kWrap, 0, two_cards, msg(kMsgTwoKeys), false},
      {"WrapTwoKeysOnOneCard", Op::kWrap, 0, two_keys_one_card, msg(kMsgTwoKeys), false},
      {"WrapNoToken", Op::kWrap, 0, no_token, report(u"NCryptEnumKeys() FAIL", SCARD_E_NO_SMARTCARD, 335), false},
      {"WrapNoKey", Op::kWrap, 0, empty_token, report(u"NCryptEnumKeys() FAIL", NTE_NO_MORE_ITEMS, 335), false},
      {"WrapNoModule", Op::kWrap, 0, nonexistent("VANUVANU_PKCS11_MODULE"),
       report(u"NCryptOpenStorageProvider() FAIL", NTE_PROV_DLL_NOT_FOUND, 324), false},
      {"WrapServiceNotRunning", Op::kWrap, 0, module_fails, [] { return V{StatusText(SCARD_E_NO_SERVICE)}; }, false},
      {"WrapNoCertificate", Op::kWrap, 0, no_certificate, report(u"NCryptGetProperty() FAIL", NTE_NOT_FOUND, 366),
       false},
      {"WrapCertificateNotDer", Op::kWrap, 0, raw_certificate(not_der),
       report(u"CertCreateCertificateContext() FAIL", CRYPT_E_ASN1_BADTAG, 373), false},
      {"WrapCertificateTooLarge", Op::kWrap, 0, big_certificate,
       report(u"NCryptGetProperty() FAIL", NTE_BUFFER_TOO_SMALL, 366), false},
      // 512 bits pass the size check but cannot carry 32 bytes under OAEP with SHA-1.
      {"Wrap512", Op::kWrap, 0, one_key(512), report(u"NCryptEncrypt() FAIL", NTE_BAD_LEN, 442), true},

      {"ProviderThree", Op::kUnwrap, 3, nonexistent("VANUVANU_PKCS11_MODULE"), msg(kMsgFormatUnsupported), false},
      {"KspTwoCards", Op::kUnwrap, K, two_cards, msg(kMsgTwoKeys), false},
      {"KspNoToken", Op::kUnwrap, K, no_token, report(u"NCryptEnumKeys() FAIL", SCARD_E_NO_SMARTCARD, 917), false},
      {"KspNoCertificate", Op::kUnwrap, K, no_certificate, report(u"NCryptGetProperty() FAIL", NTE_NOT_FOUND, 311),
       false},
      {"KspCertificateNotDer", Op::kUnwrap, K, raw_certificate(not_der),
       report(u"CertCreateCertificateContext() FAIL", CRYPT_E_ASN1_BADTAG, 314), false},
      {"KspCertificateTooLarge", Op::kUnwrap, K, big_certificate,
       report(u"NCryptGetProperty() FAIL", NTE_BUFFER_TOO_SMALL, 311), false},
      {"Ksp1536", Op::kUnwrap, K, one_key(1536), msg(kMsgKeySizeUnsupported), true},
      {"KspOtherSize", Op::kUnwrap, K, with_header(K, 1024, 2048), msg(kMsgKeySizeMismatch), true},
      {"KspHeaderLength0", Op::kUnwrap, K, header_length(0), msg(kMsgKeySizeMismatch), true},
      {"KspHeaderLength512", Op::kUnwrap, K, header_length(512), msg(kMsgKeySizeMismatch), true},
      {"KspWrongCard", Op::kUnwrap, K, with_header(K, 1024, 1024), [] { return V{DecryptError(NTE_BAD_DATA)}; },
       true},

      {"TokenModuleAbsent", Op::kUnwrap, T, nonexistent("VANUVANU_TOKEN_PKCS11_MODULE"),
       msg(kMsgTokenNotInstalled), false},
      {"TokenModuleNoToken", Op::kUnwrap, T, no_token, msg(kMsgInsertCard), false},
      {"TokenNoCertificate", Op::kUnwrap, T, no_certificate,
       report(u"CryptGetKeyParam() FAIL", SCARD_E_NO_SUCH_CERTIFICATE, 296), false},
      {"TokenCertificateNotDer", Op::kUnwrap, T, raw_certificate(not_der),
       report(u"CertCreateCertificateContext() FAIL", CRYPT_E_ASN1_BADTAG, 299), false},
      {"Token1536", Op::kUnwrap, T, one_key(1536), report(u"RSA KeySize Error", ERROR_INTERNAL_ERROR, 814), true},
      {"TokenOtherSize", Op::kUnwrap, T, with_header(T, 2048, 1024), msg(kMsgKeySizeMismatch), true},
      {"TokenWrongCard", Op::kUnwrap, T, with_header(T, 1024, 1024), [] { return V{DecryptError(NTE_BAD_DATA)}; },
       true},

      {"BaseCardNoToken", Op::kUnwrap, B, no_token,
       report(u"CryptAcquireContext() FAIL", SCARD_E_NO_SMARTCARD, 860), false},
      {"BaseCardNoModule", Op::kUnwrap, B, nonexistent("VANUVANU_PKCS11_MODULE"),
       report(u"CryptAcquireContext() FAIL", NTE_PROV_DLL_NOT_FOUND, 860), false},
      {"KspServiceNotRunning", Op::kUnwrap, K, module_fails, [] { return V{StatusText(SCARD_E_NO_SERVICE)}; },
       false},
      {"BaseCardServiceNotRunning", Op::kUnwrap, B, module_fails, [] { return V{StatusText(SCARD_E_NO_SERVICE)}; },
       false},
      {"BaseCard1536", Op::kUnwrap, B, one_key(1536), msg(kMsgKeySizeUnsupported), true},
      {"BaseCardOtherSize", Op::kUnwrap, B, with_header(B, 1024, 2048), msg(kMsgKeySizeMismatch), true},
      {"BaseCardWrongCard", Op::kUnwrap, B, with_header(B, 1024, 1024),
       [] { return V{DecryptError(NTE_BAD_DATA)}; }, true},
  };
}

class CardFailures : public CardKeyTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(CardFailures, ReportAndLeaveNoKey) {
  const FailureCase& c = GetParam();
  // Set before setup and again after it, so the unwrap reads the row's provider whatever setup
  // wrote.
  AsFileHeader(g_job.header).CardProvider = c.provider;
  AsFileHeader(g_job.header).ModeByte = kKeyModeCard;
  c.setup(hsm_);
  // Stops here when a setup helper's ASSERT failed, because that failure returned only from the
  // helper.
  if (HasFatalFailure()) return;
  AsFileHeader(g_job.header).CardProvider = c.provider;
  const Bytes before = HeaderBytes(24, 536);
  // Three answers, so any path that prompts, retries included, still gets one.
  for (int i = 0; i < 3; ++i) test::ScriptPin(test::kPin);
  const int result = c.op == Op::kWrap ? CardKeyWrap() : CardKeyUnwrap();
  EXPECT_EQ(result, 0);
  std::vector<std::string> texts = boxes_.texts();
  if (c.summary) {
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(boxes_.boxes()[0].type, MB_OK | MB_ICONINFORMATION);
    // rfind at position 0 is a starts-with check on the summary text.
    EXPECT_EQ(texts[0].rfind("\nIssuer\n", 0), 0u) << texts[0];
    texts.erase(texts.begin());
  }
  EXPECT_EQ(texts, c.expected());
  const auto shown = boxes_.boxes();
  for (size_t i = c.summary ? 1 : 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].type, MB_OK | MB_ICONEXCLAMATION);
  }
  EXPECT_TRUE(FileKeyIsZero());
  if (c.op == Op::kUnwrap) {
    // Nothing was decrypted into the header.
    EXPECT_EQ(HeaderBytes(24, 536), before);
  }
  // Provider 3 must be refused before any PIN prompt.
  if (c.op == Op::kUnwrap && c.provider == 3) {
    EXPECT_EQ(PinPrompts(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CardFailures, testing::ValuesIn(FailureCases()),
                         [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the PIN

class CardPin : public CardKeyTest, public testing::WithParamInterface<BYTE> {};

TEST_P(CardPin, CancelShowsCancel) {
  // The header is wrapped to a different key, but the cancel comes before any decryption; the two
  // boxes are the summary and then the cancel message.
  CardWithHeader(hsm_, GetParam());
  test::ScriptPinCancel();
  EXPECT_EQ(CardKeyUnwrap(), 0);
  const std::vector<std::string> texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], Msg(kMsgCancel));
  EXPECT_TRUE(FileKeyIsZero());
}

// The first prompt names the token and has no warning; the second, after the wrong PIN, says so.
TEST_P(CardPin, WrongPinAsksAgainAndSaysSo) {
  hsm_.AddToken("Card A");
  const TestKey key = hsm_.MakeKey(1024, "Card A User");
  hsm_.Import("Card A", key, "01");
  const Bytes card_key = test::RandomBytes(32, 11);
  WriteWrappedHeader(key, GetParam(), card_key);
  std::u16string first_prompt, second_prompt;
  DefaultHeadlessUi().ScriptDialog(IDD_CARD_PIN, [&](DialogDriver& d) {
    first_prompt = d.Text(IDC_PIN_PROMPT);
    EXPECT_NE(d.PasswordChar(IDC_PIN), 0);  // masked
    d.Type(IDC_PIN, u"999999");
    d.PressEnter();
  });
  DefaultHeadlessUi().ScriptDialog(IDD_CARD_PIN, [&](DialogDriver& d) {
    second_prompt = d.Text(IDC_PIN_PROMPT);
    d.Type(IDC_PIN, test::U16(test::kPin));
    d.PressEnter();
  });
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
  EXPECT_EQ(PinPrompts(), 2);
  EXPECT_NE(first_prompt.find(u"Card A"), std::u16string::npos);
  EXPECT_EQ(first_prompt.find(u"Wrong PIN"), std::u16string::npos);
  EXPECT_NE(second_prompt.find(u"Wrong PIN"), std::u16string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, CardPin, testing::Values(kCardProviderToken, kCardProviderBaseCard, kCardProviderKsp));

// Behind the retry counter: the third prompt says it is the final try, and a
// third wrong PIN locks the card for good.
class CardPinCounter : public CardKeyTest, public testing::WithParamInterface<BYTE> {
 protected:
  // Both module variables are pointed at the PIN-counter module after the base SetUp has set the
  // fixture's values; AddToken still runs softhsm2-util with the config file.
  void SetUp() override {
    CardKeyTest::SetUp();
    ::setenv("VANUVANU_PKCS11_MODULE", VANU_PIN_COUNTER_MODULE, 1);
    ::setenv("VANUVANU_TOKEN_PKCS11_MODULE", VANU_PIN_COUNTER_MODULE, 1);
    hsm_.AddToken("Card A");
    key_ = hsm_.MakeKey(1024, "Card A User");
    hsm_.Import("Card A", key_, "01");
    WriteWrappedHeader(key_, GetParam(), card_key_);
  }
  // `prompt` must stay valid until the dialog runs; callers pass locals that outlive the unwrap
  // call.
  void ScriptPinSeen(const std::u16string& pin, std::u16string* prompt) {
    DefaultHeadlessUi().ScriptDialog(IDD_CARD_PIN, [pin, prompt](DialogDriver& d) {
      *prompt = d.Text(IDC_PIN_PROMPT);
      d.Type(IDC_PIN, pin);
      d.PressEnter();
    });
  }
  TestKey key_;
  // Member initialisers run before SetUp, so the key exists when SetUp wraps it.
  const Bytes card_key_ = test::RandomBytes(32, 21);
};

TEST_P(CardPinCounter, FinalTryIsSaid) {
  std::u16string prompts[3];
  ScriptPinSeen(u"111111", &prompts[0]);
  ScriptPinSeen(u"222222", &prompts[1]);
  ScriptPinSeen(test::U16(test::kPin), &prompts[2]);
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key_);
  EXPECT_EQ(prompts[0].find(u"final try"), std::u16string::npos);
  EXPECT_NE(prompts[1].find(u"Wrong PIN. Try again."), std::u16string::npos);
  EXPECT_NE(prompts[2].find(u"Wrong PIN. This is the final try"), std::u16string::npos);
}

TEST_P(CardPinCounter, LockedPinEndsWithItsStatus) {
  std::u16string prompt;
  // Three wrong PINs in a row; the third reaches the card's limit.
  for (const char16_t* pin : {u"111111", u"222222", u"333333"}) ScriptPinSeen(pin, &prompt);
  EXPECT_EQ(CardKeyUnwrap(), 0);
  EXPECT_EQ(PinPrompts(), 3);
  std::vector<std::string> texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], DecryptError(SCARD_W_CHV_BLOCKED));
  EXPECT_TRUE(FileKeyIsZero());

  // Locked stays locked, even with the right PIN at hand: no prompt at all.
  boxes_.backend().Clear();
  DefaultHeadlessUi().Clear();
  test::ScriptPin(test::kPin);
  EXPECT_EQ(CardKeyUnwrap(), 0);
  EXPECT_EQ(PinPrompts(), 0);
  texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], DecryptError(SCARD_W_CHV_BLOCKED));
}

INSTANTIATE_TEST_SUITE_P(Paths, CardPinCounter, testing::Values(kCardProviderToken, kCardProviderKsp));

// Without VANUVANU_PKCS11_MODULE the tokens are reached through the p11-kit
// proxy (SoftHSM2 is a registered module of the system).
TEST_F(CardKeyTest, DefaultModuleIsTheP11KitProxy) {
  // Only the general module variable is unset; the token module variable keeps pointing at
  // SoftHSM2.
  const TestKey key = OneCard(1024);
  ::unsetenv("VANUVANU_PKCS11_MODULE");
  ASSERT_EQ(CardKeyWrap(), 1) << testing::PrintToString(boxes_.texts());
  const Bytes card_key = FileKey();
  WipeFileKey();
  test::ScriptPin(test::kPin);
  EXPECT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
  // The same card key is written again in the base card layout, so a second path goes through the
  // proxy too.
  WriteWrappedHeader(key, kCardProviderBaseCard, card_key);
  WipeFileKey();
  test::ScriptPin(test::kPin);
  EXPECT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(FileKey(), card_key);
}

// Without VANUVANU_TOKEN_PKCS11_MODULE the maker's module is the p11-kit
// module named "zorbit": none is registered here (message 138), then one is
// registered in a user's own configuration, which p11-kit reads only for
// users other than root, so that part runs unprivileged.
TEST_F(CardKeyTest, TokenModuleIsTheP11KitModuleNamedZorbit) {
  const TestKey key = OneCard(1024);
  const Bytes card_key = test::RandomBytes(32, 5);
  WriteWrappedHeader(key, kCardProviderToken, card_key);
  ::unsetenv("VANUVANU_TOKEN_PKCS11_MODULE");
  // With the variable unset and no such module registered, the unwrap stops at the message that
  // the token module is not installed.
  EXPECT_EQ(CardKeyUnwrap(), 0);
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{Msg(kMsgTokenNotInstalled)});

  const fs::path home = hsm_.dir() / "home";
  fs::create_directories(home / ".config/pkcs11/modules");
  std::ofstream(home / ".config/pkcs11/modules/zorbit.module") << "module: " << test::kSoftHsmModule << "\n";
  // The child process starts with a fresh job, so the header goes to it as a file.
  test::WriteBytes(hsm_.dir() / "header", HeaderBytes(0, kHeaderSize));
  // The iterator does not list its own root, so the folder is handed over separately.
  for (const auto& entry : fs::recursive_directory_iterator(hsm_.dir())) test::GiveToUnprivileged(entry.path());
  test::GiveToUnprivileged(hsm_.dir());
  // Runs the DISABLED_ test below by name in a separate unprivileged process; the prefix keeps it
  // out of normal runs.
  const int status = test::RunTestUnprivileged(
      "CardKeyTest.DISABLED_UnwrapsThroughZorbit",
      {{"HOME", home.string()},
       {"VANU_TEST_HEADER", (hsm_.dir() / "header").string()},
       {"VANU_TEST_CARD_KEY", test::Hex(card_key.data(), card_key.size())}});
  EXPECT_EQ(status, 0);
}

// The unprivileged half of the test above.
TEST_F(CardKeyTest, DISABLED_UnwrapsThroughZorbit) {
  ::unsetenv("VANUVANU_TOKEN_PKCS11_MODULE");
  ::unsetenv("VANUVANU_PKCS11_MODULE");
  const char* header = std::getenv("VANU_TEST_HEADER");
  const char* expected = std::getenv("VANU_TEST_CARD_KEY");
  ASSERT_TRUE(header != nullptr && expected != nullptr);
  ::setenv("SOFTHSM2_CONF", (fs::path(header).parent_path() / "softhsm2.conf").c_str(), 1);
  const Bytes bytes = test::ReadBytes(header);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  std::memcpy(g_job.header, bytes.data(), kHeaderSize);
  test::ScriptPin(test::kPin);
  ASSERT_EQ(CardKeyUnwrap(), 1) << testing::PrintToString(boxes_.texts());
  EXPECT_EQ(test::Hex(g_job.fileKey(), 32), expected);
}

TEST_F(CardKeyTest, TokenGoneBetweenEnumerationAndDecryption) {
  CardWithHeader(hsm_, kCardProviderKsp, 1024, 1024);
  // The action runs on the first NCryptDecrypt call, after the key was found, so the token
  // disappears between finding the key and using it.
  testhooks::ArmAction("NCryptDecrypt", 1, [this] { hsm_.RemoveTokens(); });
  test::ScriptPin(test::kPin);
  EXPECT_EQ(CardKeyUnwrap(), 0);
  const std::vector<std::string> texts = boxes_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].rfind("RSA Decrypt ERROR", 0), 0u) << texts[1];
  EXPECT_TRUE(FileKeyIsZero());
}

// A prompt cancelled while the cards are looked for (a card-insertion
// prompt, say) is told by its status alone, for the wrap and for each path
// that opens a provider; the token path has no such case and reports the call.
TEST_F(CardKeyTest, CancelWhileOpeningIsTheStatusReport) {
  OneCard(1024);
  struct Case {
    const char* call;
    std::function<int()> run;
    std::string expected;
  };
  // Each case fails the first call of the named function with a user cancel; the wrap and the two
  // provider-opening paths show only the status, while the token path reports the call.
  const Case cases[] = {
      {"NCryptEnumKeys", [] { return CardKeyWrap(); }, StatusText(SCARD_W_CANCELLED_BY_USER)},
      {"NCryptEnumKeys", [] { return KspKeyUnwrap(); }, StatusText(SCARD_W_CANCELLED_BY_USER)},
      {"CryptAcquireContext", [] { return BaseCardKeyUnwrap(); }, StatusText(SCARD_W_CANCELLED_BY_USER)},
      {"CryptAcquireContext", [] { return TokenKeyUnwrap(); },
       Report(u"CryptAcquireContext() FAIL", SCARD_W_CANCELLED_BY_USER, 801)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    boxes_.backend().Clear();
    testhooks::ArmFailure(c.call, 1, SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{c.expected});
    // Disarms after each case so the next one starts without hooks.
    testhooks::DisarmAll();
  }
}

TEST_F(CardKeyTest, RandomGeneratorFailuresAreShownAndLeaveNoKey) {
  OneCard(1024);
  for (const char* call : {"BCryptOpenAlgorithmProvider", "BCryptGenRandom"}) {
    SCOPED_TRACE(call);
    boxes_.backend().Clear();
    // The first call of each random generator function fails, and the second box names the call
    // without a code.
    testhooks::ArmFailure(call, 1, 0x80090020);
    EXPECT_EQ(CardKeyWrap(), 0);
    const std::vector<std::string> texts = boxes_.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], std::string(call) + "() FAIL");
    EXPECT_TRUE(FileKeyIsZero());
  }
  boxes_.backend().Clear();
  // The first digest is the summary's thumbprint, the second the header's.
  testhooks::ArmFailure("CryptHashCertificate", 2, 0x80090020);
  EXPECT_EQ(CardKeyWrap(), 0);
  ASSERT_EQ(boxes_.texts().size(), 2u);
  EXPECT_EQ(boxes_.texts()[1], Report(u"CryptHashCertificate() FAIL", 0x80090020, 399));
}

}  // namespace
}  // namespace vanu
