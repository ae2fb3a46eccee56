#include "platform/settings/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"

namespace win {

struct RegistryKey {
  std::string file;      // the settings file (UTF-8 path)
  std::u16string path;   // "HKEY_CURRENT_USER\..."
  REGSAM access;
};

namespace {

constexpr char kFileName[] = "registry.ini";
constexpr char16_t kCurrentUser[] = u"HKEY_CURRENT_USER";
constexpr size_t kMaxFileSize = 16u << 20;  // anything longer is not ours
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;

// ---------------------------------------------------------------- handles

std::mutex g_handles_mutex;
std::unordered_set<HKEY> g_handles;

// The key behind a handle this layer gave out, or null.
const RegistryKey* Lookup(HKEY key) {
  std::lock_guard lock(g_handles_mutex);
  return g_handles.count(key) != 0 ? key : nullptr;
}

// ---------------------------------------------------------------- values and names

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// Hashing and equality of key paths without regard to ASCII case, usable
// with a string_view for lookups that allocate nothing.
struct FoldHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const {
    uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded units
    for (char16_t c : s) h = (h ^ FoldCase(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct FoldEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return SameName(a, b); }
};

// The hash of a value name in one section: FNV-1a over the section and the
// folded units of the name. `units` yields the name's UTF-16 units.
template <typename Units>
uint64_t NameHash(uint32_t section, const Units& units) {
  uint64_t h = (14695981039346656037ull ^ section) * 1099511628211ull;
  for (auto c : units) h = (h ^ FoldCase(static_cast<char16_t>(c))) * 1099511628211ull;
  return h;
}

// ---------------------------------------------------------------- writing text

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A quoted string: UTF-8, with \\, \" and \uXXXX for control characters and
// unpaired surrogates, so every sequence of UTF-16 units survives.
void AppendQuoted(std::string& out, std::u16string_view s) {
  static const char* digits = "0123456789ABCDEF";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'\\' || c == u'"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      out += Utf16ToUtf8(s.substr(i, 2));
      ++i;
    } else if (c < 0x20 || c == 0x7F || IsHigh(c) || IsLow(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(c >> shift) & 0xF]);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Utf16ToUtf8(s.substr(i, 1));
    }
  }
  out.push_back('"');
}

void AppendHexBytes(std::string& out, const std::vector<BYTE>& data) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
}

void AppendValue(std::string& out, const Value& v) {
  if (v.name.empty()) {
    out.push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out.push_back('=');
  const size_t n = v.data.size();
  if (v.type == REG_DWORD && n == 4) {
    const DWORD d = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8 |
                    static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
    char buf[20];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
  } else if (v.type == REG_SZ && n >= 2 && n % 2 == 0 && v.data[n - 1] == 0 && v.data[n - 2] == 0) {
    // The terminating zero is implied by the quotes.
    std::u16string s((n - 2) / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
    }
    AppendQuoted(out, s);
  } else if (v.type == REG_BINARY) {
    out += "hex:";
    AppendHexBytes(out, v.data);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out += buf;
    AppendHexBytes(out, v.data);
  }
  out.push_back('\n');
}

// ---------------------------------------------------------------- reading text

// Reads one line. Each reader either builds what it reads (an output
// pointer is given) or only checks it (null), with the same rules.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  void SkipSpace() {
    while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool Eat(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  bool EatWord(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  std::optional<unsigned> HexDigit() {
    const char c = peek();
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    ++pos_;
    return d;
  }
  // The inverse of AppendQuoted.
  bool Quoted(std::u16string* out) {
    if (!Eat('"')) return false;
    size_t run = pos_;  // raw UTF-8 since the last escape starts here
    auto flush = [&](size_t end) {
      if (out != nullptr && end > run) *out += Utf8ToUtf16(s_.substr(run, end - run));
    };
    while (!done()) {
      const char c = s_[pos_++];
      if (c == '"') {
        flush(pos_ - 1);
        return true;
      }
      if (c != '\\') continue;
      flush(pos_ - 1);
      char16_t unit = 0;
      if (Eat('\\')) {
        unit = u'\\';
      } else if (Eat('"')) {
        unit = u'"';
      } else if (Eat('u')) {
        for (int i = 0; i < 4; ++i) {
          const auto d = HexDigit();
          if (!d) return false;
          unit = static_cast<char16_t>(unit << 4 | *d);
        }
      } else {
        return false;
      }
      if (out != nullptr) out->push_back(unit);
      run = pos_;
    }
    return false;  // unterminated
  }
  bool HexBytes(std::vector<BYTE>* out) {
    SkipSpace();
    if (done()) return true;
    for (;;) {
      SkipSpace();
      const auto hi = HexDigit();
      const auto lo = hi ? HexDigit() : std::nullopt;
      if (!lo) return false;
      if (out != nullptr) out->push_back(static_cast<BYTE>(*hi << 4 | *lo));
      SkipSpace();
      if (done()) return true;
      if (!Eat(',')) return false;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads a value line into `out`, or with `out` null only checks it.
bool ParseValue(std::string_view line, Value* out) {
  Cursor c(line);
  Value scratch;
  Value& v = out != nullptr ? *out : scratch;
  const bool build = out != nullptr;
  if (!c.Eat('@')) {
    if (!c.Quoted(build ? &v.name : nullptr) || c.pos() == 2) return false;  // "" is no name
  }
  c.SkipSpace();
  if (!c.Eat('=')) return false;
  c.SkipSpace();
  if (c.peek() == '"') {
    std::u16string s;
    if (!c.Quoted(build ? &s : nullptr)) return false;
    v.type = REG_SZ;
    if (build) {
      v.data.resize(s.size() * 2 + 2);
      for (size_t i = 0; i < s.size(); ++i) {
        v.data[2 * i] = static_cast<BYTE>(s[i] & 0xFF);
        v.data[2 * i + 1] = static_cast<BYTE>(s[i] >> 8);
      }
      v.data[2 * s.size()] = 0;
      v.data[2 * s.size() + 1] = 0;
    }
  } else if (c.EatWord("dword:")) {
    DWORD d = 0;
    for (int i = 0; i < 8; ++i) {
      const auto digit = c.HexDigit();
      if (!digit) return false;
      d = d << 4 | *digit;
    }
    v.type = REG_DWORD;
    if (build) {
      v.data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                static_cast<BYTE>(d >> 24)};
    }
  } else if (c.EatWord("hex")) {
    v.type = REG_BINARY;
    if (c.Eat('(')) {
      DWORD type = 0;
      int digits = 0;
      while (auto d = c.HexDigit()) {
        if (++digits > 8) return false;
        type = type << 4 | *d;
      }
      if (digits == 0 || !c.Eat(')')) return false;
      v.type = type;
    }
    if (!c.Eat(':')) return false;
    if (!c.HexBytes(build ? &v.data : nullptr)) return false;
  } else {
    return false;
  }
  c.SkipSpace();
  return c.done();
}

// The name of a value line that ParseValue accepted.
std::u16string LineName(std::string_view line) {
  std::u16string name;
  if (line.front() != '@') Cursor(line).Quoted(&name);
  return name;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------- document

// One value of a key: its line in the text the document was read from, which
// is read in full only when asked for, or a value written since.
struct Entry {
  uint64_t hash;     // NameHash of its section and name
  uint32_t section;
  int32_t written;   // index into Document::written, or -1: `line` holds it
  std::string_view line;
};

struct Section {
  std::u16string path;
  std::vector<uint32_t> entries;  // in the order the values first appeared
};

// The settings file as keys and values, indexed by key path and, in one
// open-addressing table, by key and value name. Lines are kept as views into
// the text the document was parsed from, which must outlive it.
struct Document {
  std::vector<Section> sections;
  std::unordered_map<std::u16string, uint32_t, FoldHash, FoldEqual> section_index;
  std::vector<Entry> entries;
  std::vector<Value> written;
  std::vector<uint32_t> slots;  // entry index + 1; 0 is free
  bool damaged = false;  // some line could not be understood, or the file is too long
};

std::optional<uint32_t> FindSection(const Document& doc, std::u16string_view path) {
  const auto it = doc.section_index.find(path);
  if (it == doc.section_index.end()) return std::nullopt;
  return it->second;
}

uint32_t AddSection(Document& doc, std::u16string path) {
  const auto id = static_cast<uint32_t>(doc.sections.size());
  doc.section_index.emplace(path, id);
  doc.sections.push_back(Section{std::move(path), {}});
  return id;
}

bool EntryNamed(const Document& doc, const Entry& e, std::u16string_view name) {
  return SameName(e.written >= 0 ? doc.written[static_cast<size_t>(e.written)].name : LineName(e.line), name);
}

Value EntryValue(const Document& doc, const Entry& e) {
  if (e.written >= 0) return doc.written[static_cast<size_t>(e.written)];
  Value v;
  ParseValue(e.line, &v);
  return v;
}

// The slot of the entry of that name in that section, or the free slot where
// it would go. Only a name with the same hash is decoded to compare.
size_t FindSlot(const Document& doc, uint32_t section, uint64_t hash, std::u16string_view name) {
  const size_t mask = doc.slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = doc.slots[i];
    if (slot == 0) return i;
    const Entry& e = doc.entries[slot - 1];
    if (e.hash == hash && e.section == section && EntryNamed(doc, e, name)) return i;
  }
}

// Makes room for one more entry: the table stays at most half full.
void Reserve(Document& doc) {
  if ((doc.entries.size() + 1) * 2 <= doc.slots.size()) return;
  doc.slots.assign(std::max<size_t>(64, doc.slots.size() * 2), 0);
  const size_t mask = doc.slots.size() - 1;
  for (uint32_t n = 0; n < doc.entries.size(); ++n) {
    size_t i = doc.entries[n].hash & mask;
    while (doc.slots[i] != 0) i = (i + 1) & mask;
    doc.slots[i] = n + 1;
  }
}

const Entry* FindEntry(const Document& doc, uint32_t section, std::u16string_view name) {
  if (doc.slots.empty()) return nullptr;
  const uint32_t slot = doc.slots[FindSlot(doc, section, NameHash(section, name), name)];
  return slot == 0 ? nullptr : &doc.entries[slot - 1];
}

void AddEntry(Document& doc, size_t slot, Entry e) {
  doc.slots[slot] = static_cast<uint32_t>(doc.entries.size()) + 1;
  doc.sections[e.section].entries.push_back(static_cast<uint32_t>(doc.entries.size()));
  doc.entries.push_back(e);
}

// Sets the value of that name (of any case) to `v`'s type and data; a new
// name is appended to its key.
void PutValue(Document& doc, uint32_t section, Value v) {
  Reserve(doc);
  const uint64_t hash = NameHash(section, v.name);
  const size_t slot = FindSlot(doc, section, hash, v.name);
  if (doc.slots[slot] == 0) {
    doc.written.push_back(std::move(v));
    AddEntry(doc, slot, Entry{hash, section, static_cast<int32_t>(doc.written.size() - 1), {}});
    return;
  }
  Entry& e = doc.entries[doc.slots[slot] - 1];
  if (e.written < 0) {
    // The name keeps the case it first had.
    v.name = LineName(e.line);
    doc.written.push_back(std::move(v));
    e.written = static_cast<int32_t>(doc.written.size() - 1);
    return;
  }
  Value& old = doc.written[static_cast<size_t>(e.written)];
  old.type = v.type;
  old.data = std::move(v.data);
}

// The hash of the name of a value line that ParseValue accepted, and the
// name itself when it is not plain ASCII without escapes.
uint64_t LineNameHash(uint32_t section, std::string_view line) {
  if (line.front() == '@') return NameHash(section, std::u16string_view());
  size_t end = 1;
  while (line[end] != '"' && line[end] != '\\' && static_cast<unsigned char>(line[end]) < 0x80) ++end;
  if (line[end] == '"') return NameHash(section, line.substr(1, end - 1));
  return NameHash(section, LineName(line));
}

// Adds a value line that ParseValue accepted. A name seen before in the
// section keeps its place and the case it first had, and takes the later
// value.
void PutLine(Document& doc, uint32_t section, std::string_view line) {
  Reserve(doc);
  const uint64_t hash = LineNameHash(section, line);
  // Names already in the table are rare; only then is the name decoded.
  const size_t mask = doc.slots.size() - 1;
  size_t i = hash & mask;
  for (; doc.slots[i] != 0; i = (i + 1) & mask) {
    const Entry& e = doc.entries[doc.slots[i] - 1];
    if (e.hash == hash && e.section == section && EntryNamed(doc, e, LineName(line))) {
      Value v;
      ParseValue(line, &v);
      PutValue(doc, section, std::move(v));
      return;
    }
  }
  AddEntry(doc, i, Entry{hash, section, -1, line});
}

// Never fails: what cannot be understood is left out and marks the document
// damaged. A value line stands for its section's key; a duplicate key or
// value merges into the first, the later value winning. Linear in the size
// of the text; values are only checked here and read in full when asked for.
Document Parse(std::string_view text) {
  Document doc;
  // Room for every line to be a value, so that nothing grows on the way.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  doc.entries.reserve(lines);
  size_t slots = 64;
  while (slots < 2 * lines) slots *= 2;
  doc.slots.assign(slots, 0);
  std::optional<uint32_t> current;  // none before the first section or after a bad header
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      current.reset();
      if (line.back() != ']' || line.size() < 3) {
        doc.damaged = true;
        continue;
      }
      std::u16string path = Utf8ToUtf16(line.substr(1, line.size() - 2));
      if (path.find(u'\0') != std::u16string::npos) {
        doc.damaged = true;
        continue;
      }
      current = FindSection(doc, path);
      if (!current) current = AddSection(doc, std::move(path));
      continue;
    }
    if (!current || !ParseValue(line, nullptr)) {
      doc.damaged = true;
      continue;
    }
    PutLine(doc, *current, line);
  }
  return doc;
}

std::string Serialize(const Document& doc) {
  std::string out =
      "; Per-user registry. One [key] section per key, one line per value:\n"
      "; dword:<8 hex digits>, \"string\", hex:<bytes> (binary), hex(<type>):<bytes>.\n";
  for (const Section& s : doc.sections) {
    out += "\n[";
    out += Utf16ToUtf8(s.path);
    out += "]\n";
    for (uint32_t n : s.entries) AppendValue(out, EntryValue(doc, doc.entries[n]));
  }
  return out;
}

// ---------------------------------------------------------------- files

std::string Directory(const std::string& file) { return file.substr(0, file.rfind('/')); }
std::string BaseName(const std::string& file) { return file.substr(file.rfind('/') + 1); }

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens the settings file for reading. A missing file (or folder) leaves
// `out` empty and is no error.
LSTATUS OpenSettingsFile(int dir, const char* path, Fd* out) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ErrorFromErrno(errno);
  out->reset(fd);
  return ERROR_SUCCESS;
}

// Reads the file from its start, at most kMaxFileSize + 1 bytes: a text of
// that length stands for a file too long to be ours. No descriptor reads as
// an empty file.
LSTATUS ReadText(int fd, std::string* text) {
  text->clear();
  if (fd < 0) return ERROR_SUCCESS;
  struct stat st;
  size_t room = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    room = std::max(room, std::min(static_cast<size_t>(st.st_size), kMaxFileSize) + 1);
  }
  text->resize(room);
  size_t have = 0;
  for (;;) {
    if (have == text->size()) {
      if (have > kMaxFileSize) break;
      text->resize(std::min(have * 2, kMaxFileSize + 1));
    }
    const ssize_t n = ::pread(fd, text->data() + have, text->size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      text->clear();
      return ErrorFromErrno(err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text->resize(have);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- parses

// One text of the settings file with its parse. The last parse is kept:
// most operations find the file as the one before left it, and then reading
// the file and comparing its bytes is all they do. The document is always
// exactly the parse of the text.
struct Parsed {
  std::string text;  // as ReadText gives it
  Document doc;
};

std::mutex g_parse_mutex;
std::unique_ptr<Parsed> g_last_parse;  // guarded by g_parse_mutex

std::unique_ptr<Parsed> ParseText(std::string text) {
  auto p = std::make_unique<Parsed>();
  p->text = std::move(text);  // first: the document's lines point into it
  p->doc = Parse(std::string_view(p->text).substr(0, kMaxFileSize));
  if (p->text.size() > kMaxFileSize) p->doc.damaged = true;
  return p;
}

// Whether ReadText would give exactly `text` for the file. Compared a piece
// at a time, so that an unchanged file costs no copy of it. The caller holds
// g_parse_mutex, which guards the buffer.
bool Holds(int fd, const std::string& text) {
  if (fd < 0) return text.empty();
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const bool too_long = text.size() > kMaxFileSize;
  const auto size = static_cast<size_t>(st.st_size);
  if (too_long ? size < text.size() : size != text.size()) return false;  // a quick answer; the bytes decide
  static char buf[1 << 16];
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::pread(fd, buf, std::min(sizeof buf, text.size() - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(buf, text.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  for (;;) {
    // Nothing more, unless the text already stands for a file too long.
    const ssize_t n = too_long ? 0 : ::pread(fd, buf, 1, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// Reads the settings file once and runs `use` on its document.
template <typename Use>
LSTATUS WithDocument(const std::string& file, Use use) {
  Fd in;
  if (const LSTATUS rc = OpenSettingsFile(AT_FDCWD, file.c_str(), &in); rc != ERROR_SUCCESS) return rc;
  std::lock_guard lock(g_parse_mutex);
  if (g_last_parse == nullptr || !Holds(in.get(), g_last_parse->text)) {
    std::string text;
    if (const LSTATUS rc = ReadText(in.get(), &text); rc != ERROR_SUCCESS) return rc;
    g_last_parse = ParseText(std::move(text));
  }
  use(static_cast<const Document&>(g_last_parse->doc));
  return ERROR_SUCCESS;
}

// The parse of the file `fd` for the caller to change: the kept one when it
// is of the same text (it is no longer kept), else a new one.
LSTATUS TakeParse(int fd, std::unique_ptr<Parsed>* out) {
  {
    std::lock_guard lock(g_parse_mutex);
    if (g_last_parse != nullptr && Holds(fd, g_last_parse->text)) {
      *out = std::move(g_last_parse);
      return ERROR_SUCCESS;
    }
  }
  std::string text;
  if (const LSTATUS rc = ReadText(fd, &text); rc != ERROR_SUCCESS) return rc;
  *out = ParseText(std::move(text));
  return ERROR_SUCCESS;
}

void KeepParse(std::unique_ptr<Parsed> p) {
  std::lock_guard lock(g_parse_mutex);
  g_last_parse = std::move(p);
}

// ---------------------------------------------------------------- writing files

// Temporary names are used only by a writer holding the lock, so any found
// by the next writer were left by one that died.
constexpr char kTempSuffix[] = ".tmp";

// Creates the directory and any missing parents with mode 0700.
LSTATUS MakeDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (const LSTATUS rc = MakeDirectories(dir.substr(0, slash)); rc != ERROR_SUCCESS) return rc;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

LSTATUS WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Copies the whole of `in`, from its start, to `out`: in the kernel where it
// can, else through a buffer.
LSTATUS CopyAll(int in, int out) {
  loff_t from = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, &from, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return ERROR_SUCCESS;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
      return ErrorFromErrno(errno);
    }
    break;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    if (n == 0) return ERROR_SUCCESS;
    if (const LSTATUS rc = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); rc != ERROR_SUCCESS) {
      return rc;
    }
    from += n;
  }
}

// Writes a new file through `fill`, flushes it and gives it the name `name`
// in the folder `dir`, replacing the file of that name in one step; then
// flushes the folder. The new file has no name while it is written (an
// unnamed file, linked under the temporary name just before the rename), so
// a writer killed on the way leaves nothing behind. Where the file system has
// no unnamed files it is written under the temporary name, which the next
// writer removes if this one dies.
template <typename Fill>
LSTATUS ReplaceFile(int dir, const std::string& name, Fill fill) {
  const std::string temp = name + kTempSuffix;
  DWORD forced = 0;
  bool unnamed = !testhooks::ForcedValue("NoUnnamedFiles", &forced);
  for (;;) {
    int fd = -1;
    if (unnamed) {
      fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return ErrorFromErrno(errno);
      unnamed = fd >= 0;
    }
    if (!unnamed) {
      ::unlinkat(dir, temp.c_str(), 0);
      fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return ErrorFromErrno(errno);
    }
    Fd out(fd);
    bool named = !unnamed;  // the temporary name is ours to remove
    LSTATUS rc = ::fchmod(fd, 0600) == 0 ? fill(fd) : ErrorFromErrno(errno);
    if (rc == ERROR_SUCCESS && testhooks::ShouldFail("RegistryFile:written")) rc = static_cast<LSTATUS>(GetLastError());
    if (rc == ERROR_SUCCESS && ::fsync(fd) != 0) rc = ErrorFromErrno(errno);
    if (rc == ERROR_SUCCESS && unnamed) {
      char self[40];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      ::unlinkat(dir, temp.c_str(), 0);
      if (::linkat(AT_FDCWD, self, dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = true;
      } else if (errno == ENOENT) {
        unnamed = false;  // no /proc: write the file again under the name
        continue;
      } else {
        rc = ErrorFromErrno(errno);
      }
    }
    if (rc == ERROR_SUCCESS && testhooks::ShouldFail("RegistryFile:linked")) rc = static_cast<LSTATUS>(GetLastError());
    if (rc == ERROR_SUCCESS && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) rc = ErrorFromErrno(errno);
    if (rc != ERROR_SUCCESS) {
      if (named) ::unlinkat(dir, temp.c_str(), 0);
      return rc;
    }
    ::fsync(dir);  // best effort: the rename itself has happened
    return ERROR_SUCCESS;
  }
}

// The exclusive lock of all writers of one settings file, held from the
// re-read to the rename.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = ErrorFromErrno(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ErrorFromErrno(errno);
        return;
      }
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  LSTATUS error() const { return error_; }

 private:
  int fd_ = -1;
  LSTATUS error_ = ERROR_SUCCESS;
};

// Re-reads the file under the lock, lets `change` edit the document (it
// returns whether it changed anything) and writes the result back.
template <typename Change>
LSTATUS Update(const std::string& file, Change change) {
  const std::string folder = Directory(file);
  if (const LSTATUS rc = MakeDirectories(folder); rc != ERROR_SUCCESS) return rc;
  WriteLock lock(file);
  if (lock.error() != ERROR_SUCCESS) return lock.error();
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return ErrorFromErrno(errno);
  const std::string name = BaseName(file);
  const std::string bad = name + ".bad";
  ::unlinkat(dir.get(), (name + kTempSuffix).c_str(), 0);
  ::unlinkat(dir.get(), (bad + kTempSuffix).c_str(), 0);

  Fd in;
  if (const LSTATUS rc = OpenSettingsFile(dir.get(), name.c_str(), &in); rc != ERROR_SUCCESS) return rc;
  std::unique_ptr<Parsed> parsed;
  if (const LSTATUS rc = TakeParse(in.get(), &parsed); rc != ERROR_SUCCESS) return rc;
  if (!change(parsed->doc)) {
    KeepParse(std::move(parsed));
    return ERROR_SUCCESS;
  }
  if (parsed->doc.damaged && in.get() >= 0) {
    // Keep the whole file, whatever its length, for whoever wants to repair
    // it; the rewrite proceeds even if this copy cannot be made.
    ReplaceFile(dir.get(), bad, [&](int out) { return CopyAll(in.get(), out); });
  }
  const std::string out = Serialize(parsed->doc);
  return ReplaceFile(dir.get(), name, [&](int fd) { return WriteAll(fd, out); });
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return {};
}

bool HasControl(std::u16string_view s) {
  for (char16_t c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string RegistryFilePath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/VanuVanu/" + kFileName;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/, LPWSTR /*key_class*/, DWORD options,
                        REGSAM sam, SECURITY_ATTRIBUTES* /*security*/, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (testhooks::ShouldFail("RegCreateKeyEx")) return static_cast<LSTATUS>(GetLastError());
  std::string file;
  std::u16string path;
  if (key == HKEY_CURRENT_USER) {
    file = RegistryFilePath();
    if (file.empty()) return ERROR_PATH_NOT_FOUND;
    path = kCurrentUser;
  } else {
    const RegistryKey* parent = Lookup(key);
    if (parent == nullptr) return ERROR_INVALID_HANDLE;
    file = parent->file;
    path = parent->path;
  }
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  std::u16string_view rest = sub_key != nullptr ? std::u16string_view(sub_key) : std::u16string_view();
  if (!rest.empty() && rest.front() == u'\\') return ERROR_BAD_PATHNAME;
  while (!rest.empty()) {
    const size_t sep = rest.find(u'\\');
    const std::u16string_view name = rest.substr(0, sep);
    rest.remove_prefix(sep == std::u16string_view::npos ? rest.size() : sep + 1);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameUnits || HasControl(name) || name.find(u']') != std::u16string_view::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    path += u'\\';
    path += name;
  }

  bool created = false;
  // Most opens find the key; only a missing key takes the write lock.
  bool found = false;
  LSTATUS rc = WithDocument(file, [&](const Document& doc) { found = FindSection(doc, path).has_value(); });
  if (rc != ERROR_SUCCESS) return rc;
  if (!found) {
    rc = Update(file, [&](Document& d) {
      if (FindSection(d, path)) return false;
      AddSection(d, path);
      created = true;
      return true;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  auto* handle = new RegistryKey{std::move(file), std::move(path), sam};
  {
    std::lock_guard lock(g_handles_mutex);
    g_handles.insert(handle);
  }
  *result = handle;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                         DWORD* data_size) {
  const RegistryKey* k = Lookup(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if ((k->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (testhooks::ShouldFail("RegQueryValueEx")) return static_cast<LSTATUS>(GetLastError());
  const std::u16string_view name = value_name != nullptr ? std::u16string_view(value_name) : std::u16string_view();
  LSTATUS result = ERROR_SUCCESS;
  const LSTATUS rc = WithDocument(k->file, [&](const Document& doc) {
    const std::optional<uint32_t> section = FindSection(doc, k->path);
    const Entry* e = section ? FindEntry(doc, *section, name) : nullptr;
    if (e == nullptr) {
      result = ERROR_FILE_NOT_FOUND;
      return;
    }
    const Value v = EntryValue(doc, *e);
    if (type != nullptr) *type = v.type;
    if (data_size == nullptr) return;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (data != nullptr) {
      if (*data_size < size) {
        *data_size = size;
        result = ERROR_MORE_DATA;
        return;
      }
      if (size > 0) std::memcpy(data, v.data.data(), size);
    }
    *data_size = size;
  });
  return rc != ERROR_SUCCESS ? rc : result;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  const RegistryKey* k = Lookup(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if ((k->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data == nullptr && size > 0) return ERROR_NOACCESS;
  const std::u16string_view name = value_name != nullptr ? std::u16string_view(value_name) : std::u16string_view();
  if (name.size() > kMaxValueNameUnits) return ERROR_INVALID_PARAMETER;
  if (testhooks::ShouldFail("RegSetValueEx")) return static_cast<LSTATUS>(GetLastError());
  return Update(k->file, [&](Document& doc) {
    // The key's section may have been removed from the file behind our
    // back: the value brings its key back.
    std::optional<uint32_t> section = FindSection(doc, k->path);
    if (!section) section = AddSection(doc, k->path);
    PutValue(doc, *section, Value{std::u16string(name), type, std::vector<BYTE>(data, data + size)});
    return true;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  {
    std::lock_guard lock(g_handles_mutex);
    if (g_handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

}  // namespace win
