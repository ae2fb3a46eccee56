/*
 * Parses a DER certificate with OpenSSL into a context object. Its public CERT_CONTEXT and
 * CERT_INFO point into byte vectors owned by the same object. CertCreateCertificateContext builds
 * the context and hands out a pointer to its pub member. CertGetNameStringW and
 * CertFreeCertificateContext recover the whole object from that pointer, and freeing deletes it,
 * which releases the X509 as well. Validity times are converted to 100-nanosecond counts since
 * 1601, and FileTimeToSystemTime turns such a count back into a calendar date.
 */
#include "platform/crypto/cert.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/ncrypt.h"

namespace win {
namespace {

// A context with the X509 object and the copies the public fields point at.
struct Context {
  // AsContext relies on this member's offset. pub and info point into the vectors below, so a
  // context must stay where it was created.
  CERT_CONTEXT pub{};
  CERT_INFO info{};
  X509* x509 = nullptr;
  std::vector<BYTE> encoded;
  // The integer's content octets reversed, for example 00 A1 B2 is kept as B2 A1 00.
  std::vector<BYTE> serial;  // least significant byte first
  std::vector<BYTE> issuer;
  std::vector<BYTE> subject;

  ~Context() { X509_free(x509); }
};

// Valid only for pointers made by CertCreateCertificateContext. It steps back from the pub member
// to the start of the enclosing Context.
const Context* AsContext(PCCERT_CONTEXT c) {
  return reinterpret_cast<const Context*>(reinterpret_cast<const char*>(c) - offsetof(Context, pub));
}

// The result for a time OpenSSL cannot read, or for one before 1601. Both FILETIME halves then
// have all bits set.
constexpr ULONGLONG kUnconvertible = 0xFFFFFFFFFFFFFFFFull;
constexpr LONGLONG kSecondsFrom1601To1970 = 11644473600LL;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // Moves the start of the year to March, so the leap day is the year's last day. Tracing
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

FILETIME FileTimeOf(const ASN1_TIME* t) {
  ULONGLONG value = kUnconvertible;
  std::tm tm{};
  if (t != nullptr && ASN1_TIME_to_tm(t, &tm) == 1) {
    const LONGLONG days = DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday));
    const LONGLONG seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + kSecondsFrom1601To1970;
    // Negative seconds, meaning before 1601, keep kUnconvertible. 1970-01-01 00:00 gives
    // 11644473600 s, which is 116444736000000000 ticks of 100 ns.
    if (seconds >= 0) value = static_cast<ULONGLONG>(seconds) * 10000000ull;
  }
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

std::vector<BYTE> Der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  std::vector<BYTE> der;
  // A failed encoding gives an empty vector.
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  return der;
}

// The attribute names of the name strings.
const char* KeyOf(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_pkcs9_emailAddress: return "E";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_surname: return "SN";
    case NID_initials: return "I";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    default: return nullptr;
  }
}

std::u16string ValueText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  std::u16string text;
  // ASN1_STRING_to_UTF8 returns a negative value for types it cannot convert.
  if (n >= 0) {
    text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)));
  } else {
    // Not a string type: its bytes in hex, as "#..." in the name strings.
    static const char16_t kHex[] = u"0123456789ABCDEF";
    text = u"#";
    const unsigned char* d = ASN1_STRING_get0_data(value);
    for (int i = 0; i < ASN1_STRING_length(value); ++i) {
      text += kHex[d[i] >> 4];
      text += kHex[d[i] & 15];
    }
  }
  OPENSSL_free(utf8);
  // Values that are empty, have a space at either end, or contain a separator are quoted, with
  // inner quotes doubled, so a"b becomes "a""b".
  const bool quote = text.empty() || text.front() == u' ' || text.back() == u' ' ||
                     text.find_first_of(u",+=\"\n<>#;") != std::u16string::npos;
  if (!quote) return text;
  std::u16string quoted = u"\"";
  for (char16_t c : text) {
    if (c == u'"') quoted += u'"';
    quoted += c;
  }
  quoted += u'"';
  return quoted;
}

// "CN=a, O=b" in the certificate's order; the values of one multi-valued
// RDN are joined by " + ".
std::u16string NameText(const X509_NAME* name) {
  std::u16string text;
  // Entries sharing a set number form one multi-valued RDN. The set of the previous entry decides
  // between " + " and ", ".
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (i > 0) text += set == previous_set ? u" + " : u", ";
    previous_set = set;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    if (const char* key = KeyOf(OBJ_obj2nid(obj))) {
      text += Utf8ToUtf16(key);
    } else {
      char oid[128];
      // The last argument 1 asks for the dotted numeric form. Longer text is cut to fit the 128
      // bytes.
      OBJ_obj2txt(oid, sizeof oid, obj, 1);
      text += u"OID." + Utf8ToUtf16(oid);
    }
    text += u'=';
    text += ValueText(X509_NAME_ENTRY_get_data(e));
  }
  return text;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD encoded_size) {
  // The hook runs before any argument check, so an armed failure fires even on bad input.
  if (testhooks::ShouldFail("CertCreateCertificateContext")) return nullptr;
  if ((encoding & X509_ASN_ENCODING) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Bounding the size keeps it positive as a long for d2i_X509.
  if (encoded == nullptr || encoded_size == 0 || encoded_size > 0x7FFFFFFF) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  const unsigned char* p = encoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(encoded_size));
  // Exactly one certificate, nothing after it.
  if (x == nullptr || p != encoded + encoded_size) {
    X509_free(x);
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  auto* c = new Context;
  c->x509 = x;
  c->encoded.assign(encoded, encoded + encoded_size);
  // The serial number's content octets as the certificate holds them (a
  // leading zero of a positive number included), least significant first.
  unsigned char* serial = nullptr;
  // The full DER INTEGER holds a tag, a length and the content. The start skips the tag plus the
  // length: 2 bytes in short form, or 2 plus the count in the low bits in long form. For 02 03 00
  // A1 B2, start is 2.
  const int serial_len = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
  // An encoding failure, or one with no content, leaves serial empty.
  if (serial_len > 2) {
    const size_t start = serial[1] < 0x80 ? 2 : 2 + (serial[1] & 0x7F);
    for (size_t i = static_cast<size_t>(serial_len); i > start; --i) c->serial.push_back(serial[i - 1]);
  }
  OPENSSL_free(serial);
  c->issuer = Der(X509_get_issuer_name(x));
  c->subject = Der(X509_get_subject_name(x));
  // OpenSSL numbers versions from 0, so a v3 certificate gives 2.
  c->info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  c->info.SerialNumber = {static_cast<DWORD>(c->serial.size()), c->serial.data()};
  c->info.Issuer = {static_cast<DWORD>(c->issuer.size()), c->issuer.data()};
  c->info.Subject = {static_cast<DWORD>(c->subject.size()), c->subject.data()};
  c->info.NotBefore = FileTimeOf(X509_get0_notBefore(x));
  c->info.NotAfter = FileTimeOf(X509_get0_notAfter(x));
  c->pub.dwCertEncodingType = encoding;
  c->pub.pbCertEncoded = c->encoded.data();
  c->pub.cbCertEncoded = encoded_size;
  c->pub.pCertInfo = &c->info;
  return &c->pub;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) delete AsContext(context);
  return TRUE;
}

// Only the RDN type produces text. Any other type, or a null context, gives an empty string with a
// result of 1. With no buffer, returns the units needed including the terminator. Otherwise copies
// what fits and returns the units written including the terminator: "CN=a" needs 5, and with 3
// units it writes "CN" and returns 3.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* /*type_para*/, LPWSTR name,
                         DWORD name_units) {
  std::u16string text;
  if (context != nullptr && type == CERT_NAME_RDN_TYPE) {
    const X509* x = AsContext(context)->x509;
    text = NameText((flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x) : X509_get_subject_name(x));
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (name == nullptr || name_units == 0) return needed;
  const DWORD n = needed <= name_units ? needed - 1 : name_units - 1;
  std::memcpy(name, text.data(), n * sizeof(WCHAR));
  name[n] = 0;
  return n + 1;
}

BOOL CryptHashCertificate(HCRYPTPROV /*provider*/, ALG_ID alg, DWORD /*flags*/, const BYTE* encoded,
                          DWORD encoded_size, BYTE* hash, DWORD* hash_size) {
  // Argument checks come before the hook, so an armed failure cannot mask them.
  if (hash_size == nullptr || (encoded == nullptr && encoded_size > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("CryptHashCertificate")) return FALSE;
  const char* md = alg == CALG_SHA1 ? "SHA1" : alg == CALG_MD5 ? "MD5" : nullptr;
  if (md == nullptr) return FailWith(NTE_BAD_ALGID);
  // SHA-1 yields 20 bytes and MD5 yields 16.
  const DWORD size = alg == CALG_SHA1 ? 20 : 16;
  // A null hash is a size query that only reports the digest length.
  if (hash == nullptr) {
    *hash_size = size;
    return TRUE;
  }
  if (*hash_size < size) {
    *hash_size = size;
    return FailWith(ERROR_MORE_DATA);
  }
  unsigned out = 0;
  EVP_MD* digest = EVP_MD_fetch(nullptr, md, nullptr);
  const bool ok = digest != nullptr && EVP_Digest(encoded, encoded_size, hash, &out, digest, nullptr) == 1;
  EVP_MD_free(digest);
  if (!ok) return FailWith(NTE_FAIL);
  *hash_size = out;
  return TRUE;
}

// The inverse of DaysFromCivil. 116444736000000000 gives 0 seconds, 0 days, 1970-01-01, weekday 4.
// Values with the top bit set are refused.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (file_time == nullptr || system_time == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const ULONGLONG value = (static_cast<ULONGLONG>(file_time->dwHighDateTime) << 32) | file_time->dwLowDateTime;
  if (value >= 0x8000000000000000ull) return FailWith(ERROR_INVALID_PARAMETER);
  const ULONGLONG ticks = value % 10000000ull;
  const LONGLONG seconds = static_cast<LONGLONG>(value / 10000000ull) - kSecondsFrom1601To1970;
  LONGLONG days = seconds / 86400;
  LONGLONG rest = seconds % 86400;
  // Seconds are negative before 1970. Moving one day back keeps rest in 0..86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  const LONGLONG z = days + 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const LONGLONG y = static_cast<LONGLONG>(yoe) + era * 400 + (m <= 2);
  system_time->wYear = static_cast<WORD>(y);
  system_time->wMonth = static_cast<WORD>(m);
  system_time->wDay = static_cast<WORD>(d);
  // days % 7 lies in -6..6, so adding 11 keeps it non-negative. Days count from Sunday as 0, so
  // day 0 gives 11 % 7 = 4.
  system_time->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  system_time->wHour = static_cast<WORD>(rest / 3600);
  system_time->wMinute = static_cast<WORD>(rest % 3600 / 60);
  system_time->wSecond = static_cast<WORD>(rest % 60);
  // The leftover ticks are 100 ns each, so dividing by 10000 gives milliseconds and drops any
  // finer part.
  system_time->wMilliseconds = static_cast<WORD>(ticks / 10000);
  return TRUE;
}

}  // namespace win
