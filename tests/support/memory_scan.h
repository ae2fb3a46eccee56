// Looks for secrets in the test process's own memory: every readable private
// mapping, read through /proc/self/maps and /proc/self/mem. What the test
// looks for is kept in a vault, a mapping of its own that the scan leaves
// out, so that only copies made by the code under test can be found.
#pragma once

#include <array>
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
  size_t pattern;  // index into the patterns scanned for
  std::uintptr_t address;
  char mapping[96];  // the mapping's name from /proc/self/maps, or "anonymous"
  std::uintptr_t mappingBegin;  // the mapping's bounds, to tell a thread's stack
  std::uintptr_t mappingEnd;    // (found near its end) from the heap
  char previous[128];  // the /proc/self/maps line just below it (a guard page marks a stack)
};

// Kept whole in the object, so that holding a result takes nothing from the
// heap either.
struct ScanResult {
  static constexpr size_t kMaxHits = 64;
  std::array<Hit, kMaxHits> hits;
  size_t hitCount = 0;  // all found, even beyond kMaxHits
  size_t bytesRead = 0;
  // Mappings larger than 1 GiB (the sanitizers' shadow memory) are left out.
  size_t skipped = 0;

  bool Clean() const { return hitCount == 0; }
  bool Found(std::uintptr_t address) const;
};

// Every place outside the vault where one of `patterns` occurs. The scan
// takes nothing from the heap until it has read everything (its buffers are
// mappings of their own), so that it does not hand out, and overwrite, freed
// memory that may still hold a secret.
ScanResult ScanOwnMemory(const std::vector<Pattern>& patterns, const Vault& vault);

// One line per hit, for a failure message.
std::string Describe(const ScanResult& result, const std::vector<Pattern>& patterns);

}  // namespace vanu::test
