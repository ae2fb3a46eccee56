// Fuzzes the settings file through the registry functions alone. The input
// becomes registry.ini under a scratch XDG_CONFIG_HOME; then the program's
// key and the keys the file's section lines name are opened, the values the
// program uses and those the file's value lines name are read (size only,
// into an exact buffer, into one a byte short, type only), and values of
// several types, sizes and names made from the input are written and read
// back. Checked: every way of reading a value agrees; a value just written
// reads back exactly; every value read before the writes reads the same
// after them unless it was written; no descriptor is left open and no
// temporary file is left beside the settings file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/settings/registry.h"

namespace {

using namespace win;
using vanu::fuzz::Bytes;

constexpr size_t kMaxKeys = 2;   // besides the program's own
constexpr size_t kMaxNames = 4;  // besides the program's own
constexpr std::string_view kRoot = "HKEY_CURRENT_USER\\";

struct Setup {
  std::string folder;  // holds registry.ini
  std::string file;
};
Setup* g = nullptr;

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Names compare without regard to ASCII case.
std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = Upper(c);
  return out;
}

std::u16string UpToNul(std::u16string s) { return s.substr(0, s.find(u'\0')); }

// The key a path names: case folded, and a trailing backslash names the key
// before it (a section "Software\" opens "Software").
std::u16string KeyFold(std::u16string_view path) {
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return Fold(path);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(Trim(text.substr(0, nl)));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

void AddOnce(std::vector<std::u16string>& list, std::u16string s) {
  for (const auto& have : list) {
    if (Fold(have) == Fold(s)) return;
  }
  list.push_back(std::move(s));
}

// Key paths, relative to the current user, that the file's section lines
// name.
std::vector<std::u16string> SectionPaths(std::string_view text) {
  std::vector<std::u16string> out;
  for (std::string_view line : Lines(text)) {
    if (out.size() == kMaxKeys) break;
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') continue;
    std::string_view path = line.substr(1, line.size() - 2);
    if (path.size() <= kRoot.size()) continue;
    std::u16string prefix = Utf8ToUtf16(path.substr(0, kRoot.size()));
    if (Fold(prefix) != Utf8ToUtf16(kRoot)) continue;
    AddOnce(out, UpToNul(Utf8ToUtf16(path.substr(kRoot.size()))));
  }
  return out;
}

// The names of the file's value lines: a quoted name with \\, \" and \uXXXX.
std::vector<std::u16string> ValueNames(std::string_view text) {
  std::vector<std::u16string> out;
  for (std::string_view line : Lines(text)) {
    if (out.size() == kMaxNames) break;
    if (line.empty() || line.front() != '"') continue;
    std::u16string name;
    std::string run;
    size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        run.push_back(line[i]);
        continue;
      }
      name += Utf8ToUtf16(run);
      run.clear();
      const char escaped = line[++i];
      if (escaped == 'u' && i + 4 < line.size()) {
        name.push_back(static_cast<char16_t>(std::strtoul(std::string(line.substr(i + 1, 4)).c_str(), nullptr, 16)));
        i += 4;
      } else {
        name.push_back(static_cast<char16_t>(escaped));
      }
    }
    name += Utf8ToUtf16(run);
    name = UpToNul(name);
    if (!name.empty()) AddOnce(out, name);
  }
  return out;
}

// One value as the registry functions report it.
struct Read {
  LSTATUS rc = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  Bytes data;
  bool operator==(const Read&) const = default;
};

std::string Describe(const std::u16string& key, const std::u16string& name) {
  return "value \"" + Utf16ToUtf8(name) + "\" of key \"" + Utf16ToUtf8(key) + "\"";
}

// Reads a value in every way the functions allow and checks that they agree.
Read Query(HKEY key, const std::u16string& key_path, const std::u16string& name) {
  const std::string what = Describe(key_path, name);
  Read r;
  DWORD size = 0;
  r.rc = RegQueryValueExW(key, name.c_str(), nullptr, &r.type, nullptr, &size);
  if (r.rc == ERROR_FILE_NOT_FOUND) {
    r.type = REG_NONE;
    return r;
  }
  FUZZ_CHECK(r.rc == ERROR_SUCCESS, "reading the size of " + what + " gave " + std::to_string(r.rc));

  Bytes buffer(size + 1, 0xCC);
  DWORD got = size;
  DWORD type = ~0u;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &got);
  FUZZ_CHECK(rc == ERROR_SUCCESS && got == size && type == r.type,
             "reading " + what + " into an exact buffer disagrees with its size and type");
  FUZZ_CHECK(buffer[size] == 0xCC, "reading " + what + " wrote past its size");
  r.data.assign(buffer.begin(), buffer.begin() + size);

  if (size > 0) {
    Bytes small(size - 1 + 1, 0xCC);
    DWORD room = size - 1;
    rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, small.data(), &room);
    FUZZ_CHECK(rc == ERROR_MORE_DATA && room == size,
               "reading " + what + " into a buffer a byte short gave " + std::to_string(rc));
    FUZZ_CHECK(small[size - 1] == 0xCC, "reading " + what + " into a short buffer wrote past it");
  }
  type = ~0u;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, nullptr);
  FUZZ_CHECK(rc == ERROR_SUCCESS && type == r.type, "reading the type of " + what + " disagrees");
  return r;
}

// A registry string of the input's bytes taken as UTF-16 units.
Bytes Units(const uint8_t* data, size_t size, bool terminator) {
  Bytes out(data, data + (size & ~size_t{1}));
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

struct Write {
  std::u16string name;
  DWORD type;
  Bytes data;
};

// Values to write, made from the input: a string over a name the file uses,
// a DWORD, the default value as binary data, a value of any type and an odd
// size under a name full of quotes and backslashes, and an unterminated
// string under a name made of the input's own units.
std::vector<Write> Writes(const uint8_t* data, size_t size, const std::vector<std::u16string>& names) {
  const size_t n = size < 600 ? size : 600;
  const uint8_t* tail = data + (size - n);
  auto byte = [&](size_t i) -> BYTE { return size == 0 ? 0 : data[i % size]; };
  std::vector<Write> out;
  out.push_back({names.empty() ? u"szFuzz" : names.front(), REG_SZ, Units(data, n, true)});
  out.push_back({u"dwFuzz", REG_DWORD, {byte(1), byte(2), byte(3), byte(4)}});
  out.push_back({u"", REG_BINARY, Bytes(tail, tail + n)});
  const DWORD any_type = static_cast<DWORD>(byte(5) | byte(6) << 8 | byte(7) << 16 | byte(8) << 24);
  const size_t odd = n == 0 ? 0 : n - 1 + n % 2;
  out.push_back({u"odd \"name\" \\ with [brackets]=", any_type, Bytes(data, data + odd)});
  const Bytes units = Units(tail, n < 64 ? n : 64, false);
  std::u16string own(units.size() / 2, u'\0');
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
  own = UpToNul(own);
  out.push_back({own.empty() ? u"x" : own, REG_SZ, Units(data, n, false)});
  return out;
}

void ClearFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g->folder)) std::filesystem::remove_all(entry, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new Setup;
  // A memory-backed folder when there is one: every write flushes the file.
  std::string parent = vanu::fuzz::TempRoot();
  if (::access("/dev/shm", W_OK) == 0) parent = "/dev/shm";
  const std::string root = vanu::fuzz::MakeScratchDir(parent);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  g->folder = root + "/config/VanuVanu";
  g->file = g->folder + "/registry.ini";
  std::filesystem::create_directories(g->folder);
  FUZZ_CHECK(RegistryFilePath() == g->file, "the settings file is not where XDG_CONFIG_HOME says");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vanu::fuzz::LastOutcome() = 0;
  ClearFolder();
  vanu::fuzz::WriteWholeFile(g->file, data, size);
  const int descriptors = vanu::fuzz::OpenDescriptors();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::u16string> paths = {vanu::kSettingsKeyPath};
  for (auto& p : SectionPaths(text)) AddOnce(paths, std::move(p));
  std::vector<std::u16string> names = ValueNames(text);
  std::vector<std::u16string> queried = names;
  for (const char16_t* own : {vanu::kDefOption, vanu::kWorkDirectoryFlag, vanu::kWorkDirectory, vanu::kUnlhaOption}) {
    AddOnce(queried, own);
  }
  AddOnce(queried, u"");

  struct Open {
    HKEY key;
    std::u16string path;
  };
  std::vector<Open> keys;
  for (const auto& path : paths) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) {
      FUZZ_CHECK(key == nullptr, "a failed open of key \"" + Utf16ToUtf8(path) + "\" gave a handle");
      FUZZ_CHECK(path != vanu::kSettingsKeyPath, "the program's key cannot be opened: " + std::to_string(rc));
      continue;
    }
    FUZZ_CHECK(disposition == REG_CREATED_NEW_KEY || disposition == REG_OPENED_EXISTING_KEY,
               "an open of key \"" + Utf16ToUtf8(path) + "\" gave no disposition");
    keys.push_back({key, path});
  }

  // What each (key, name) reads as, by folded key path and name.
  std::map<std::pair<std::u16string, std::u16string>, Read> known;
  bool found = false;
  for (const Open& k : keys) {
    for (const auto& name : queried) {
      const Read r = Query(k.key, k.path, name);
      found = found || r.rc == ERROR_SUCCESS;
      const auto slot = std::make_pair(KeyFold(k.path), Fold(name));
      const auto [at, fresh] = known.emplace(slot, r);
      FUZZ_CHECK(fresh || at->second == r, Describe(k.path, name) + " reads differently through another handle");
    }
  }

  // Writes go to the program's key and the first key the file names.
  for (size_t i = 0; i < keys.size() && i < 2; ++i) {
    for (const Write& w : Writes(data, size, names)) {
      const std::string what = Describe(keys[i].path, w.name);
      const LSTATUS rc = RegSetValueExW(keys[i].key, w.name.c_str(), 0, w.type, w.data.data(),
                                        static_cast<DWORD>(w.data.size()));
      FUZZ_CHECK(rc == ERROR_SUCCESS, "writing " + what + " gave " + std::to_string(rc));
      const Read back = Query(keys[i].key, keys[i].path, w.name);
      FUZZ_CHECK(back.rc == ERROR_SUCCESS && back.type == w.type && back.data == w.data,
                 what + " does not read back as written");
      known[std::make_pair(KeyFold(keys[i].path), Fold(w.name))] = back;
    }
  }

  for (const Open& k : keys) {
    for (const auto& name : queried) {
      const auto it = known.find(std::make_pair(KeyFold(k.path), Fold(name)));
      FUZZ_CHECK(Query(k.key, k.path, name) == it->second, Describe(k.path, name) + " changed under other writes");
    }
  }
  for (const Open& k : keys) FUZZ_CHECK(RegCloseKey(k.key) == ERROR_SUCCESS, "closing a key failed");

  FUZZ_CHECK(vanu::fuzz::OpenDescriptors() == descriptors, "the registry functions leaked a descriptor");
  for (const std::string& name : vanu::fuzz::Listing(g->folder)) {
    FUZZ_CHECK(name == "registry.ini" || name == "registry.ini.lock" || name == "registry.ini.bad",
               "left beside the settings file: " + name);
  }
  vanu::fuzz::LastOutcome() = found ? 1 : 0;
  return 0;
}
