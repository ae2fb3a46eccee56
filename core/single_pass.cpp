/*
 * Runs the one-buffer encrypt, decrypt and verify paths over g_job.ioBuffers[0]. The input is
 * opened and read whole, the key blob is imported into the AES provider, and an MD5 of the
 * plaintext ties the body to its header. Encryption hashes before CryptEncrypt overwrites the
 * plaintext in place, then shifts the ciphertext up to put the header in front. Decryption moves
 * the body down, deciphers it and compares its MD5 with g_job.header. The public entry points
 * differ only in the AES-plus flag, whether they write, and their table of site numbers.
 */
#include "core/single_pass.h"

#include <cstring>

#include "core/aes_plus.h"
#include "core/file_header.h"
#include "core/input_watch.h"
#include "core/job_state.h"
#include "core/report.h"
#include "core/staged_output.h"
#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "platform/files/file.h"

namespace vanu {
namespace {

// Line numbers of the failure sites of one member of the encrypt family.
struct EncryptLines {
  // Each field is the number given to the reporter when that step fails, so each entry point
  // reports its own sites.
  int open_input, file_size, read_crc, read_other, import_key, create_hash, hash_data, encrypt, get_digest,
      create_output, write_output;
};

constexpr EncryptLines kEncryptLines{183, 188, 193, 194, 200, 204, 209, 213, 218, 225, 229};
constexpr EncryptLines kEncryptPlusLines{248, 253, 258, 259, 265, 269, 274, 278, 288, 295, 299};

struct DecryptLines {
  int open_input, file_size, read_crc, read_other, import_key, decrypt, create_hash, hash_data, get_digest,
      create_output, write_output;
};

constexpr DecryptLines kDecryptLines{639, 644, 650, 651, 657, 667, 671, 675, 680, 689, 693};
constexpr DecryptLines kDecryptPlusLines{714, 719, 725, 726, 732, 748, 752, 756, 761, 770, 774};
// Verification never writes, so its create and write sites are 0 and never reach a reporter.
constexpr DecryptLines kVerifyLines{1175, 1180, 1186, 1187, 1193, 1204, 1208, 1212, 1217, 0, 0};
constexpr DecryptLines kVerifyPlusLines{1243, 1248, 1254, 1255, 1261, 1277, 1281, 1285, 1290, 0, 0};

// What one run holds; the destructor releases it on every exit, in the order
// key, files, hash; an output that was not committed is dropped.
struct Resources {
  HCRYPTKEY key = 0;
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  StagedOutput staged;

  // The hash handle lives in the shared job state. Clearing it here lets the destructor destroy it
  // only if this run created one.
  Resources() { g_job.digestHash = 0; }
  ~Resources() {
    if (key != 0) CryptDestroyKey(key);
    CloseInput();
    CloseOutput();
    if (g_job.digestHash != 0) CryptDestroyHash(g_job.digestHash);
    g_job.digestHash = 0;
  }
  void CloseInput() {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    input = INVALID_HANDLE_VALUE;
  }
  void CloseOutput() {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
  }
};

int ReportRead(int crc_line, int other_line) {
  const DWORD err = GetLastError();
  if (err == ERROR_CRC) return ReportReadError(u"READ ERROR", crc_line);
  return ReportError(u"ReadFile() FAIL", err, other_line);
}

// Reads the whole input of `size` bytes with one read. Fewer bytes than the
// size (the file was cut meanwhile) fail with ERROR_HANDLE_EOF, and a file
// that changed or was replaced while it was read fails as such; both at the
// read's line. Closes the input.
int ReadWholeInput(Resources& r, LPCWSTR path, const InputWatch& watch, LONGLONG size, int crc_line,
                   int other_line) {
  DWORD length = 0;
  // One ReadFile covers the whole file. The DWORD cast holds because each caller checks the size
  // against a single-pass limit before calling.
  if (!ReadFile(r.input, g_job.ioBuffers[0], static_cast<DWORD>(size), &length, nullptr)) {
    return ReportRead(crc_line, other_line);
  }
  if (length != size) return ReportError(u"ReadFile() FAIL", ERROR_HANDLE_EOF, other_line);
  // The watch started in OpenInput is checked after the read, so a change during the read is
  // caught even when the byte count matched.
  if (!watch.Unchanged(r.input, path)) return ReportInputChanged(other_line);
  r.CloseInput();
  return 1;
}

// Opens the input and notes what it is; 0 after reporting.
int OpenInput(Resources& r, LPCWSTR path, InputWatch& watch, LARGE_INTEGER* size, int open_line, int size_line) {
  r.input = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (r.input == INVALID_HANDLE_VALUE) return ReportError(u"CreateFile() FAIL", GetLastError(), open_line);
  // A failure of watch.Start is reported under the GetFileSizeEx text and site too.
  if (!watch.Start(r.input) || !GetFileSizeEx(r.input, size)) {
    return ReportError(u"GetFileSizeEx FAIL", GetLastError(), size_line);
  }
  return 1;
}

// Writes `length` bytes into a new file that takes the output's name once it
// is complete on disk.
int WriteOutput(Resources& r, const BYTE* data, DWORD length, int create_line, int write_line) {
  if (!r.staged.Reserve(g_job.outputPath)) return ReportError(u"CreateFile() FAIL", GetLastError(), create_line);
  // Open(0) reopens the reserved file for writing. The data reaches the output's name only through
  // Commit.
  r.output = r.staged.Open(0);
  if (r.output == INVALID_HANDLE_VALUE) return ReportError(u"CreateFile() FAIL", GetLastError(), create_line);
  DWORD written = 0;
  if (!WriteFile(r.output, data, length, &written, nullptr)) {
    return ReportError(u"WriteFile() FAIL", GetLastError(), write_line);
  }
  // The write handle is closed before Commit gives the staged file the output's name.
  r.CloseOutput();
  if (!r.staged.Commit()) return ReportError(u"MoveFileEx() FAIL", GetLastError(), write_line);
  return 1;
}

DWORD EncryptOnce(BYTE* header, bool plus, const EncryptLines& ln) {
  Resources r;
  BYTE* const buffer = g_job.ioBuffers[0];
  InputWatch watch;
  LARGE_INTEGER size;
  if (!OpenInput(r, g_job.inputPath, watch, &size, ln.open_input, ln.file_size)) return 0;
  // Too large for one buffer: returns 2 with nothing reported, and Resources closes the input.
  if (size.QuadPart > kMaxSinglePassPlain) return 2;
  if (!ReadWholeInput(r, g_job.inputPath, watch, size.QuadPart, ln.read_crc, ln.read_other)) return 0;
  DWORD length = static_cast<DWORD>(size.QuadPart);
  if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &r.key)) {
    return ReportError(u"CryptImportKey() FAIL", GetLastError(), ln.import_key);
  }
  // The digest must be taken now, because CryptEncrypt replaces the plaintext in the buffer with
  // the ciphertext.
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_job.digestHash)) {
    return ReportError(u"CryptCreateHash() FAIL", GetLastError(), ln.create_hash);
  }
  if (!CryptHashData(g_job.digestHash, buffer, length, 0)) {
    return ReportError(u"CryptHashData() FAIL", GetLastError(), ln.hash_data);
  }
  // With Final TRUE, padding is added and length grows to the ciphertext size, bounded by
  // kIoBufferSize.
  if (!CryptEncrypt(r.key, 0, TRUE, 0, buffer, &length, kIoBufferSize)) {
    return ReportError(u"CryptEncrypt() FAIL", GetLastError(), ln.encrypt);
  }
  // AES plus runs over the finished ciphertext. DecryptOnce undoes it before CryptDecrypt.
  if (plus) AesPlusApply(buffer, length, g_job.fileKey()[0], g_job.fileKey()[1]);
  DWORD digest_length = 16;
  if (!CryptGetHashParam(g_job.digestHash, HP_HASHVAL, header + kPlainDigestOffset, &digest_length, 0)) {
    return ReportError(u"CryptGetHashParam() FAIL", GetLastError(), ln.get_digest);
  }
  // memmove is used because the ciphertext and its shifted place overlap. The header, now holding
  // the MD5, is then copied in front.
  std::memmove(buffer + kHeaderSize, buffer, length);
  std::memcpy(buffer, header, kHeaderSize);
  return WriteOutput(r, buffer, kHeaderSize + length, ln.create_output, ln.write_output);
}

DWORD DecryptOnce(LPCWSTR path, bool plus, bool write, const DecryptLines& ln) {
  Resources r;
  BYTE* const buffer = g_job.ioBuffers[0];
  InputWatch watch;
  LARGE_INTEGER size;
  if (!OpenInput(r, path, watch, &size, ln.open_input, ln.file_size)) return 0;
  // The file limit exceeds the plaintext limit by 0x1010 bytes, the value of kMinEncryptedFile.
  if (size.QuadPart > kMaxSinglePassFile) return 2;
  if (size.QuadPart < kMinEncryptedFile) return 0;  // too short to hold a body; no message
  if (!ReadWholeInput(r, path, watch, size.QuadPart, ln.read_crc, ln.read_other)) return 0;
  const DWORD length = static_cast<DWORD>(size.QuadPart);
  if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &r.key)) {
    return ReportError(u"CryptImportKey() FAIL", GetLastError(), ln.import_key);
  }
  // Both branches take the n body bytes after the header with the buffer start as destination. The
  // plus branch passes the same pair to AesPlusUndoMove.
  DWORD n = length - kHeaderSize;
  if (plus) {
    AesPlusUndoMove(buffer, buffer + kHeaderSize, n, g_job.fileKey()[0], g_job.fileKey()[1]);
  } else {
    std::memmove(buffer, buffer + kHeaderSize, n);
  }
  if (!CryptDecrypt(r.key, 0, TRUE, 0, buffer, &n)) {
    const DWORD err = GetLastError();
    // NTE_BAD_DATA is handled like a digest mismatch: no message, only integrityOk is cleared.
    if (err == NTE_BAD_DATA) {
      g_job.integrityOk = 0;
      return 0;
    }
    return ReportError(u"CryptDecrypt() FAIL", err, ln.decrypt);
  }
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_job.digestHash)) {
    return ReportError(u"CryptCreateHash() FAIL", GetLastError(), ln.create_hash);
  }
  if (!CryptHashData(g_job.digestHash, buffer, n, 0)) {
    return ReportError(u"CryptHashData() FAIL", GetLastError(), ln.hash_data);
  }
  BYTE digest[16];
  DWORD digest_length = sizeof digest;
  if (!CryptGetHashParam(g_job.digestHash, HP_HASHVAL, digest, &digest_length, 0)) {
    return ReportError(u"CryptGetHashParam() FAIL", GetLastError(), ln.get_digest);
  }
  // The MD5 of the decrypted plaintext must equal the one that encryption stored in the header.
  if (std::memcmp(digest, g_job.header + kPlainDigestOffset, sizeof digest) != 0) {
    g_job.integrityOk = 0;
    return 0;
  }
  // Verify entry points pass write false and return 1 here once the digest matches.
  if (write) return WriteOutput(r, buffer, n, ln.create_output, ln.write_output);
  return 1;
}

}  // namespace

DWORD EncryptSinglePass(BYTE* header) { return EncryptOnce(header, false, kEncryptLines); }
DWORD EncryptSinglePassPlus(BYTE* header) { return EncryptOnce(header, true, kEncryptPlusLines); }

DWORD DecryptSinglePass() { return DecryptOnce(g_job.inputPath, false, true, kDecryptLines); }
DWORD DecryptSinglePassPlus() { return DecryptOnce(g_job.inputPath, true, true, kDecryptPlusLines); }

DWORD VerifySinglePass(LPCWSTR path) { return DecryptOnce(path, false, false, kVerifyLines); }
DWORD VerifySinglePassPlus(LPCWSTR path) { return DecryptOnce(path, true, false, kVerifyPlusLines); }

}  // namespace vanu
