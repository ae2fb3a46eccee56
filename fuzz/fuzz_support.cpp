/*
 * Gives the fuzz targets their shared helpers: a check failure prints its place and reason, then
 * aborts. Scratch folders are recorded in a mutex-guarded list, and all of them are removed at
 * normal exit by a handler registered with the first folder. Whole-file reads and writes, and MD5
 * and AES-256-CBC through OpenSSL's EVP calls, let the targets judge the engines independently.
 */
#include "fuzz/fuzz_support.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vanu::fuzz {

namespace fs = std::filesystem;

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  // Flushed before abort, which runs no exit handlers, so scratch folders made in this run stay on
  // disk.
  std::fflush(stderr);
  std::abort();
}

namespace {

std::mutex g_scratch_mutex;
// Allocated with the first folder and never freed, so the list still exists when the exit handler
// walks it.
std::vector<std::string>* g_scratch = nullptr;

void RemoveScratchDirs() {
  std::lock_guard lock(g_scratch_mutex);
  if (g_scratch == nullptr) return;
  std::error_code ec;
  for (const std::string& dir : *g_scratch) fs::remove_all(dir, ec);
}

}  // namespace

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

std::string MakeScratchDir(const std::string& parent) {
  fs::create_directories(parent);
  std::string templ = parent + "/vanu-fuzz-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so templ then holds the created folder's path.
  FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr, "cannot make a scratch folder under " + parent);
  std::lock_guard lock(g_scratch_mutex);
  if (g_scratch == nullptr) {
    g_scratch = new std::vector<std::string>;
    std::atexit(RemoveScratchDirs);
  }
  g_scratch->push_back(templ);
  return templ;
}

void WriteWholeFile(const std::string& path, const unsigned char* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  f.close();
  // Checked after close, so a failure while flushing the last bytes also aborts.
  FUZZ_CHECK(f.good(), "cannot write " + path);
}

std::optional<Bytes> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return std::nullopt;
  // Opened at the end, so tellg is the file size.
  Bytes data(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) return std::nullopt;
  return data;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

Bytes Md5(const unsigned char* data, size_t size) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  FUZZ_CHECK(EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) == 1, "EVP_Digest failed");
  digest.resize(length);
  return digest;
}

std::optional<Bytes> DecryptCbc(const unsigned char* key, const unsigned char* data, size_t size) {
  if (size == 0 || size % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  FUZZ_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  const unsigned char iv[16] = {};
  // The update output may need one block more than the input, so 16 bytes of room are added.
  Bytes plain(size + 16);
  int n = 0;
  int last = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1;
  FUZZ_CHECK(ok, "EVP_DecryptInit_ex failed");
  ok = EVP_DecryptUpdate(ctx, plain.data(), &n, data, static_cast<int>(size)) == 1;
  FUZZ_CHECK(ok, "EVP_DecryptUpdate failed");
  ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1;  // false: bad padding
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // For example, 32 ciphertext bytes whose last block is all padding give n + last = 16.
  plain.resize(static_cast<size_t>(n + last));
  return plain;
}

int& LastOutcome() {
  static int outcome = 0;
  return outcome;
}

}  // namespace vanu::fuzz
