#include "platform/settings/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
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

// ---------------------------------------------------------------- document

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Section {
  std::u16string path;
  std::vector<Value> values;
};

struct Document {
  std::vector<Section> sections;
  bool damaged = false;  // some line could not be understood
};

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

Section* FindSection(Document& doc, std::u16string_view path) {
  for (Section& s : doc.sections) {
    if (SameName(s.path, path)) return &s;
  }
  return nullptr;
}

Value* FindValue(Section& section, std::u16string_view name) {
  for (Value& v : section.values) {
    if (SameName(v.name, name)) return &v;
  }
  return nullptr;
}

// ---------------------------------------------------------------- writing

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

std::string Serialize(const Document& doc) {
  std::string out =
      "; Per-user registry. One [key] section per key, one line per value:\n"
      "; dword:<8 hex digits>, \"string\", hex:<bytes> (binary), hex(<type>):<bytes>.\n";
  for (const Section& s : doc.sections) {
    out += "\n[";
    out += Utf16ToUtf8(s.path);
    out += "]\n";
    for (const Value& v : s.values) AppendValue(out, v);
  }
  return out;
}

// ---------------------------------------------------------------- parsing

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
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
  std::optional<std::u16string> Quoted() {
    if (!Eat('"')) return std::nullopt;
    std::u16string out;
    std::string run;  // raw UTF-8 since the last escape
    while (!done()) {
      const char c = s_[pos_++];
      if (c == '"') {
        out += Utf8ToUtf16(run);
        return out;
      }
      if (c != '\\') {
        run.push_back(c);
        continue;
      }
      out += Utf8ToUtf16(run);
      run.clear();
      if (Eat('\\')) {
        out.push_back(u'\\');
      } else if (Eat('"')) {
        out.push_back(u'"');
      } else if (Eat('u')) {
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
          const auto d = HexDigit();
          if (!d) return std::nullopt;
          unit = unit << 4 | *d;
        }
        out.push_back(static_cast<char16_t>(unit));
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;  // unterminated
  }
  std::optional<std::vector<BYTE>> HexBytes() {
    std::vector<BYTE> out;
    SkipSpace();
    if (done()) return out;
    for (;;) {
      SkipSpace();
      const auto hi = HexDigit();
      const auto lo = hi ? HexDigit() : std::nullopt;
      if (!lo) return std::nullopt;
      out.push_back(static_cast<BYTE>(*hi << 4 | *lo));
      SkipSpace();
      if (done()) return out;
      if (!Eat(',')) return std::nullopt;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<Value> ParseValue(std::string_view line) {
  Cursor c(line);
  Value v;
  if (!c.Eat('@')) {
    auto name = c.Quoted();
    if (!name || name->empty()) return std::nullopt;
    v.name = std::move(*name);
  }
  c.SkipSpace();
  if (!c.Eat('=')) return std::nullopt;
  c.SkipSpace();
  if (c.peek() == '"') {
    auto s = c.Quoted();
    if (!s) return std::nullopt;
    v.type = REG_SZ;
    v.data.reserve(s->size() * 2 + 2);
    for (char16_t u : *s) {
      v.data.push_back(static_cast<BYTE>(u & 0xFF));
      v.data.push_back(static_cast<BYTE>(u >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
  } else if (c.EatWord("dword:")) {
    DWORD d = 0;
    for (int i = 0; i < 8; ++i) {
      const auto digit = c.HexDigit();
      if (!digit) return std::nullopt;
      d = d << 4 | *digit;
    }
    v.type = REG_DWORD;
    v.data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16), static_cast<BYTE>(d >> 24)};
  } else if (c.EatWord("hex")) {
    v.type = REG_BINARY;
    if (c.Eat('(')) {
      DWORD type = 0;
      int digits = 0;
      while (auto d = c.HexDigit()) {
        if (++digits > 8) return std::nullopt;
        type = type << 4 | *d;
      }
      if (digits == 0 || !c.Eat(')')) return std::nullopt;
      v.type = type;
    }
    if (!c.Eat(':')) return std::nullopt;
    auto bytes = c.HexBytes();
    if (!bytes) return std::nullopt;
    v.data = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  c.SkipSpace();
  if (!c.done()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Never fails: what cannot be understood is left out and marks the document
// damaged. A value line stands for its section's key; a duplicate key or
// value merges into the first, the later value winning.
Document Parse(std::string_view text) {
  Document doc;
  Section* current = nullptr;
  bool current_valid = false;  // false before the first section or after a bad header
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      current_valid = false;
      if (line.back() != ']' || line.size() < 3) {
        doc.damaged = true;
        continue;
      }
      const std::u16string path = Utf8ToUtf16(line.substr(1, line.size() - 2));
      if (path.find(u'\0') != std::u16string::npos) {
        doc.damaged = true;
        continue;
      }
      current = FindSection(doc, path);
      if (current == nullptr) {
        doc.sections.push_back(Section{path, {}});
        current = &doc.sections.back();
      }
      current_valid = true;
      continue;
    }
    std::optional<Value> v = current_valid ? ParseValue(line) : std::nullopt;
    if (!v) {
      doc.damaged = true;
      continue;
    }
    if (Value* old = FindValue(*current, v->name)) {
      old->type = v->type;
      old->data = std::move(v->data);
    } else {
      current->values.push_back(std::move(*v));
    }
  }
  return doc;
}

// ---------------------------------------------------------------- files

std::string Directory(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Reads the whole settings file; a missing file is empty. Returns 0 or an
// error code.
LSTATUS ReadAll(const std::string& file, std::string* text) {
  text->clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ErrorFromErrno(errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return ErrorFromErrno(err);
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxFileSize) break;  // read as damaged
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

LSTATUS Load(const std::string& file, Document* doc, std::string* raw) {
  std::string text;
  if (const LSTATUS rc = ReadAll(file, &text); rc != ERROR_SUCCESS) return rc;
  *doc = Parse(text);
  if (text.size() > kMaxFileSize) doc->damaged = true;
  if (raw != nullptr) *raw = std::move(text);
  return ERROR_SUCCESS;
}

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

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `data` to a new temporary file beside `target`, flushes it and
// renames it over `target`, then flushes the directory.
LSTATUS ReplaceFile(const std::string& target, const std::string& data) {
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  int err = 0;
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return ErrorFromErrno(err);
  }
  const int dir = ::open(Directory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ERROR_SUCCESS;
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
  if (const LSTATUS rc = MakeDirectories(Directory(file)); rc != ERROR_SUCCESS) return rc;
  WriteLock lock(file);
  if (lock.error() != ERROR_SUCCESS) return lock.error();
  Document doc;
  std::string raw;
  if (const LSTATUS rc = Load(file, &doc, &raw); rc != ERROR_SUCCESS) return rc;
  if (!change(doc)) return ERROR_SUCCESS;
  if (doc.damaged) {
    // Keep what could not be understood for whoever wants to repair it; the
    // rewrite proceeds even if this copy cannot be made.
    ReplaceFile(file + ".bad", raw);
  }
  return ReplaceFile(file, Serialize(doc));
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
  Document doc;
  LSTATUS rc = Load(file, &doc, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (FindSection(doc, path) == nullptr) {
    rc = Update(file, [&](Document& d) {
      if (FindSection(d, path) != nullptr) return false;
      d.sections.push_back(Section{path, {}});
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
  Document doc;
  if (const LSTATUS rc = Load(k->file, &doc, nullptr); rc != ERROR_SUCCESS) return rc;
  Section* section = FindSection(doc, k->path);
  const Value* v = section != nullptr ? FindValue(*section, value_name != nullptr ? value_name : u"") : nullptr;
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = v->type;
  if (data_size == nullptr) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(v->data.size());
  if (data != nullptr) {
    if (*data_size < size) {
      *data_size = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, v->data.data(), size);
  }
  *data_size = size;
  return ERROR_SUCCESS;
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
    Section* section = FindSection(doc, k->path);
    if (section == nullptr) {
      // The key's section was removed from the file behind our back: the
      // value brings its key back.
      doc.sections.push_back(Section{k->path, {}});
      section = &doc.sections.back();
    }
    Value* v = FindValue(*section, name);
    if (v == nullptr) {
      section->values.push_back(Value{std::u16string(name), type, {}});
      v = &section->values.back();
    }
    v->type = type;
    v->data.assign(data, data + size);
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
