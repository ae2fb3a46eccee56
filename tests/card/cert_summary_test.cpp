// The certificate summary for a fixed certificate in both languages, the
// certificate services under it, and the key storage services' answers to
// handles and buffers they did not hand out.
#include <gtest/gtest.h>

#include <fstream>

#include "app/messages.h"
#include "card/card_fixture.h"
#include "card/card_key.h"
#include "core/job_state.h"
#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/cert.h"
#include "platform/crypto/ncrypt.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/resource.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;
using test::ScratchDir;
using Bytes = std::vector<unsigned char>;

// A certificate made by certtool with fixed names, serial and dates (every
// date field but the year below 10 somewhere), and the same with a notAfter
// that is no valid time (month 13).
class CertSummaryTest : public testing::Test {
 protected:
  // Builds the two certificate files once for the whole suite: a 1024-bit RSA key from openssl, a
  // self-signed DER certificate from certtool using the template, and a copy with one byte of the
  // notAfter time changed; any failed step stops the setup.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const std::string key = (*dir_ / "key.pem").string();
    ASSERT_EQ(test::RunCommand(std::string(VANU_OPENSSL) + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                               test::ShellQuote(key) + " 2>/dev/null"),
              0);
    // The template fixes the issuer and subject names, the serial and both dates, so the expected
    // box texts below can be written out in full.
    std::ofstream(*dir_ / "cert.tmpl") << "cn = \"Card User\"\norganization = \"Tamsel, Inc.\"\ncountry = JP\n"
                                          "serial = 0x8a0102\nactivation_date = \"2024-03-05 07:08:09\"\n"
                                          "expiration_date = \"2034-11-02 01:02:03\"\n";
    ASSERT_EQ(test::RunCommand("certtool --generate-self-signed --load-privkey " + test::ShellQuote(key) +
                               " --template " + test::ShellQuote((*dir_ / "cert.tmpl").string()) +
                               " --outder --outfile " + test::ShellQuote((*dir_ / "cert.der").string()) +
                               " >/dev/null 2>&1"),
              0);
    Bytes der = test::ReadBytes(*dir_ / "cert.der");
    // UTCTime text of the template's expiration date in YYMMDDHHMMSSZ form: 34 11 02 01 02 03.
    const std::string good = "341102010203Z";
    const auto at = std::search(der.begin(), der.end(), good.begin(), good.end());
    ASSERT_NE(at, der.end());
    // at[3] is the second month digit, so "11" becomes "13"; the certificate keeps its length and
    // only this time field is invalid.
    at[3] = '3';  // November becomes month 13
    test::WriteBytes(*dir_ / "bad-date.der", der);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Each Summary call sets a language override, so it is cleared after every test to keep it from
  // reaching later tests.
  void TearDown() override { SetUILanguageOverride(0); }

  // Shows the summary of the certificate file and returns the box.
  MessageBoxRequest Summary(const std::string& file, LANGID language) {
    // The override is set before the box is built so that its labels come out in the requested
    // language.
    SetUILanguageOverride(language);
    const Bytes der = test::ReadBytes(*dir_ / file);
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    // Returning an empty request lets the calling test go on reporting mismatches instead of
    // crashing.
    if (context == nullptr) return {};
    BoxRecorder boxes;
    ShowCertSummary(context);
    // The context is freed right after ShowCertSummary returns, before the recorded boxes are
    // read.
    CertFreeCertificateContext(context);
    EXPECT_EQ(boxes.boxes().size(), 1u);
    return boxes.boxes().empty() ? MessageBoxRequest{} : boxes.boxes()[0];
  }

  // "EC A2 ... 7B " from Python's hashlib.
  static std::string Thumbprint(const std::string& file) {
    const std::string hex = test::Sha1Hex(*dir_ / file);
    std::string out;
    // Takes the hex digest two digits at a time, uppercases both and appends a space, so a 20-byte
    // SHA-1 gives 20 groups with a trailing space, as the summary prints it.
    for (size_t i = 0; i < hex.size(); i += 2) out += std::string{char(std::toupper(hex[i])), char(std::toupper(hex[i + 1])), ' '};
    return out;
  }

  static ScratchDir* dir_;
};

// Out-of-class definition of the static pointer that SetUpTestSuite fills and TearDownTestSuite
// deletes.
ScratchDir* CertSummaryTest::dir_ = nullptr;

TEST_F(CertSummaryTest, EnglishText) {
  const MessageBoxRequest box = Summary("cert.der", LANG_ENGLISH_US);
  EXPECT_EQ(box.type, MB_OK | MB_ICONINFORMATION);
  const std::string names = "C=JP, O=\"Tamsel, Inc.\", CN=Card User";
  // Issuer and subject match because the certificate is self-signed. Date fields are padded to
  // width two, so March prints as " 3" and 07:08:09 prints as "  7 :  8 :  9".
  EXPECT_EQ(Utf16ToUtf8(box.text), "\nIssuer\n" + names + "\nSubject\n" + names +
                                       "\nSerial Number(Hex)\n8A0102\n"
                                       "\nCertificate Hash(SHA1)\n" + Thumbprint("cert.der") +
                                       "\n\nValid From 2024 /  3 /  5   7 :  8 :  9  "
                                       "\nValid To 2034 / 11 /  2   1 :  2 :  3  ");
}

TEST_F(CertSummaryTest, JapaneseText) {
  const MessageBoxRequest box = Summary("cert.der", LANG_JAPANESE_JP);
  const std::string names = "C=JP, O=\"Tamsel, Inc.\", CN=Card User";
  EXPECT_EQ(Utf16ToUtf8(box.text), "\n発行元(Issuer)\n" + names + "\n発行先(Subject)\n" + names +
                                       "\nシリアル番号 (16進数)\n8A0102\n"
                                       "\n証明書のハッシュ値(SHA1)\n" + Thumbprint("cert.der") +
                                       "\n\n有効期間の開始　2024 /  3 /  5   7 :  8 :  9  "
                                       "\n有効期間の終了　2034 / 11 /  2   1 :  2 :  3  ");
}

TEST_F(CertSummaryTest, TimeThatCannotBeConvertedShowsZeros) {
  const std::string text = Utf16ToUtf8(Summary("bad-date.der", LANG_ENGLISH_US).text);
  // Only the month-13 notAfter becomes all zeros; notBefore is still read normally.
  EXPECT_NE(text.find("\n\nValid From 2024 /  3 /  5   7 :  8 :  9  \nValid To 0 /  0 /  0   0 :  0 :  0  "),
            std::string::npos)
      << text;
  // The thumbprint is taken from the altered bytes, so it differs from the one for cert.der.
  EXPECT_NE(text.find(Thumbprint("bad-date.der")), std::string::npos);
}

TEST_F(CertSummaryTest, ThumbprintLeftOutWhenTheDigestFails) {
  // Makes the certificate hash call fail during this test only. DisarmAll is always reached
  // because Summary checks with EXPECT and does not return early.
  testhooks::ArmFailure("CryptHashCertificate", 1, 0x80090020);
  const std::string text = Utf16ToUtf8(Summary("cert.der", LANG_ENGLISH_US).text);
  testhooks::DisarmAll();
  EXPECT_EQ(text.find("Certificate Hash"), std::string::npos);
  // With the hash section dropped, the serial line is followed directly by the blank lines that
  // come before the dates.
  EXPECT_NE(text.find("8A0102\n\n\nValid From 2024"), std::string::npos) << text;
}

TEST_F(CertSummaryTest, ContextFields) {
  const Bytes der = test::ReadBytes(*dir_ / "cert.der");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  // Serial least significant byte first.
  ASSERT_EQ(c->pCertInfo->SerialNumber.cbData, 3u);
  // Serial 0x8A0102 is stored as 02 01 8A, so the summary has to reverse the bytes to print
  // 8A0102.
  EXPECT_EQ(test::Hex(c->pCertInfo->SerialNumber.pbData, 3), "02018a");
  // Sizes: asked, then cut to the buffer with a terminator.
  const DWORD needed = CertGetNameStringW(c, CERT_NAME_RDN_TYPE, 0, nullptr, nullptr, 0);
  // The 36 characters of the name plus one terminator give 37.
  EXPECT_EQ(needed, std::u16string(u"C=JP, O=\"Tamsel, Inc.\", CN=Card User").size() + 1);
  WCHAR small[5];
  // A 5-character buffer holds 4 characters and a terminator; the call returns 5, which counts the
  // terminator.
  EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_RDN_TYPE, 0, nullptr, small, 5), 5u);
  EXPECT_EQ(std::u16string(small), u"C=JP");
  CertFreeCertificateContext(c);

  // Not a certificate, or one with bytes after it.
  Bytes trailing = der;
  // A single extra zero byte after a valid certificate is enough for it to be rejected.
  trailing.push_back(0);
  for (const Bytes& bad : {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, trailing, Bytes{}}) {
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bad.data(), static_cast<DWORD>(bad.size())), nullptr);
    // The short input, the trailing byte and the empty input all report the same error code.
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  }
}

TEST(FileTimeToSystemTime, CalendarFields) {
  struct Case {
    unsigned long long value;
    WORD y, mo, dow, d, h, mi, s, ms;
  };
  const Case cases[] = {
      {0, 1601, 1, 1, 1, 0, 0, 0, 0},
      {116444736000000000ull, 1970, 1, 4, 1, 0, 0, 0, 0},
      {133540960890000000ull, 2024, 3, 2, 5, 7, 8, 9, 0},
      {0x7FFFFFFFFFFFFFFFull, 30828, 9, 4, 14, 2, 48, 5, 477},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // FILETIME takes the 64-bit count split into its low and high DWORDs.
    const FILETIME ft{static_cast<DWORD>(c.value), static_cast<DWORD>(c.value >> 32)};
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    // Comparing the fields as vectors shows every mismatched field in a single failure message.
    EXPECT_EQ((std::vector<WORD>{st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond,
                                 st.wMilliseconds}),
              (std::vector<WORD>{c.y, c.mo, c.dow, c.d, c.h, c.mi, c.s, c.ms}));
  }
  const FILETIME too_big{0, 0x80000000u};
  SYSTEMTIME st{};
  // A value with the top bit set is past the largest time that converts, so the call fails.
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
}

TEST(KeyStorageServices, RefuseWhatTheyDidNotHandOut) {
  int local = 0;
  // The address of a local variable is a handle these services never handed out.
  const auto foreign = reinterpret_cast<NCRYPT_HANDLE>(&local);
  EXPECT_EQ(NCryptFreeObject(foreign), Status(NTE_INVALID_HANDLE));
  EXPECT_EQ(NCryptFreeBuffer(&local), Status(NTE_INVALID_PARAMETER));
  DWORD size = 0;
  BYTE out[8];
  EXPECT_EQ(NCryptGetProperty(foreign, NCRYPT_BLOCK_LENGTH_PROPERTY, out, sizeof out, &size, 0),
            Status(NTE_INVALID_HANDLE));
  EXPECT_EQ(NCryptDecrypt(foreign, out, sizeof out, nullptr, out, sizeof out, &size, 0), Status(NTE_INVALID_HANDLE));
  NCRYPT_PROV_HANDLE provider = 0;
  // An unknown provider name is refused with NTE_KEYSET_NOT_DEF.
  EXPECT_EQ(NCryptOpenStorageProvider(&provider, u"Some Other Provider", 0), Status(NTE_KEYSET_NOT_DEF));

  BCRYPT_ALG_HANDLE rng = nullptr;
  // AES is refused with STATUS_NOT_FOUND, while the RNG algorithm is opened successfully.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&rng, u"AES", nullptr, 0), STATUS_NOT_FOUND);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
  BYTE a[32] = {}, b[32] = {};
  EXPECT_EQ(BCryptGenRandom(rng, a, 32, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptGenRandom(rng, b, 32, 0), STATUS_SUCCESS);
  // Two 32-byte draws from the same handle must differ.
  EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
  EXPECT_EQ(BCryptGenRandom(&local, a, 32, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_SUCCESS);
  // After the handle is closed, a second close no longer recognises it.
  EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_INVALID_HANDLE);
  // Checks that no card objects are left alive once all of the calls above have finished.
  EXPECT_EQ(testhooks::LiveCardObjects(), 0);
}

// Every status the smart-card layer returns has a text of its own.
TEST(KeyStorageServices, StatusTextsExist) {
  for (DWORD code : {NTE_PROV_DLL_NOT_FOUND, NTE_NOT_FOUND, NTE_BUFFER_TOO_SMALL, NTE_NO_MORE_ITEMS, NTE_BAD_DATA,
                     NTE_BAD_LEN, NTE_BAD_KEYSET, NTE_KEYSET_NOT_DEF, NTE_NO_KEY, SCARD_E_NO_SMARTCARD,
                     SCARD_E_NO_SERVICE, SCARD_E_NO_SUCH_CERTIFICATE, SCARD_W_REMOVED_CARD, SCARD_W_CHV_BLOCKED,
                     SCARD_W_CANCELLED_BY_USER, CRYPT_E_ASN1_BADTAG, NTE_PERM, NTE_NOT_SUPPORTED}) {
    WCHAR* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the text pointer is written through &text, and a return
    // of zero means there is no text for the code.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr),
              0u)
        << std::hex << code;
    // Frees the buffer that FormatMessageW allocated for the text.
    LocalFree(text);
  }
}

}  // namespace
}  // namespace vanu
