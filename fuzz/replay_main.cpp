// Runs a fuzz target once on each file named on the command line (folders:
// on each file in them), without the fuzzer: the seed corpus and every input
// that once failed become a regression test of the ordinary build. A file
// whose name starts with "ok-" must reach the target's success path.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 2;
  }
  int failures = 0;
  for (const fs::path& file : files) {
    const auto bytes = vanu::fuzz::ReadWholeFile(file.string());
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      ++failures;
      continue;
    }
    vanu::fuzz::LastOutcome() = 0;
    LLVMFuzzerTestOneInput(bytes->data(), bytes->size());
    const bool must_pass = file.filename().string().rfind("ok-", 0) == 0;
    const int outcome = vanu::fuzz::LastOutcome();
    std::printf("%s: %s\n", file.filename().c_str(), outcome == 1 ? "success path" : "refused");
    if (must_pass && outcome != 1) {
      std::fprintf(stderr, "%s: expected the success path\n", file.c_str());
      ++failures;
    }
  }
  std::printf("%zu inputs, %d failed\n", files.size(), failures);
  return failures == 0 ? 0 : 1;
}
