/*
 * Searches the process's own readable private mappings for byte patterns, listing them from
 * /proc/self/maps and reading them through /proc/self/mem. ScanOwnMemory parses each maps line,
 * skips mappings it cannot or will not read, and hands each remaining range, minus the vault, to a
 * Scanner. The Scanner reads 1 MiB pieces into one buffer and records each hit in the caller's
 * ScanResult, with the mapping's name, its bounds and the maps line below it. Vault hands out
 * 16-aligned pieces of a page-rounded mapping that the scan passes over.
 */
#include "support/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vanu::test {
namespace {

// Each pread asks for at most this much, and the buffer holds one such piece plus the carried
// tail.
constexpr size_t kChunk = 1 << 20;
// Room for the /proc/self/maps text; mappings listed past this many bytes are not seen.
constexpr size_t kMapsText = 4 << 20;
constexpr size_t kNameSize = sizeof(Hit::mapping);
// Mappings larger than this (1 GiB) are counted in ScanResult::skipped instead of being read.
constexpr std::uintptr_t kLargestScanned = std::uintptr_t{1} << 30;

// Memory of the scan's own, outside the heap.
class Mapped {
 public:
  // An anonymous private mapping keeps the buffer out of the heap; a failed mmap throws instead of
  // leaving data_ unset.
  explicit Mapped(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map the scan's memory");
    data_ = static_cast<unsigned char*>(p);
  }
  ~Mapped() { ::munmap(data_, size_); }
  // Copying is deleted because each copy would munmap the same region.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_;
  size_t size_;
};

// Keeps at most kNameSize - 1 (95) bytes and terminates them, so a 200-byte name is stored as its
// first 95 bytes.
void CopyName(char* out, const char* name, size_t length) {
  length = std::min(length, kNameSize - 1);
  std::memcpy(out, name, length);
  out[length] = 0;
}

class Scanner {
 public:
  // buffer_ has kChunk + longest_ bytes, so a full piece fits after up to longest_ - 1 carried
  // bytes. patterns_ is a reference, so the vector must outlive the Scanner.
  Scanner(const std::vector<Pattern>& patterns, int mem, ScanResult* result)
      : patterns_(patterns), mem_(mem), result_(result), longest_(Longest(patterns)), buffer_(kChunk + longest_) {}

  // The mapping the next ranges lie in.
  void InMapping(std::uintptr_t begin, std::uintptr_t end, const char* previous, size_t previous_length) {
    // These values go into every hit until the next call. previous_ points into the caller's maps
    // text, which must stay mapped meanwhile.
    mapping_begin_ = begin;
    mapping_end_ = end;
    previous_ = previous;
    previous_length_ = previous_length;
  }

  // Scans [begin, end); a piece that cannot be read is passed over.
  void Range(std::uintptr_t begin, std::uintptr_t end, const char* name, size_t name_length) {
    unsigned char* const buffer = buffer_.data();
    size_t carry = 0;  // bytes of the previous piece kept in front, for matches across pieces
    for (std::uintptr_t at = begin; at < end;) {
      const size_t want = static_cast<size_t>(std::min<std::uintptr_t>(kChunk, end - at));
      // The offset into /proc/self/mem is the virtual address itself, and the bytes land right
      // after the carried tail.
      const ssize_t got = ::pread(mem_, buffer + carry, want, static_cast<off_t>(at));
      // An unreadable piece is skipped whole and the carry is dropped, because bytes on either
      // side of a gap are not contiguous and must not form a match.
      if (got <= 0) {
        carry = 0;
        at += want;
        continue;
      }
      result_->bytesRead += static_cast<size_t>(got);
      const size_t filled = carry + static_cast<size_t>(got);
      // The carried bytes sit just below `at`, so at - carry is the address of buffer[0].
      Search(filled, carry, at - carry, name, name_length);
      // A match crossing into the next piece starts in the last longest_ - 1 bytes; with a 32-byte
      // longest pattern, 31 bytes are kept.
      const size_t keep = std::min(filled, longest_ > 0 ? longest_ - 1 : 0);
      std::memmove(buffer, buffer + filled - keep, keep);
      carry = keep;
      // Advancing by got rather than want lets a short read continue at the first byte not yet
      // read.
      at += static_cast<std::uintptr_t>(got);
    }
  }

 private:
  static size_t Longest(const std::vector<Pattern>& patterns) {
    size_t longest = 0;
    for (const Pattern& p : patterns) longest = std::max(longest, p.size);
    return longest;
  }

  // Matches that end beyond the carried bytes (the others were found before).
  void Search(size_t filled, size_t carry, std::uintptr_t base, const char* name, size_t name_length) {
    const unsigned char* const buffer = buffer_.data();
    for (size_t k = 0; k < patterns_.size(); ++k) {
      const Pattern& p = patterns_[k];
      // Empty patterns are never searched, and a pattern longer than the filled buffer cannot
      // occur in it.
      if (p.size == 0 || p.size > filled) continue;
      const unsigned char* from = buffer;
      const unsigned char* const last = buffer + filled;
      while (from + p.size <= last) {
        const void* found = ::memmem(from, static_cast<size_t>(last - from), p.bytes, p.size);
        if (found == nullptr) break;
        const auto* match = static_cast<const unsigned char*>(found);
        const size_t offset = static_cast<size_t>(match - buffer);
        // A match lying wholly in the carried bytes was already counted with the previous piece;
        // one that ends past them is new.
        if (offset + p.size > carry) {
          // Only the first kMaxHits hits are stored, but hitCount counts every one.
          if (result_->hitCount < ScanResult::kMaxHits) {
            Hit& h = result_->hits[result_->hitCount];
            h.pattern = k;
            h.address = base + offset;
            CopyName(h.mapping, name, name_length);
            h.mappingBegin = mapping_begin_;
            h.mappingEnd = mapping_end_;
            // The line below is cut to 127 bytes and terminated.
            const size_t n = std::min(previous_length_, sizeof h.previous - 1);
            std::memcpy(h.previous, previous_, n);
            h.previous[n] = 0;
          }
          ++result_->hitCount;
        }
        // Resuming one byte after the match start also finds overlapping occurrences.
        from = match + 1;
      }
    }
  }

  const std::vector<Pattern>& patterns_;
  int mem_;
  ScanResult* result_;
  const size_t longest_;
  Mapped buffer_;
  std::uintptr_t mapping_begin_ = 0;
  std::uintptr_t mapping_end_ = 0;
  const char* previous_ = "";
  size_t previous_length_ = 0;
};

// Reads a whole /proc file into `out`; its length (cut at `capacity`).
size_t ReadProcFile(const char* path, unsigned char* out, size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /proc/self/maps");
  size_t total = 0;
  // Stops at end of file or once capacity is filled, so the result is the file's length or
  // capacity, whichever is less.
  for (ssize_t n; total < capacity && (n = ::read(fd, out + total, capacity - total)) > 0;) {
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace

Vault::Vault(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, so 5000 bytes with 4096-byte pages give 8192.
  size_ = (bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map the vault");
  base_ = static_cast<unsigned char*>(p);
}

// explicit_bzero wipes the contents in a way the compiler may not drop before the pages are
// returned.
Vault::~Vault() {
  ::explicit_bzero(base_, size_);
  ::munmap(base_, size_);
}

unsigned char* Vault::Take(size_t n) {
  // The piece starts at used_ rounded up to 16: with 20 bytes used it starts at 32. A piece that
  // would pass size_ throws and leaves used_ unchanged.
  const size_t at = (used_ + 15) / 16 * 16;
  if (at + n > size_) throw std::runtime_error("the vault is full");
  used_ = at + n;
  return base_ + at;
}

bool ScanResult::Found(std::uintptr_t address) const {
  // Only stored hits are checked, so an address counted past kMaxHits is not found.
  for (size_t i = 0; i < std::min(hitCount, kMaxHits); ++i) {
    if (hits[i].address == address) return true;
  }
  return false;
}

ScanResult ScanOwnMemory(const std::vector<Pattern>& patterns, const Vault& vault) {
  ScanResult result;
  // The list of mappings is read once, before the scanner's own mappings
  // are made; each line is "begin-end perms offset device inode [name]".
  Mapped maps(kMapsText);
  const size_t length = ReadProcFile("/proc/self/maps", maps.data(), kMapsText);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
  Scanner scanner(patterns, mem, &result);

  const char* text = reinterpret_cast<const char*>(maps.data());
  const char* previous_line = "";
  size_t previous_length = 0;
  // Each line becomes `previous` for the next one before any continue, so a hit's line below is
  // the preceding maps line even when that mapping was skipped.
  for (size_t at = 0; at < length;) {
    const char* line = text + at;
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', length - at));
    const size_t line_length = newline != nullptr ? static_cast<size_t>(newline - line) : length - at;
    // After a last line with no newline, at passes length and the loop ends.
    at += line_length + 1;
    const char* const below = previous_line;
    const size_t below_length = previous_length;
    previous_line = line;
    previous_length = line_length;

    char* end_of_number = nullptr;
    const std::uintptr_t begin = std::strtoull(line, &end_of_number, 16);
    // A line that does not start with "begin-end", such as an empty one, is skipped.
    if (*end_of_number != '-') continue;
    const std::uintptr_t end = std::strtoull(end_of_number + 1, &end_of_number, 16);
    const char* perms = end_of_number + 1;
    // Only readable ('r' first) private ('p' fourth) mappings are scanned: "rw-p" is, while "rw-s"
    // and "---p" are not.
    if (perms[0] != 'r' || perms[3] != 'p') continue;
    // The name starts after the fifth field.
    const char* name = perms;
    // Four times, skip a field and the spaces after it (perms, offset, device, inode), leaving
    // name at the path or at the end of the line.
    for (int field = 0; field < 4 && name < line + line_length; ++field) {
      while (name < line + line_length && *name != ' ') ++name;
      while (name < line + line_length && *name == ' ') ++name;
    }
    size_t name_length = static_cast<size_t>(line + line_length - name);
    if (name_length == 0) {
      name = "anonymous";
      name_length = 9;
    }
    const std::string_view view(name, name_length);
    if (view == "[vvar]" || view == "[vsyscall]") continue;  // not readable through /proc/self/mem
    // Going by size, a 2 GiB region is counted as skipped and not read.
    if (end - begin > kLargestScanned) {
      ++result.skipped;
      continue;
    }
    scanner.InMapping(begin, end, below, below_length);
    // The kernel may have merged the vault with a neighbouring mapping.
    if (vault.end() <= begin || vault.begin() >= end) {
      scanner.Range(begin, end, name, name_length);
      continue;
    }
    // When the vault overlaps, only the parts below and above it are scanned, so a merged mapping
    // still has its bytes outside the vault read.
    if (begin < vault.begin()) scanner.Range(begin, vault.begin(), name, name_length);
    if (vault.end() < end) scanner.Range(vault.end(), end, name, name_length);
  }
  ::close(mem);
  return result;
}

// Builds its text on the heap, so it must run only after the scan.
std::string Describe(const ScanResult& result, const std::vector<Pattern>& patterns) {
  std::string text;
  char line[160];
  for (size_t i = 0; i < std::min(result.hitCount, ScanResult::kMaxHits); ++i) {
    const Hit& h = result.hits[i];
    std::snprintf(line, sizeof line, " at 0x%llx in ", static_cast<unsigned long long>(h.address));
    text += patterns[h.pattern].name + line + h.mapping;
    // For a hit at 0x2ff0 in 0x1000-0x3000, this prints 8 KiB and 16 bytes below its end.
    std::snprintf(line, sizeof line, " (0x%llx-0x%llx, %llu KiB; %llu bytes below its end)\n",
                  static_cast<unsigned long long>(h.mappingBegin), static_cast<unsigned long long>(h.mappingEnd),
                  static_cast<unsigned long long>((h.mappingEnd - h.mappingBegin) >> 10),
                  static_cast<unsigned long long>(h.mappingEnd - h.address));
    text += line;
    text += std::string("  the mapping below it: ") + h.previous + "\n";
  }
  // A hitCount above kMaxHits means some hits were counted but not stored.
  if (result.hitCount > ScanResult::kMaxHits) text += "and more\n";
  return text;
}

}  // namespace vanu::test
