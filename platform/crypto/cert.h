// Certificate services: contexts made from DER certificates, names as
// relative-distinguished-name text, the SHA-1 thumbprint and the validity
// times as FILETIMEs with their conversion to calendar fields. Built on
// OpenSSL's X509.
#pragma once

#include "platform/base/types.h"
#include "platform/crypto/crypt.h"

namespace win {

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;

struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CERT_NAME_BLOB Issuer;            // DER
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;           // DER
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  void* hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// Null with CRYPT_E_ASN1_BADTAG when the bytes are not one DER certificate.
// A validity time that has no FILETIME (before 1601, or not a valid time)
// is stored as a value FileTimeToSystemTime refuses.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD encoded_size);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// CERT_NAME_RDN_TYPE only: the issuer (CERT_NAME_ISSUER_FLAG) or subject as
// "CN=..., O=..., C=..." in the certificate's order; a value with a
// separator or quote in it is put in double quotes. Returns the number of
// units with the terminator; with no buffer, the size needed.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name,
                         DWORD name_units);

// The digest of `encoded`: CALG_SHA1 (20 bytes) or CALG_MD5. `provider` 0
// is the default provider.
BOOL CryptHashCertificate(HCRYPTPROV provider, ALG_ID alg, DWORD flags, const BYTE* encoded, DWORD encoded_size,
                          BYTE* hash, DWORD* hash_size);

// Calendar fields of a FILETIME, without any time-zone shift; FALSE with
// ERROR_INVALID_PARAMETER for values of 0x8000000000000000 and above.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);

}  // namespace win
