// Looks for secrets in the test process's own memory: every readable private
// mapping, read through /proc/self/maps and /proc/self/mem. What the test
// looks for is kept in a vault, a mapping of its own that the scan leaves
// out, so that only copies made by the code under test can be found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vanu::test {

class Vault {
 public:
  explicit Vault(size_t bytes);
  ~Vault();  // wiped, then unmapped
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // `n` bytes of zeros inside the vault, aligned to 16; the vault must be
  // large enough.
  unsigned char* Take(size_t n);
  template <typename T>
  T* TakeArray(size_t n) {
    return reinterpret_cast<T*>(Take(n * sizeof(T)));
  }

  std::uintptr_t begin() const { return reinterpret_cast<std::uintptr_t>(base_); }
  std::uintptr_t end() const { return begin() + size_; }

 private:
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

struct Pattern {
  std::string name;
  const unsigned char* bytes;  // inside the vault
  size_t size;
};

struct Hit {
  std::string pattern;
  std::uintptr_t address;
  std::string mapping;  // the mapping's name from /proc/self/maps, or "anonymous"
};

struct ScanResult {
  std::vector<Hit> hits;
  size_t bytesRead = 0;
  // Mappings larger than 1 GiB (the sanitizers' shadow memory) are left out.
  std::vector<std::string> skipped;
};

// Every place outside the vault where one of `patterns` occurs.
ScanResult ScanOwnMemory(const std::vector<Pattern>& patterns, const Vault& vault);

// One line per hit, for a failure message.
std::string Describe(const std::vector<Hit>& hits);

}  // namespace vanu::test
