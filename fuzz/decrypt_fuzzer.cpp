// Fuzzes decryption and verification of arbitrary files under one fixed key,
// through the engines' entry points (single-pass for files of up to 2101264
// bytes, the pipeline above), with AES and AES+ as the file's header says.
//
// Input: byte 0 holds flags. Bit 0 clear: the rest of the input is the file.
// Bit 0 set: the file is built, so that it can reach the pipeline from a
// small input: bytes 1..3 (little-endian) choose its size, 2097168 plus the
// value modulo 4202496 (both sides of the single-pass limit, up to three
// blocks, so the tail lands in each of the three buffers, and any tail);
// byte 4 is the length e of the end piece; the rest is the 4096-byte header
// (zero-filled if short), then a pattern, then the end piece (its last e
// bytes). The body repeats the pattern and ends with the end piece. Bit 1
// set: the parallel decryptor is bound. Bit 2 set: the last three bytes are
// not part of the above but choose a platform call, which of its calls
// fails (1..8) and the error code, through the layer's fault hooks.
//
// Each file is decrypted and verified; the results are judged against a
// decryption of the body of our own: 1 exactly when the body decrypts with
// valid padding to a plaintext whose MD5 is the header's digest (with a
// fault: 1 or, reported, 0); on 1 the output holds that plaintext; on 0 no
// output is left, and the failure is either a wrong key or damaged file
// (integrityOk 0), a reported error, or a file too short to hold a body.
// Verification leaves the folder as it was. No descriptor, thread or
// cryptographic object may outlive a run.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/file_header.h"
#include "core/job_state.h"
#include "core/single_pass.h"
#include "drumlin/fennick.h"
#include "fuzz/fuzz_support.h"
#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/crypto/crypt.h"
#include "platform/ui/msgbox.h"

namespace {

using namespace vanu;
using vanu::fuzz::Bytes;

// The key every seed was encrypted with.
constexpr BYTE kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                           0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                           0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

constexpr BYTE kFlagBuilt = 1;
constexpr BYTE kFlagLibrary = 2;
constexpr BYTE kFlagFault = 4;
constexpr size_t kFaultBytes = 3;
constexpr size_t kBuiltHead = 5;  // flags, three size bytes, end length
constexpr size_t kBuiltBase = kMaxSinglePassFile - kHeaderSize;  // 2097168
constexpr size_t kBuiltRange = 2 * kBlockSize + 2 * kHeaderSize;  // up to three blocks and a tail

// The calls the engines make on every run, and the codes they may fail with.
// "ReadFileEx:queued" is left out: a read kept queued is how the tests stop a
// job from the outside, and it never completes on its own.
constexpr const char* kFaultCalls[] = {
    "CreateFile",     "CreateReplacementFile",  "ReOpenFile",         "ReadFile",
    "ReadFileEx",     "ReadFileEx:completion",  "ReadFileEx:pending-error",
    "WriteFile",      "GetFileSizeEx",          "GetDiskFreeSpace",   "CryptImportKey",
    "CryptCreateHash", "CryptHashData",         "CryptDecrypt",       "CryptGetHashParam",
    "CryptDuplicateKey", "CreateThread",        "SetEvent",           "ResetEvent",
    "WaitForSingleObject", "WaitForMultipleObjects", "SleepEx"};
constexpr DWORD kFaultCodes[] = {ERROR_ACCESS_DENIED, ERROR_CRC, ERROR_HANDLE_EOF, ERROR_DISK_FULL,
                                 ERROR_OPERATION_ABORTED};

struct Fault {
  const char* call;
  unsigned nth;
  DWORD code;
};

struct Setup {
  std::string dir, input, output;
  HeadlessMessageBoxes boxes;
  ParallelDecryptorEntries library;  // empty on a one-processor machine
};
Setup* g = nullptr;

void SetPath(WCHAR* dst, const std::string& path) {
  FUZZ_CHECK(CopyStringW(dst, MAX_PATH, Utf8ToUtf16(path).c_str()), "scratch path too long");
}

// The file the input describes.
Bytes BuildFile(const uint8_t* data, size_t size) {
  if ((data[0] & kFlagBuilt) == 0) return Bytes(data + 1, data + size);
  Bytes head(kBuiltHead, 0);
  std::memcpy(head.data(), data, size < kBuiltHead ? size : kBuiltHead);
  const size_t chosen = head[1] | head[2] << 8 | head[3] << 16;
  const size_t file_size = kBuiltBase + chosen % kBuiltRange;
  const uint8_t* payload = data + (size < kBuiltHead ? size : kBuiltHead);
  const size_t payload_size = size > kBuiltHead ? size - kBuiltHead : 0;

  Bytes file(file_size, 0);
  const size_t header_bytes = payload_size < kHeaderSize ? payload_size : kHeaderSize;
  std::memcpy(file.data(), payload, header_bytes);
  const uint8_t* rest = payload + header_bytes;
  const size_t rest_size = payload_size - header_bytes;
  const size_t end_size = head[4] < rest_size ? head[4] : rest_size;
  const size_t pattern_size = rest_size - end_size;
  const size_t body_size = file_size - kHeaderSize;
  const size_t tiled = body_size - end_size;
  if (pattern_size > 0) {
    for (size_t at = 0; at < tiled; at += pattern_size) {
      std::memcpy(file.data() + kHeaderSize + at, rest, pattern_size < tiled - at ? pattern_size : tiled - at);
    }
  }
  std::memcpy(file.data() + kHeaderSize + tiled, rest + pattern_size, end_size);
  return file;
}

// 1 when the file decrypts under kKey to a plaintext with the header's
// digest; `plain` then holds it.
int ExpectedResult(const Bytes& file, bool aes_plus, Bytes* plain) {
  if (file.size() < kMinEncryptedFile) return 0;
  Bytes body(file.begin() + kHeaderSize, file.end());
  if (aes_plus) {
    // Each byte was rotated left by (k1 & 7) and XORed with k0.
    const unsigned r = kKey[1] & 7u;
    for (BYTE& b : body) {
      const unsigned x = static_cast<BYTE>(b ^ kKey[0]);
      b = static_cast<BYTE>((x >> r | x << (8 - r)) & 0xFF);
    }
  }
  auto decrypted = fuzz::DecryptCbc(kKey, body.data(), body.size());
  if (!decrypted) return 0;
  const Bytes digest = fuzz::Md5(decrypted->data(), decrypted->size());
  if (std::memcmp(digest.data(), file.data() + kPlainDigestOffset, 16) != 0) return 0;
  *plain = std::move(*decrypted);
  return 1;
}

std::string Boxes() {
  std::string out;
  for (const MessageBoxRequest& box : g->boxes.Shown()) out += " [" + Utf16ToUtf8(box.text) + "]";
  return out.empty() ? " (no message)" : out;
}

// Judges one engine result: `what` names the run.
void Judge(const char* what, DWORD result, int expected, const Bytes& file, const Fault* fault) {
  std::string name = std::string(what) + " of a " + std::to_string(file.size()) + "-byte file";
  if (fault != nullptr) {
    name += " with call " + std::to_string(fault->nth) + " of " + fault->call + " failing with " +
            std::to_string(fault->code);
  }
  const bool failed_by_fault = fault != nullptr && result == 0 && expected == 1;
  FUZZ_CHECK(result == static_cast<DWORD>(expected) || failed_by_fault,
             name + " gave " + std::to_string(result) + ", expected " + std::to_string(expected) + ";" + Boxes());
  if (failed_by_fault) {
    FUZZ_CHECK(!g->boxes.Shown().empty(), name + " failed without a report (integrityOk " +
                                              std::to_string(g_job.integrityOk.load()) + ")");
  } else if (result == 1) {
    FUZZ_CHECK(g_job.integrityOk == 1 && g->boxes.Shown().empty(), name + " succeeded with" + Boxes());
  } else {
    FUZZ_CHECK(g_job.integrityOk == 0 || !g->boxes.Shown().empty() || file.size() < kMinEncryptedFile,
               name + " failed without a report or a wrong-key verdict");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new Setup;
  g->boxes.SetQuiet(true);
  SetMessageBoxBackend(&g->boxes);
  win::testhooks::DisarmAll();
  FUZZ_CHECK(OpenJobResources() == 1, "cannot open the job resources;" + Boxes());
  FUZZ_CHECK(CryptAcquireContextA(&g_job.baseProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
             "cannot acquire the base provider");
  std::memcpy(g_job.fileKey(), kKey, sizeof kKey);
  if (Fennick_Init() == 0) g->library = {&Fennick_Init, &Fennick_SetKey, &Fennick_Decrypt, &Fennick_Free};
  g->boxes.Clear();
  g->dir = fuzz::MakeScratchDir(fuzz::TempRoot());
  g->input = g->dir + "/input.vanu";
  g->output = g->dir + "/output";
  SetPath(g_job.inputPath, g->input);
  SetPath(g_job.outputPath, g->output);

  // The layer's helper thread for asynchronous reads starts with the first
  // pipelined read and serves the process to its end: start it before
  // threads are counted, with one verification of a file just too large for
  // a single pass.
  const uint8_t warm_up[kBuiltHead] = {kFlagBuilt, 0x01, 0x10, 0, 0};
  const Bytes file = BuildFile(warm_up, sizeof warm_up);
  FUZZ_CHECK(file.size() > kMaxSinglePassFile, "the warm-up file takes the single pass");
  fuzz::WriteWholeFile(g->input, file.data(), file.size());
  PipelineVerify(g_job.inputPath);
  ::unlink(g->input.c_str());
  g->boxes.Clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LastOutcome() = 0;
  if (size == 0) return 0;
  std::optional<Fault> fault;
  if ((data[0] & kFlagFault) != 0 && size > kFaultBytes) {
    size -= kFaultBytes;
    const uint8_t* f = data + size;
    fault = Fault{kFaultCalls[f[0] % std::size(kFaultCalls)], 1u + f[1] % 8u,
                  kFaultCodes[f[2] % std::size(kFaultCodes)]};
  }
  const Bytes file = BuildFile(data, size);
  fuzz::WriteWholeFile(g->input, file.data(), file.size());

  // The decrypt operation takes the header and the mode from the file.
  std::memset(g_job.header, 0, kHeaderSize);
  std::memcpy(g_job.header, file.data(), file.size() < kHeaderSize ? file.size() : kHeaderSize);
  const bool aes_plus = IsAesPlus(g_job.header);
  g_job.aesPlus = aes_plus ? 1 : 0;
  g_job.cancelRequested = 0;
  ParallelDecryptor = (data[0] & kFlagLibrary) != 0 ? g->library : ParallelDecryptorEntries{};
  Bytes plain;
  const int expected = ExpectedResult(file, aes_plus, &plain);
  const std::vector<std::string> before = fuzz::Listing(g->dir);
  const int descriptors = fuzz::OpenDescriptors();
  const int threads = fuzz::RunningThreads();
  const long crypt_objects = win::testhooks::LiveCryptObjects();
  auto arm = [&] {
    g->boxes.Clear();
    if (fault) win::testhooks::ArmFailure(fault->call, fault->nth, fault->code);
  };
  auto nothing_left = [&](const std::string& what) {
    FUZZ_CHECK(fuzz::Listing(g->dir) == before, what + " left " + fuzz::Join(fuzz::Listing(g->dir)));
    FUZZ_CHECK(fuzz::OpenDescriptors() == descriptors, what + " leaked a descriptor");
    FUZZ_CHECK(fuzz::ThreadsSettledAt(threads) == threads, what + " left a thread running");
    FUZZ_CHECK(win::testhooks::LiveCryptObjects() == crypt_objects, what + " left a key or hash alive");
  };

  arm();
  const DWORD decrypted = PipelineDecrypt();
  win::testhooks::DisarmAll();
  Judge("decryption", decrypted, expected, file, fault ? &*fault : nullptr);
  if (decrypted == 1) {
    const auto output = fuzz::ReadWholeFile(g->output);
    FUZZ_CHECK(output && *output == plain, "the decrypted output is not the plaintext");
    ::unlink(g->output.c_str());
  }
  nothing_left("decryption");

  arm();
  const DWORD verified = PipelineVerify(g_job.inputPath);
  win::testhooks::DisarmAll();
  Judge("verification", verified, expected, file, fault ? &*fault : nullptr);
  nothing_left("verification");

  ParallelDecryptor = ParallelDecryptorEntries{};
  fuzz::LastOutcome() = decrypted == 1 && verified == 1 ? 1 : 0;
  return 0;
}
