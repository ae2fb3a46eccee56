// What the fuzz targets share: a check that aborts with its reason (so the
// fuzzer keeps the input), scratch folders, whole-file reads and writes, the
// process's descriptor and thread counts, and an AES-256-CBC decryption and
// MD5 of its own (straight from the cryptographic library, not through the
// layer under test) to judge the engines' results by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process_counts.h"

namespace vanu::fuzz {

using Bytes = std::vector<unsigned char>;

// Prints "<file>:<line>: <what>" to standard error and aborts.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                               \
  do {                                                                            \
    if (!(condition)) ::vanu::fuzz::Fail(__FILE__, __LINE__, std::string(what)); \
  } while (false)

// A fresh folder under `parent` (made if missing), removed with its content
// when the process exits normally.
std::string MakeScratchDir(const std::string& parent);
// The folder for scratch files: $TMPDIR, else /tmp.
std::string TempRoot();

void WriteWholeFile(const std::string& path, const unsigned char* data, size_t size);
std::optional<Bytes> ReadWholeFile(const std::string& path);
// Names in `dir`, sorted.
std::vector<std::string> Listing(const std::string& dir);
std::string Join(const std::vector<std::string>& names);

using test::OpenDescriptors;
using test::RunningThreads;
using test::ThreadsSettledAt;

Bytes Md5(const unsigned char* data, size_t size);
// AES-256-CBC with a zero IV and PKCS#7 padding. Empty when the length is not
// a positive multiple of 16 or the padding is not valid.
std::optional<Bytes> DecryptCbc(const unsigned char* key, const unsigned char* data, size_t size);

// What the target made of the last input: 1 when it reached the success
// path (the replay driver expects that of seeds named "ok-*"), else 0.
int& LastOutcome();

}  // namespace vanu::fuzz
