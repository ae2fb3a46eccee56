// The per-user registry on its settings file: types and sizes survive,
// query results match the registry's codes, a damaged file reads as missing
// values, and concurrent writers keep each other's values.
#include "platform/settings/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace win {
namespace {

namespace fs = std::filesystem;

using vanu::test::ScratchConfig;
using vanu::test::Utf16Bytes;

// Reads the whole file as raw bytes; a missing file gives an empty string, because the stream
// simply fails to open.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates any missing parent folders and truncates, so the file ends up holding exactly `text`
// byte for byte, with no newline translation.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Creates or opens a key under HKEY_CURRENT_USER. EXPECT rather than ASSERT lets a helper that
// returns a value report the failure and still return; the key stays nullptr when the call fails.
HKEY Open(LPCWSTR path = u"Software\\Maker\\Program", REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, sam, nullptr, &key, disposition), 0);
  return key;
}

// Each int is truncated to its low byte, so tables can be written as plain integer lists.
std::vector<BYTE> Bytes(std::initializer_list<int> b) {
  std::vector<BYTE> out;
  for (int x : b) out.push_back(static_cast<BYTE>(x));
  return out;
}


// Type and exact bytes of one value as the registry returns them.
struct Stored {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Queries in two rounds: first with no buffer, to learn the type and size, then into a buffer of
// that size. The buffer is pre-filled with 0xCC so untouched bytes stand out, and it is resized to
// the size reported back. A first-round error returns at once and leaves `out->data` as it was.
LSTATUS Query(HKEY key, LPCWSTR name, Stored* out) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &out->type, nullptr, &size);
  if (rc != 0) return rc;
  out->data.assign(size, 0xCC);
  rc = RegQueryValueExW(key, name, nullptr, &out->type, out->data.data(), &size);
  out->data.resize(size);
  return rc;
}

TEST(Registry, EveryTypeAndSizeSurvivesTheFile) {
  ScratchConfig config;
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // Sizes need not match the type. dwEight is a REG_DWORD of 8 bytes and dwShort one of 1 byte;
  // szNoTerminator lacks its final zero, szOdd has an odd byte count, and szTricky holds escapes,
  // non-ASCII text and unpaired surrogate units. The empty name is the key's default value.
  const std::vector<Case> cases = {
      {u"dwFour", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
      {u"dwEight", REG_DWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {u"dwShort", REG_DWORD, Bytes({7})},
      {u"szEmpty", REG_SZ, Bytes({0, 0})},
      {u"szPath", REG_SZ, Utf16Bytes(u"/home/user/work dir", true)},
      {u"szTricky", REG_SZ, Utf16Bytes(u"q\"uote\\back\nline\ttab \u00e9\u65e5 \U0001F600 \xdc80 \xd800x", true)},
      {u"szNoTerminator", REG_SZ, Utf16Bytes(u"abc", false)},
      {u"szOdd", REG_SZ, Bytes({'a', 0, 'b'})},
      {u"szEmbeddedZero", REG_SZ, Utf16Bytes(std::u16string(u"a\0b", 3), true)},
      {u"binEmpty", REG_BINARY, {}},
      {u"bin", REG_BINARY, Bytes({0x00, 0xFF, 0x10, 0x80})},
      {u"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {u"multi", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc\0\0", 6), false)},
      {u"name with \"quotes\", = and \\", REG_DWORD, Bytes({9, 0, 0, 0})},
      {u"", REG_SZ, Utf16Bytes(u"default value", true)},
  };
  HKEY key = Open();
  for (const Case& c : cases) {
    // Every value is written through one handle and then closed, so the checks below read back
    // through a fresh handle.
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), 0);
  }
  ASSERT_EQ(RegCloseKey(key), 0);

  key = Open();
  for (const Case& c : cases) {
    // Names the failing case in any assertion message inside this loop.
    SCOPED_TRACE(vanu::test::U8(c.name));
    Stored s;
    ASSERT_EQ(Query(key, c.name, &s), 0);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.data, c.data);
  }
  RegCloseKey(key);

  // Human-readable, one section for the key.
  const std::string text = ReadText(config.file());
  // Only a REG_DWORD of exactly 4 bytes is expected in the dword: form. Bytes 78 56 34 12 are read
  // little-endian as 0x12345678, while the 8-byte REG_DWORD must fall back to hex(4) with every
  // byte listed.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Maker\\Program]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"dwFour\"=dword:12345678\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"dwEight\"=hex(4):01,00,00,00,00,00,00,00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"szPath\"=\"/home/user/work dir\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"bin\"=hex:00,ff,10,80\n"), std::string::npos) << text;
}

TEST(Registry, QueryAnswersLikeTheRegistry) {
  ScratchConfig config;
  HKEY key = Open();
  // Ten characters plus the terminator make 11 UTF-16 units, which is 22 bytes.
  const std::vector<BYTE> value = Utf16Bytes(u"0123456789", true);  // 22 bytes
  ASSERT_EQ(RegSetValueExW(key, u"szValue", 0, REG_SZ, value.data(), 22), 0);

  // 99 is not a type the query would return, so the check below proves the query wrote the type.
  DWORD type = 99;
  DWORD size = 0;
  // Size only.
  EXPECT_EQ(RegQueryValueExW(key, u"szValue", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, REG_SZ);
  // Too small: ERROR_MORE_DATA, the needed size, the caller's buffer untouched.
  std::vector<BYTE> small(21, 0xAB);
  // One byte short of the 22 needed.
  size = 21;
  EXPECT_EQ(RegQueryValueExW(key, u"szValue", nullptr, &type, small.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(small, std::vector<BYTE>(21, 0xAB));
  // Larger than needed: the stored size comes back.
  std::vector<BYTE> big(40, 0xAB);
  size = 40;
  EXPECT_EQ(RegQueryValueExW(key, u"szValue", nullptr, nullptr, big.data(), &size), 0);
  EXPECT_EQ(size, 22u);
  EXPECT_TRUE(std::equal(value.begin(), value.end(), big.begin()));
  // The byte just past the stored size keeps its fill, so nothing is written beyond the value.
  EXPECT_EQ(big[22], 0xAB);
  // Names compare without regard to ASCII case, keys too.
  size = 40;
  EXPECT_EQ(RegQueryValueExW(key, u"SZVALUE", nullptr, nullptr, big.data(), &size), 0);
  // The same key opened with a different case in every path component must reach the value written
  // through `key`.
  HKEY upper = Open(u"SOFTWARE\\maker\\PROGRAM");
  size = 40;
  EXPECT_EQ(RegQueryValueExW(upper, u"szValue", nullptr, nullptr, big.data(), &size), 0);
  RegCloseKey(upper);
  // Missing value; a buffer without a size.
  size = 40;
  EXPECT_EQ(RegQueryValueExW(key, u"szMissing", nullptr, &type, big.data(), &size), ERROR_FILE_NOT_FOUND);
  // A data buffer with no size pointer is refused before any lookup.
  EXPECT_EQ(RegQueryValueExW(key, u"szValue", nullptr, &type, big.data(), nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST(Registry, KeysHandlesAndAccess) {
  ScratchConfig config;
  DWORD disposition = 0;
  // The first open creates the key and, as the next check shows, the settings file too.
  HKEY key = Open(u"Software\\Maker\\Program", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(fs::exists(config.file()));
  HKEY again = Open(u"Software\\Maker\\Program", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);

  // A sub-key of an open key.
  HKEY child = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(child, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  Stored s;
  // The child's value must not be visible through the parent handle.
  EXPECT_EQ(Query(key, u"v", &s), ERROR_FILE_NOT_FOUND);  // values belong to one key
  EXPECT_NE(ReadText(config.file()).find("[HKEY_CURRENT_USER\\Software\\Maker\\Program\\Child]"),
            std::string::npos);
  RegCloseKey(child);

  // A read-only handle cannot write.
  HKEY reader = Open(u"Software\\Maker\\Program", KEY_READ);
  EXPECT_EQ(RegSetValueExW(reader, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(reader);

  // Bad paths and handles.
  HKEY bad = nullptr;
  // A leading backslash is rejected, as is the empty component between the doubled backslashes
  // below; the output handle must stay nullptr in both cases.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad,
                            nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(RegCloseKey(key), 0);
  // A handle closed once is no longer valid, for a second close as much as for a query.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExW(nullptr, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_INVALID_HANDLE);

  // Only the settings file and its lock remain: no temporary files.
  std::vector<std::string> names;
  // Lists the settings folder, so any temporary file left by the writes above would show up as an
  // extra name.
  for (const auto& e : fs::directory_iterator(config.file().parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.ini", "registry.ini.lock"}));
}

TEST(Registry, SettingsFileLocation) {
  ScratchConfig config;
  // Inside a ScratchConfig, the path the registry uses is the one the scratch config reports.
  EXPECT_EQ(RegistryFilePath(), config.file().string());
  // Without XDG_CONFIG_HOME (or with a relative one) it is ~/.config.
  const std::string home_file = (config.root() / "home" / ".config" / "VanuVanu" / "registry.ini").string();
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative XDG_CONFIG_HOME is ignored and the home fallback is used.
  EXPECT_EQ(RegistryFilePath(), home_file);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(RegistryFilePath(), home_file);
  // Opening a key creates the file at the fallback path.
  HKEY key = Open();
  RegCloseKey(key);
  EXPECT_TRUE(fs::exists(home_file));
}

TEST(Registry, DamagedFileReadsAsMissingValues) {
  const std::string section = "[HKEY_CURRENT_USER\\Software\\Maker\\Program]\n";
  const std::string good = "\"good\"=dword:0000002a\n";
  struct Case {
    const char* name;
    std::string content;
  };
  // 7919 is odd, so i*7919 % 256 runs through all 256 byte values in each run of 256 bytes, giving
  // a deterministic block that includes zero bytes.
  std::string binary(3000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 256);
  // In each case only "bad" is unreadable. "no section" and "broken section" put the bad value
  // where no valid section header applies, and "cut in the middle" ends with no final newline.
  const Case cases[] = {
      {"binary junk", binary},
      {"junk then good", binary + "\n" + section + good},
      {"bad dword", section + good + "\"bad\"=dword:12x45678\n"},
      {"short dword", section + good + "\"bad\"=dword:1234\n"},
      {"bad hex", section + good + "\"bad\"=hex:0g,11\n"},
      {"dangling comma", section + good + "\"bad\"=hex:01,\n"},
      {"bad type", section + good + "\"bad\"=hex(zz):01\n"},
      {"unterminated string", section + good + "\"bad\"=\"abc\n"},
      {"bad escape", section + good + "\"bad\"=\"a\\qb\"\n"},
      {"short unicode escape", section + good + "\"bad\"=\"\\u12\"\n"},
      {"trailing junk", section + good + "\"bad\"=dword:00000001 x\n"},
      {"no value", section + good + "\"bad\"=\n"},
      {"no section", good + "\"bad\"=dword:00000001\n" + section + good},
      {"broken section", "[HKEY_CURRENT_USER\\Software\\Maker\\Program\n\"bad\"=dword:00000001\n" + section + good},
      {"cut in the middle", section + good + "\"bad\"=hex:01,02,0"},
      {"invalid UTF-8", section + good + "\"bad\xff\xfe\"=dword:00000001\n\"bad\"=\"\xc3\x28\"x\n"},
      // Longer than any settings file of ours: only its start is read, and
      // all of it is kept aside.
      {"over 16 MiB", section + good + std::string(17 << 20, ';') + "\n\"bad\"=dword:00000001\n"},
  };
  // Each case gets its own ScratchConfig, so no state carries between files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchConfig config;
    WriteText(config.file(), c.content);
    HKEY key = Open();
    ASSERT_NE(key, nullptr);
    Stored s;
    EXPECT_EQ(Query(key, u"bad", &s), ERROR_FILE_NOT_FOUND);
    // "good" is expected only where the exact section-plus-good text appears. That holds in every
    // case except "binary junk"; in "no section" it matches the trailing copy.
    const bool has_good = c.content.find(section + good) != std::string::npos;
    if (has_good) {
      ASSERT_EQ(Query(key, u"good", &s), 0);
      EXPECT_EQ(s.data, Bytes({42, 0, 0, 0}));
    }
    // Writing repairs the file, keeps what was readable, and keeps the old
    // content beside it.
    const DWORD seven = 7;
    // The first write after reading a damaged file must succeed, rewriting it from the readable
    // values.
    ASSERT_EQ(RegSetValueExW(key, u"bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4), 0);
    RegCloseKey(key);
    key = Open();
    ASSERT_EQ(Query(key, u"bad", &s), 0);
    EXPECT_EQ(s.data, Bytes({7, 0, 0, 0}));
    EXPECT_EQ(Query(key, u"good", &s), has_good ? 0 : ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    const std::string kept = ReadText(fs::path(config.file().string() + ".bad"));
    // The size is compared on its own, and the contents through EXPECT_TRUE, so a failure prints
    // no copy of a content that can be 17 MiB.
    EXPECT_EQ(kept.size(), c.content.size());
    EXPECT_TRUE(kept == c.content);
  }
}

TEST(Registry, ConcurrentWritersKeepEachOthersValues) {
  ScratchConfig config;
  // Two processes each write 40 distinct names into the same key at once; afterwards all 80 must
  // be present.
  constexpr int kWriters = 2;
  constexpr int kValues = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Each child opens its own handle after the fork and ends with _exit, which skips the exit
    // handlers and buffered output inherited from the test process. Exit code 2 means the open
    // failed, 1 that some write failed.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Program", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) != 0) {
        ::_exit(2);
      }
      for (int i = 0; i < kValues; ++i) {
        const std::u16string name = vanu::test::U16("w" + std::to_string(w) + "_" + std::to_string(i));
        // A value encodes writer and index. For example, w=1, i=7 gives 1007, so any value landing
        // under another name is caught.
        const DWORD v = static_cast<DWORD>(w * 1000 + i);
        failures += RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != 0;
      }
      RegCloseKey(key);
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed, or returned 1 or 2, fails here with its raw status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HKEY key = Open();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      const std::u16string name = vanu::test::U16("w" + std::to_string(w) + "_" + std::to_string(i));
      DWORD v = 0;
      // The buffer is one DWORD. A value stored with another size would give ERROR_MORE_DATA and
      // fail the assertion.
      DWORD size = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), 0)
          << vanu::test::U8(name);
      EXPECT_EQ(v, static_cast<DWORD>(w * 1000 + i));
    }
  }
  RegCloseKey(key);
}

// Returns 0xFFFFFFFF when the query fails. Callers that need the status pass `rc`, since
// 0xFFFFFFFF is also a valid value.
DWORD QueryDword(HKEY key, LPCWSTR name, LSTATUS* rc = nullptr) {
  DWORD v = 0;
  DWORD size = sizeof v;
  const LSTATUS r = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  if (rc != nullptr) *rc = r;
  return r == 0 ? v : 0xFFFFFFFF;
}

TEST(Registry, ManyKeysAndValuesDuplicatesAndEscapedNames) {
  ScratchConfig config;
  // Values of three keys interleaved; a key and some values appear twice in
  // other cases or spelled with escapes.
  constexpr int kValues = 6000;
  std::string text = "; comment\n";
  for (int i = 0; i < kValues; ++i) {
    // A new section header every 500 values, cycling K0, K1, K2. Each key's header appears four
    // times (K0 at i=0, 1500, 3000, 4500), with other keys' blocks in between.
    if (i % 500 == 0) text += "[HKEY_CURRENT_USER\\Software\\K" + std::to_string(i / 500 % 3) + "]\n";
    char line[64];
    // Example: i=1234 gives 1234/500 = 2 and 2 % 3 = 2, so the line is "v2_1234"=dword:000004d2
    // under the K2 block opened at i=1000.
    std::snprintf(line, sizeof line, "\"v%d_%d\"=dword:%08x\n", i / 500 % 3, i, i);
    text += line;
  }
  text +=
      "[HKEY_CURRENT_USER\\Software\\Maker\\Program]\n"
      "\"Twice\"=dword:00000001\n"
      "\"abc\"=dword:00000001\n"
      "\"\xc3\xa9t\xc3\xa9\"=dword:00000001\n"
      "\"last\"=dword:00000005\n"
      "[hkey_current_user\\SOFTWARE\\maker\\program]\n"
      "\"TWICE\"=dword:00000002\n"
      "\"\\u0041BC\"=dword:00000002\n"
      "\"\\u00e9t\\u00e9\"=dword:00000002\n";
  WriteText(config.file(), text);

  HKEY key = Open();
  for (const char16_t* name : {u"twice", u"ABC", u"\u00e9t\u00e9"}) {
    SCOPED_TRACE(vanu::test::U8(name));
    EXPECT_EQ(QueryDword(key, name), 2u);  // the later value wins
  }
  for (int k = 0; k < 3; ++k) {
    HKEY other = Open(vanu::test::U16("Software\\K" + std::to_string(k)).c_str());
    // Samples every 37th value of each 500-block that belongs to key k, asking with an uppercase
    // "V" to check case-blind value names.
    for (int i = k * 500; i < kValues; i += 1500) {
      for (int j = i; j < i + 500; j += 37) {
        const std::u16string name = vanu::test::U16("V" + std::to_string(k) + "_" + std::to_string(j));
        ASSERT_EQ(QueryDword(other, name.c_str()), static_cast<DWORD>(j)) << j;
      }
    }
    LSTATUS rc = 0;
    QueryDword(other, vanu::test::U16("v" + std::to_string((k + 1) % 3) + "_0").c_str(), &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);  // values belong to one key
    RegCloseKey(other);
  }

  // A rewrite keeps each name where and as it first appeared, with its last
  // value, and every other value.
  const DWORD nine = 9;
  // The write uses a third spelling, "LAST", and it still updates the existing "last" line.
  ASSERT_EQ(RegSetValueExW(key, u"LAST", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nine), 4), 0);
  const std::string after = ReadText(config.file());
  // After the rewrite, the first header and first-seen spellings remain, with the later values,
  // and the lower-case duplicate section is gone.
  EXPECT_NE(after.find("[HKEY_CURRENT_USER\\Software\\Maker\\Program]\n"
                       "\"Twice\"=dword:00000002\n"
                       "\"abc\"=dword:00000002\n"
                       "\"\xc3\xa9t\xc3\xa9\"=dword:00000002\n"
                       "\"last\"=dword:00000009\n"),
            std::string::npos)
      << after.substr(after.size() - 300);
  EXPECT_EQ(after.find("hkey_current_user"), std::string::npos);
  // Values of the other keys survive the rewrite; 0x176f is 5999.
  EXPECT_NE(after.find("\"v2_5999\"=dword:0000176f\n"), std::string::npos);
  // The file was readable, so nothing is kept aside as damaged.
  EXPECT_FALSE(fs::exists(config.file().string() + ".bad"));
  RegCloseKey(key);
}

TEST(Registry, ReadsFollowEveryChangeOfTheFile) {
  ScratchConfig config;
  const std::string section = "[HKEY_CURRENT_USER\\Software\\Maker\\Program]\n";
  WriteText(config.file(), section + "\"v\"=dword:00000001\n");
  HKEY key = Open();
  EXPECT_EQ(QueryDword(key, u"v"), 1u);

  // Changed in place: same size, same inode, the old modification time put
  // back.
  struct stat before;
  ASSERT_EQ(::stat(config.file().c_str(), &before), 0);
  {
    std::fstream f(config.file(), std::ios::in | std::ios::out | std::ios::binary);
    // The value line is "v"=dword:00000001. Its first 10 characters run up to the colon, so offset
    // 17 past the header is the last hex digit, which becomes '2'.
    f.seekp(static_cast<std::streamoff>(section.size() + 17));
    f << '2';
  }
  // Putting back the old access and modification times leaves size, inode and mtime all unchanged.
  // The read below must still see the new digit.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, config.file().c_str(), times, 0), 0);
  EXPECT_EQ(QueryDword(key, u"v"), 2u);

  // Replaced by another file.
  const fs::path other = config.file().string() + ".other";
  WriteText(other, section + "\"v\"=dword:00000003\n");
  // The rename swaps in a different inode under the same name.
  fs::rename(other, config.file());
  EXPECT_EQ(QueryDword(key, u"v"), 3u);

  // Grown and cut.
  WriteText(config.file(), section + "\"v\"=dword:00000003\n\"w\"=dword:00000004\n");
  EXPECT_EQ(QueryDword(key, u"w"), 4u);
  WriteText(config.file(), section + "\"v\"=dword:00000003\n");
  LSTATUS rc = 0;
  QueryDword(key, u"w", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);

  // Removed: every value is missing.
  fs::remove(config.file());
  QueryDword(key, u"v", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

// Sorted names of a folder, for comparison with fixed lists.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the value `name` to `v` in a child process; the child stops for good
// when it reaches `hook`, tells through `ready` and waits to be killed.
pid_t StartStoppingWriter(const char* hook, LPCWSTR name, DWORD v, int ready) {
  // Only the child continues past this point. The parent gets the pid back, or -1 if the fork
  // failed.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Armed for the first time the hook is reached: the action signals through the pipe and then
  // sleeps forever, so the write stops at exactly that step until killed. Exit code 4 means the
  // signal could not be sent.
  testhooks::ArmAction(hook, 1, [ready] {
    const char c = 'x';
    if (::write(ready, &c, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  });
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Program", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != 0) {
    ::_exit(2);
  }
  // The result is ignored: reaching the hook never returns, and any return leads to exit code 3.
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  ::_exit(3);  // the hook was never reached
}

// Expects death by SIGKILL. A child that exited on its own, for instance with code 3, fails this
// check but is still reaped.
void KillAndWait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(Registry, WritersKilledOnTheWayLeaveTheFileWholeAndNoTemporaryFile) {
  const std::vector<std::string> clean = {"registry.ini", "registry.ini.lock"};
  const std::vector<std::string> stale = {"registry.ini", "registry.ini.lock", "registry.ini.tmp"};
  struct Case {
    const char* hook;  // where the writer is killed
    bool unnamed;      // the file system offers unnamed files
    // With unnamed files, the temporary at the "written" step has no name yet, so only that case
    // leaves nothing behind.
    bool leaves_name;  // the temporary name exists at that moment
  } const cases[] = {
      {"RegistryFile:written", true, false},  // the new file has no name yet
      {"RegistryFile:linked", true, true},    // named, just before the rename
      {"RegistryFile:written", false, true},
      {"RegistryFile:linked", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hook) + (c.unnamed ? " unnamed" : " named"));
    ScratchConfig config;
    // A value of 1 makes the registry use a named temporary file even where unnamed ones are
    // available.
    testhooks::ForceValue("NoUnnamedFiles", c.unnamed ? 0 : 1);
    HKEY key = Open();
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, u"before", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    const std::string whole = ReadText(config.file());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = StartStoppingWriter(c.hook, u"killed", 2, ready[1]);
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char got = 0;
    const bool reached = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    // The child is killed and reaped before the ASSERT, so it never outlives a failed case.
    KillAndWait(pid);
    ASSERT_TRUE(reached) << "the writer ended before it wrote";

    // The killed writer may leave registry.ini.tmp, but the settings file must still hold the text
    // it had before.
    EXPECT_EQ(Listing(config.file().parent_path()), c.leaves_name ? stale : clean);
    EXPECT_EQ(ReadText(config.file()), whole);
    // The next writer takes the lock the killed one held, removes what it
    // left and keeps every value.
    const DWORD three = 3;
    // This write must succeed, although the killed process held the write in progress, and must
    // clear the stale temporary.
    ASSERT_EQ(RegSetValueExW(key, u"after", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 4), 0);
    EXPECT_EQ(Listing(config.file().parent_path()), clean);
    EXPECT_EQ(QueryDword(key, u"before"), 1u);
    EXPECT_EQ(QueryDword(key, u"after"), 3u);
    LSTATUS rc = 0;
    QueryDword(key, u"killed", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // Disarms the hooks so the next case starts without them.
    testhooks::DisarmAll();
  }
}

TEST(Registry, WritersKilledAtAnyMomentNeverDamageTheFile) {
  ScratchConfig config;
  HKEY key = Open();
  // The fixed seed makes the kill times the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child uses the handle opened before the fork and writes until it is killed, so the
      // kill can land at any step of a write.
      for (DWORD i = 0;; ++i) {
        RegSetValueExW(key, u"busy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
      }
    }
    // Waits between 200 and 3199 microseconds before the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    KillAndWait(pid);
    const DWORD r = static_cast<DWORD>(round);
    // The write must succeed after each kill; all 30 round values are checked once the loop ends.
    ASSERT_EQ(RegSetValueExW(key, vanu::test::U16("round" + std::to_string(round)).c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&r), 4),
              0);
  }
  for (int round = 0; round < 30; ++round) {
    EXPECT_EQ(QueryDword(key, vanu::test::U16("round" + std::to_string(round)).c_str()), static_cast<DWORD>(round));
  }
  RegCloseKey(key);
  // Never damaged (nothing was kept aside), and nothing left over.
  EXPECT_EQ(Listing(config.file().parent_path()), (std::vector<std::string>{"registry.ini", "registry.ini.lock"}));
}

TEST(Registry, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  for (const char* hook : {"RegistryFile:written", "RegistryFile:linked"}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(hook) + (unnamed ? " unnamed" : " named"));
      ScratchConfig config;
      testhooks::ForceValue("NoUnnamedFiles", unnamed ? 0 : 1);
      HKEY key = Open();
      const std::string whole = ReadText(config.file());
      // Makes the first pass through `hook` fail with ERROR_DISK_FULL, which the set must return
      // unchanged.
      testhooks::ArmFailure(hook, 1, ERROR_DISK_FULL);
      const DWORD one = 1;
      EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_DISK_FULL);
      // The failed write leaves the file as it was and, per the listing below, no temporary file.
      EXPECT_EQ(ReadText(config.file()), whole);
      EXPECT_EQ(Listing(config.file().parent_path()),
                (std::vector<std::string>{"registry.ini", "registry.ini.lock"}));
      RegCloseKey(key);
      testhooks::DisarmAll();
    }
  }
}

}  // namespace
}  // namespace win
