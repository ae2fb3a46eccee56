/*
 * Builds a plain-text summary of an X.509 certificate and shows it in an information message box.
 * It also fetches that certificate from a key held either by a CryptoAPI handle or by a CNG key
 * storage handle. Both fetchers read the encoded certificate into an 8192-byte buffer, turn it
 * into a certificate context, pass it to ShowCertSummary and free the context afterwards.
 * ShowCertSummary sizes one wide-character buffer from the two names. It then appends, in a fixed
 * order, the issuer, subject, serial, SHA-1 digest and validity dates, each after a label loaded
 * from the message table.
 */
#include <vector>

#include "app/messages.h"
#include "card/card_key.h"
#include "core/report.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/ui/msgbox.h"

namespace vanu {
namespace {

constexpr int kLabelUnits = 128;
constexpr DWORD kCertificateBufferSize = 8192;
constexpr DWORD kSummaryExtraUnits = 2048;

// Loads message `id` into a 128-unit buffer and appends it; LoadMessage is given the buffer size
// in units, not bytes.
void AppendLabel(LPWSTR text, size_t capacity, UINT id) {
  WCHAR label[kLabelUnits];
  LoadMessage(id, label, kLabelUnits);
  AppendStringW(text, capacity, label);
}

// Year, month, day, hour, minute and second; all six are 0 for a time that
// cannot be converted.
void AppendDate(LPWSTR text, size_t capacity, const FILETIME& time) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&time, &st)) st = SYSTEMTIME{};
  WCHAR piece[32];
  FormatW(piece, 32, u"%d / ", st.wYear);
  AppendStringW(text, capacity, piece);
  FormatW(piece, 32, u"%2d / ", st.wMonth);
  AppendStringW(text, capacity, piece);
  FormatW(piece, 32, u"%2d  ", st.wDay);
  AppendStringW(text, capacity, piece);
  FormatW(piece, 32, u"%2d : ", st.wHour);
  AppendStringW(text, capacity, piece);
  FormatW(piece, 32, u"%2d : ", st.wMinute);
  AppendStringW(text, capacity, piece);
  FormatW(piece, 32, u"%2d  ", st.wSecond);
  AppendStringW(text, capacity, piece);
}

// Asks CertGetNameStringW twice: first for the needed length in characters (terminator included),
// then for the text. The vector always has at least one zeroed unit, so data() points at a
// terminated string even when the first call reports 0.
std::vector<WCHAR> NameOf(PCCERT_CONTEXT context, DWORD flags) {
  const DWORD units = CertGetNameStringW(context, CERT_NAME_RDN_TYPE, flags, nullptr, nullptr, 0);
  std::vector<WCHAR> name(units > 0 ? units : 1, 0);
  CertGetNameStringW(context, CERT_NAME_RDN_TYPE, flags, nullptr, name.data(), static_cast<DWORD>(name.size()));
  return name;
}

}  // namespace

void ShowCertSummary(PCCERT_CONTEXT context) {
  std::vector<WCHAR> issuer = NameOf(context, CERT_NAME_ISSUER_FLAG);
  std::vector<WCHAR> subject = NameOf(context, 0);
  // Room for both names plus 2048 units for the labels, serial, digest and dates; e.g. names of 40
  // and 60 units give 2148.
  const size_t capacity = static_cast<size_t>(lstrlenW(issuer.data())) + lstrlenW(subject.data()) + kSummaryExtraUnits;
  std::vector<WCHAR> buffer(capacity, 0);
  LPWSTR text = buffer.data();

  AppendLabel(text, capacity, kMsgLabelIssuer);
  AppendStringW(text, capacity, issuer.data());
  AppendLabel(text, capacity, kMsgLabelSubject);
  AppendStringW(text, capacity, subject.data());
  // Both names are already copied into `text`, so their buffers are released before the rest is
  // appended.
  issuer = {};
  subject = {};
  AppendLabel(text, capacity, kMsgLabelSerial);
  // Stored least significant byte first; shown most significant first.
  const CRYPT_INTEGER_BLOB& serial = context->pCertInfo->SerialNumber;
  // Walks from the last byte to the first: pbData {0x3A, 0x01} prints as "013A". A serial with no
  // bytes leaves just the line break.
  for (DWORD i = serial.cbData; i > 0; --i) {
    WCHAR pair[4];
    FormatW(pair, 4, u"%02X", serial.pbData[i - 1]);
    AppendStringW(text, capacity, pair);
  }
  AppendStringW(text, capacity, u"\n");

  BYTE digest[20];
  DWORD digest_size = sizeof digest;
  // SHA-1 of the whole encoded certificate; if hashing fails, the hash label and digits are left
  // out entirely. digest_size comes back as the number of bytes written, 20 for SHA-1.
  if (CryptHashCertificate(0, CALG_SHA1, 0, context->pbCertEncoded, context->cbCertEncoded, digest, &digest_size)) {
    AppendLabel(text, capacity, kMsgLabelHash);
    for (DWORD i = 0; i < digest_size; ++i) {
      WCHAR pair[4];
      // Each byte takes three units (two digits and a space) plus the terminator, which fills
      // `pair` exactly.
      FormatW(pair, 4, u"%02X ", digest[i]);
      AppendStringW(text, capacity, pair);
    }
  }

  AppendLabel(text, capacity, kMsgLabelValidFrom);
  AppendDate(text, capacity, context->pCertInfo->NotBefore);
  AppendLabel(text, capacity, kMsgLabelValidTo);
  AppendDate(text, capacity, context->pCertInfo->NotAfter);

  AfxMessageBox(text, MB_OK | MB_ICONINFORMATION);
}

// Returns 1 once the summary has been shown, otherwise whatever ReportError returns for the
// failing call. `size` goes in as the buffer's capacity and comes back as the certificate's
// length, which is what CertCreateCertificateContext is given.
int ShowCapiKeyCert(HCRYPTKEY key) {
  std::vector<BYTE> certificate(kCertificateBufferSize);
  DWORD size = kCertificateBufferSize;
  if (!CryptGetKeyParam(key, KP_CERTIFICATE, certificate.data(), &size, 0)) {
    return ReportError(u"CryptGetKeyParam() FAIL", GetLastError(), 296);
  }
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        certificate.data(), size);
  if (context == nullptr) return ReportError(u"CertCreateCertificateContext() FAIL", GetLastError(), 299);
  ShowCertSummary(context);
  CertFreeCertificateContext(context);
  return 1;
}

// Same flow as ShowCapiKeyCert for a CNG key: the capacity is passed separately and `size`
// receives the bytes written. The SECURITY_STATUS itself is reported as the error code instead of
// GetLastError.
int ShowKspKeyCert(NCRYPT_KEY_HANDLE key) {
  std::vector<BYTE> certificate(kCertificateBufferSize);
  DWORD size = 0;
  const SECURITY_STATUS status = NCryptGetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, certificate.data(),
                                                   kCertificateBufferSize, &size, 0);
  if (status != ERROR_SUCCESS_STATUS) {
    return ReportError(u"NCryptGetProperty() FAIL", static_cast<DWORD>(status), 311);
  }
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        certificate.data(), size);
  if (context == nullptr) return ReportError(u"CertCreateCertificateContext() FAIL", GetLastError(), 314);
  ShowCertSummary(context);
  CertFreeCertificateContext(context);
  return 1;
}

}  // namespace vanu
