// The fixture of the pipeline tests: job resources, a key, scratch files,
// recorded message boxes, progress bars that can press Cancel, and the
// parallel decryptor loaded from beside the test program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/job_state.h"
#include "pipeline/parallel_decryptor.h"
#include "support/process_counts.h"
#include "support/test_support.h"

namespace vanu::test {

// A progress bar that records its position and, once the position reaches
// `cancelAt`, presses Cancel the way the dialog's button does.
class ProgressProbe final : public win::Window {
 public:
  win::LRESULT Send(win::UINT message, win::WPARAM wparam, win::LPARAM) override {
    if (message == win::PBM_SETPOS) {
      position = static_cast<int>(wparam);
      ++updates;
      if (cancelAt >= 0 && position >= cancelAt) g_job.cancelRequested = 1;
    }
    return 0;
  }
  std::atomic<int> position{-1};
  std::atomic<int> updates{0};
  int cancelAt = -1;
};

// Entries of the library loaded by LoadParallelDecryptor and initialised;
// empty when the machine has a single processor.
const ParallelDecryptorEntries& LoadedLibrary();

// The library's code linked into this program and initialised for four
// processors, whatever the machine has, so that failures can be injected
// into it; bound the same way as the loaded library.
ParallelDecryptorEntries InProcessLibrary();

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path Path(const std::string& name) const { return dir_ / name; }
  void UseKey(const std::vector<unsigned char>& key);
  // Binds the loaded library; false (the engines stay unbound, and the test
  // says so in its output) on a one-processor machine, where the library
  // refuses to run.
  bool BindLibrary();
  // Writes `plain` to "plain" and encrypts it to "cipher.vanu"; the header
  // then holds its digest.
  void EncryptFile(const std::vector<unsigned char>& plain, bool aes_plus);
  // Reads the header of `file` into the job record, as the decrypt
  // operation does.
  void LoadHeader(const fs::path& file);
  // Names in the scratch folder, to see that no temporary file is left.
  std::vector<std::string> Listing() const;

  ScratchDir dir_;
  BoxRecorder boxes_;
  ProgressProbe main_bar_;
  ProgressProbe small_bar_;
};

// The texts the reporters show, composed by the reporters' own formatter.
std::string ErrorText(const char16_t* text, win::DWORD code, int line);
std::string ReadErrorText(const char16_t* text, int line);

// AES-256-CBC with a zero IV by the openssl command line.
std::vector<unsigned char> OpensslEncrypt(const fs::path& plain, const std::vector<unsigned char>& key);
std::string Md5Hex(const fs::path& file);

// The platform layer's I/O thread comes with the first asynchronous read and
// stays: made to exist before threads are counted.
void EnsureIoThread();

}  // namespace vanu::test
