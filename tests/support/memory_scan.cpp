#include "support/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vanu::test {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr std::uintptr_t kLargestScanned = std::uintptr_t{1} << 30;

struct Mapping {
  std::uintptr_t begin;
  std::uintptr_t end;
  std::string name;
};

// The readable private mappings, as /proc/self/maps lists them.
std::vector<Mapping> ReadablePrivateMappings(std::vector<std::string>* skipped) {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 4) continue;
    if (perms[0] != 'r' || perms[3] != 'p') continue;
    if (name == "[vvar]" || name == "[vsyscall]") continue;  // not readable through /proc/self/mem
    Mapping m{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
              name.empty() ? "anonymous" : name};
    if (m.end - m.begin > kLargestScanned) {
      skipped->push_back(range + " " + m.name);
      continue;
    }
    mappings.push_back(std::move(m));
  }
  return mappings;
}

class Scanner {
 public:
  Scanner(const std::vector<Pattern>& patterns, ScanResult* result) : patterns_(patterns), result_(result) {
    for (const Pattern& p : patterns) longest_ = std::max(longest_, p.size);
    buffer_.resize(kChunk + longest_);
    mem_ = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem_ < 0) throw std::runtime_error("cannot open /proc/self/mem");
  }
  ~Scanner() { ::close(mem_); }

  // Scans [begin, end); a piece that cannot be read is passed over.
  void Range(std::uintptr_t begin, std::uintptr_t end, const std::string& name) {
    size_t carry = 0;  // bytes of the previous piece kept in front, for matches across pieces
    for (std::uintptr_t at = begin; at < end;) {
      const size_t want = static_cast<size_t>(std::min<std::uintptr_t>(kChunk, end - at));
      const ssize_t got = ::pread(mem_, buffer_.data() + carry, want, static_cast<off_t>(at));
      if (got <= 0) {
        carry = 0;
        at += want;
        continue;
      }
      result_->bytesRead += static_cast<size_t>(got);
      const size_t filled = carry + static_cast<size_t>(got);
      Search(filled, carry, at - carry, name);
      const size_t keep = std::min(filled, longest_ > 0 ? longest_ - 1 : 0);
      std::memmove(buffer_.data(), buffer_.data() + filled - keep, keep);
      carry = keep;
      at += static_cast<std::uintptr_t>(got);
    }
  }

 private:
  // Matches that end beyond the carried bytes (the others were found before).
  void Search(size_t filled, size_t carry, std::uintptr_t base, const std::string& name) {
    for (const Pattern& p : patterns_) {
      if (p.size == 0 || p.size > filled) continue;
      const unsigned char* from = buffer_.data();
      const unsigned char* const last = buffer_.data() + filled;
      while (from + p.size <= last) {
        const void* found = ::memmem(from, static_cast<size_t>(last - from), p.bytes, p.size);
        if (found == nullptr) break;
        const auto* hit = static_cast<const unsigned char*>(found);
        const size_t offset = static_cast<size_t>(hit - buffer_.data());
        if (offset + p.size > carry) result_->hits.push_back(Hit{p.name, base + offset, name});
        from = hit + 1;
      }
    }
  }

  const std::vector<Pattern>& patterns_;
  ScanResult* result_;
  size_t longest_ = 0;
  std::vector<unsigned char> buffer_;
  int mem_ = -1;
};

}  // namespace

Vault::Vault(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_ = (bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map the vault");
  base_ = static_cast<unsigned char*>(p);
}

Vault::~Vault() {
  ::explicit_bzero(base_, size_);
  ::munmap(base_, size_);
}

unsigned char* Vault::Take(size_t n) {
  const size_t at = (used_ + 15) / 16 * 16;
  if (at + n > size_) throw std::runtime_error("the vault is full");
  used_ = at + n;
  return base_ + at;
}

ScanResult ScanOwnMemory(const std::vector<Pattern>& patterns, const Vault& vault) {
  ScanResult result;
  const std::vector<Mapping> mappings = ReadablePrivateMappings(&result.skipped);
  Scanner scanner(patterns, &result);
  for (const Mapping& m : mappings) {
    // The kernel may have merged the vault with a neighbouring mapping.
    if (vault.end() <= m.begin || vault.begin() >= m.end) {
      scanner.Range(m.begin, m.end, m.name);
      continue;
    }
    if (m.begin < vault.begin()) scanner.Range(m.begin, vault.begin(), m.name);
    if (vault.end() < m.end) scanner.Range(vault.end(), m.end, m.name);
  }
  return result;
}

std::string Describe(const std::vector<Hit>& hits) {
  std::string text;
  char line[64];
  for (const Hit& h : hits) {
    std::snprintf(line, sizeof line, " at 0x%llx in ", static_cast<unsigned long long>(h.address));
    text += h.pattern + line + h.mapping + "\n";
  }
  return text;
}

}  // namespace vanu::test
