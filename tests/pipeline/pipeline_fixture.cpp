/*
 * Sets up and tears down the shared job record `g_job` around each pipeline test, and gives the
 * tests helpers to bind the parallel decryptor, encrypt files, load headers and list the scratch
 * folder. The loaded library is read once per process and cached; tests copy its entries into the
 * global `ParallelDecryptor` only when they want the engines bound. Reference results come from
 * the openssl command line: a zero-IV AES-256-CBC body and an MD5 digest. Error texts are composed
 * with the reporters' own formatter, so tests can compare recorded message boxes exactly.
 */
#include "pipeline_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/file_header.h"
#include "core/report.h"
#include "drumlin/fennick.h"
#include "pipeline/pipeline.h"
#include "platform/base/testhooks.h"
#include "platform/files/async_io.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"
#include "platform/base/wstr.h"

namespace vanu::test {

const ParallelDecryptorEntries& LoadedLibrary() {
  // The lambda runs once per process. `ParallelDecryptor` is cleared both before and after
  // loading, so the call never leaves the engines bound. The entries are kept only when loading
  // returns 1 and `init` returns 0; otherwise they stay empty, and `setKey` is null.
  static const ParallelDecryptorEntries entries = [] {
    ParallelDecryptor = ParallelDecryptorEntries{};
    ParallelDecryptorEntries loaded;
    if (LoadParallelDecryptor() == 1 && ParallelDecryptor.init() == 0) loaded = ParallelDecryptor;
    ParallelDecryptor = ParallelDecryptorEntries{};
    return loaded;
  }();
  return entries;
}

// `EnsureJobResources` comes first, and `StartHeader` must return 1 before the paths are set.
// Every test starts with hooks disarmed, engines unbound, no cancel request, integrity marked good
// and both progress bars wired to the probes.
void PipelineTest::SetUp() {
  EnsureJobResources();
  win::testhooks::DisarmAll();
  ParallelDecryptor = ParallelDecryptorEntries{};
  g_job.cancelRequested = 0;
  g_job.aesPlus = 0;
  g_job.integrityOk = 1;
  g_job.progressMain = &main_bar_;
  g_job.progressSmall = &small_bar_;
  UseKey(RandomBytes(32, 7));
  ASSERT_EQ(StartHeader(g_job.header, g_job.baseProvider), 1);
  SetPath(g_job.inputPath, Path("plain"));
  SetPath(g_job.outputPath, Path("cipher.vanu"));
}

// The progress pointers are cleared because the probes are fixture members and are destroyed with
// it.
void PipelineTest::TearDown() {
  win::testhooks::DisarmAll();
  ParallelDecryptor = ParallelDecryptorEntries{};
  g_job.progressMain = nullptr;
  g_job.progressSmall = nullptr;
  g_job.cancelRequested = 0;
}

void PipelineTest::UseKey(const std::vector<unsigned char>& key) {
  // Exactly 32 bytes are copied, so `key` must hold at least 32.
  std::memcpy(g_job.fileKey(), key.data(), 32);
}

bool PipelineTest::BindLibrary() {
  // A null `setKey` marks the empty entry set that `LoadedLibrary` keeps when loading or `init`
  // failed.
  if (LoadedLibrary().setKey == nullptr) {
    std::printf("[   NOTE   ] the parallel decryptor refuses a one-processor machine: run unbound\n");
    return false;
  }
  ParallelDecryptor = LoadedLibrary();
  return true;
}

// The processor count is forced to 4 only around `Fennick_Init` and set back to 0 afterwards.
ParallelDecryptorEntries InProcessLibrary() {
  win::testhooks::ForceValue("ProcessorCount", 4);
  EXPECT_EQ(Fennick_Init(), 0u);
  win::testhooks::ForceValue("ProcessorCount", 0);
  return ParallelDecryptorEntries{&Fennick_Init, &Fennick_SetKey, &Fennick_Decrypt, &Fennick_Free};
}

// The paths are set again because tests redirect them to other files. An `ASSERT` failure here
// ends only this helper, not the calling test.
void PipelineTest::EncryptFile(const std::vector<unsigned char>& plain, bool aes_plus) {
  WriteBytes(Path("plain"), plain);
  SetPath(g_job.inputPath, Path("plain"));
  SetPath(g_job.outputPath, Path("cipher.vanu"));
  g_job.aesPlus = aes_plus ? 1 : 0;
  ASSERT_EQ(PipelineEncrypt(), 1u);
}

void PipelineTest::LoadHeader(const fs::path& file) {
  const std::vector<unsigned char> bytes = ReadBytes(file);
  ASSERT_GE(bytes.size(), kHeaderSize);
  std::memcpy(g_job.header, bytes.data(), kHeaderSize);
}

std::vector<std::string> PipelineTest::Listing() const {
  std::vector<std::string> names;
  // Sorting makes the comparison with a literal list independent of directory order.
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ErrorText(const char16_t* text, win::DWORD code, int line) {
  win::WCHAR out[kReportBufferUnits];
  ComposeError(out, text, code, line);
  return U8(out);
}

std::string ReadErrorText(const char16_t* text, int line) {
  win::WCHAR out[kReportBufferUnits];
  ComposeReadError(out, text, line);
  return U8(out);
}

// openssl pads with PKCS#7 by default, so 17 bytes of plaintext give 32 bytes of output. The
// output goes to a sibling ".openssl" file, which is removed after reading. A nonzero exit throws.
std::vector<unsigned char> OpensslEncrypt(const fs::path& plain, const std::vector<unsigned char>& key) {
  const fs::path out = plain.string() + ".openssl";
  const std::string command = std::string(VANU_OPENSSL) + " enc -aes-256-cbc -K " + Hex(key.data(), key.size()) +
                              " -iv 00000000000000000000000000000000 -in " + ShellQuote(plain.string()) +
                              " -out " + ShellQuote(out.string());
  if (RunCommand(command) != 0) throw std::runtime_error("openssl enc failed");
  std::vector<unsigned char> body = ReadBytes(out);
  fs::remove(out);
  return body;
}

std::string Md5Hex(const fs::path& file) {
  std::string out;
  if (RunCommand(std::string(VANU_OPENSSL) + " dgst -md5 -r " + ShellQuote(file.string()), &out) != 0) {
    throw std::runtime_error("openssl dgst failed");
  }
  // With -r, the line begins with the 32 hex digits of the 16-byte digest, followed by the file
  // name.
  return out.substr(0, 32);
}

void EnsureIoThread() {
  // This runs once: one overlapped read of a 4096-byte file with a no-op completion routine. The
  // alertable `SleepEx` returns `WAIT_IO_COMPLETION` only after that routine ran. The buffer is
  // static so that it outlives the read.
  static const bool started = [] {
    ScratchDir dir;
    WriteBytes(dir / "block", std::vector<unsigned char>(4096, 1));
    const win::HANDLE file = win::CreateFileW(U16((dir / "block").string()).c_str(), win::GENERIC_READ,
                                              win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                              win::FILE_FLAG_OVERLAPPED, nullptr);
    alignas(4096) static unsigned char buffer[4096];
    win::OVERLAPPED at = {};
    const bool ok = win::ReadFileEx(file, buffer, sizeof buffer, &at, [](win::DWORD, win::DWORD, win::OVERLAPPED*) {}) &&
                    win::SleepEx(win::INFINITE, win::TRUE) == win::WAIT_IO_COMPLETION;
    win::CloseHandle(file);
    return ok;
  }();
  // Each call checks the cached result.
  EXPECT_TRUE(started);
}

}  // namespace vanu::test
