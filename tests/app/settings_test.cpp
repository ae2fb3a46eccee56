// The settings store on the per-user registry file: defaults on first start
// and for values that cannot be read, the string rules, concurrent writers,
// and every failure report with its line.
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;
using test::ScratchConfig;
using test::Utf16Bytes;

// A registry value as its type plus its raw bytes. The defaulted equality compares the type too,
// so a REG_BINARY value never equals a REG_DWORD value with the same bytes.
struct Stored {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const Stored&) const = default;
};

// Encodes a DWORD with its low byte first, the byte layout of a REG_DWORD value; for example,
// Dword(3) gives {3, 0, 0, 0}.
std::vector<BYTE> Dword(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// Direct access to the key, bypassing the store.
class RawKey {
 public:
  // Opens the settings key with full access, or creates it, straight through the registry API.
  // Tests can then plant and inspect values without the RD_ functions. A failure only records an
  // expectation and leaves key_ null.
  RawKey() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              0);
  }
  // Each RawKey closes its own handle, so every test or loop iteration holds an independent view
  // of the key.
  ~RawKey() { RegCloseKey(key_); }
  // Writes the bytes with the given type exactly as they are, so tests can store sizes and types
  // the store never writes itself. A failing ASSERT returns only from Set, and the caller goes on.
  void Set(LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
  }
  // Reads in two steps. The first query, with no buffer, learns the type and the byte size; the
  // second reads exactly that many bytes. nullopt means the first query failed, which the tests
  // take as the value being absent.
  std::optional<Stored> Get(LPCWSTR name) {
    Stored s;
    DWORD size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &s.type, nullptr, &size) != 0) return std::nullopt;
    s.data.resize(size);
    EXPECT_EQ(RegQueryValueExW(key_, name, nullptr, &s.type, s.data.data(), &size), 0);
    return s;
  }

 private:
  // Stays null if creation fails in the constructor.
  HKEY key_ = nullptr;
};

// The four values a first start writes: DefOption 1, the work directory flag 0, an empty work
// directory stored only as its two-byte UTF-16 terminator, and the Unlha option 3.
const Stored kDefaultDefOption{REG_DWORD, Dword(1)};
const Stored kDefaultWorkFlag{REG_DWORD, Dword(0)};
const Stored kDefaultWorkDir{REG_SZ, {0, 0}};
const Stored kDefaultUnlha{REG_DWORD, Dword(3)};

// config_ points the store at a scratch per-user registry file, and boxes_ records every message
// box. TearDown disarms the fault hooks before RD_Close, so the close never meets an injected
// failure, and the next test starts with the key closed.
class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    win::testhooks::DisarmAll();
    RD_Close();
  }
  ScratchConfig config_;
  BoxRecorder boxes_;
};

// RD_CreateDefaults opens and closes the key by itself, which is why settingsKey is null
// afterwards and RD_Open is needed before reading back.
TEST_F(SettingsTest, FirstStartWritesTheFourDefaults) {
  ASSERT_EQ(RD_CreateDefaults(), 1);
  EXPECT_EQ(settingsKey, nullptr);
  EXPECT_TRUE(boxes_.texts().empty());
  RawKey raw;
  EXPECT_EQ(raw.Get(kDefOption), kDefaultDefOption);
  EXPECT_EQ(raw.Get(kWorkDirectoryFlag), kDefaultWorkFlag);
  EXPECT_EQ(raw.Get(kWorkDirectory), kDefaultWorkDir);
  EXPECT_EQ(raw.Get(kUnlhaOption), kDefaultUnlha);
  // Read back through the store as start-up and the dialogs do.
  ASSERT_EQ(RD_Open(), 1);
  DWORD def = 0;
  ASSERT_EQ(RD_Get(kDefOption, &def), 1);
  EXPECT_EQ(def, 1u);
  WCHAR dir[kWorkDirectoryUnits];
  // The buffer is filled with 'x' first, so the check on dir[0] proves that RD_GetString wrote a
  // terminator rather than finding zeros already there.
  std::fill(std::begin(dir), std::end(dir), u'x');
  ASSERT_EQ(RD_GetString(dir), 1);
  EXPECT_EQ(dir[0], 0);
  RD_Close();
  EXPECT_TRUE(boxes_.texts().empty());
}

// Every case starts from all four values set to custom contents and then removes or replaces just
// one. After RD_CreateDefaults, only that value may change, and only when it cannot be read; the
// other three must keep their custom contents.
TEST_F(SettingsTest, OnlyTheValuesThatCannotBeReadGetDefaults) {
  const Stored custom_def{REG_DWORD, Dword(0x80A)};
  const Stored custom_flag{REG_DWORD, Dword(7)};
  const Stored custom_dir{REG_SZ, Utf16Bytes(u"/data/work")};
  const Stored custom_unlha{REG_DWORD, Dword(2)};
  struct Case {
    const char* what;
    LPCWSTR name;
    std::optional<Stored> stored;  // nullopt: missing
    Stored expected;
  };
  // The table expects a value to be rewritten when its bytes do not fit the reader's buffer,
  // whatever their type. Eight bytes, or the six bytes of "on" with its terminator, exceed a
  // 4-byte DWORD. 260 unterminated units leave no room for the terminator that is added on
  // reading. Two bytes, four binary bytes and 259 characters plus terminator all fit, and stay as
  // they are.
  const Case cases[] = {
      {"dwDefOption missing", kDefOption, std::nullopt, kDefaultDefOption},
      {"dwWorkDirectory missing", kWorkDirectoryFlag, std::nullopt, kDefaultWorkFlag},
      {"szWorkDirectory missing", kWorkDirectory, std::nullopt, kDefaultWorkDir},
      {"dwUnlhaOption missing", kUnlhaOption, std::nullopt, kDefaultUnlha},
      {"dwDefOption of 8 bytes", kDefOption, Stored{REG_DWORD, {9, 0, 0, 0, 0, 0, 0, 0}}, kDefaultDefOption},
      {"dwUnlhaOption as a string", kUnlhaOption, Stored{REG_SZ, Utf16Bytes(u"on")}, kDefaultUnlha},
      {"szWorkDirectory of 300 characters", kWorkDirectory, Stored{REG_SZ, Utf16Bytes(std::u16string(300, u'a'))},
       kDefaultWorkDir},
      {"szWorkDirectory of 260 units without terminator", kWorkDirectory,
       Stored{REG_SZ, Utf16Bytes(std::u16string(260, u'a'), false)}, kDefaultWorkDir},
      // Readable values stay as they are, whatever their type or size.
      {"dwDefOption of 2 bytes", kDefOption, Stored{REG_BINARY, {5, 0}}, Stored{REG_BINARY, {5, 0}}},
      {"dwWorkDirectory as binary", kWorkDirectoryFlag, Stored{REG_BINARY, Dword(1)}, Stored{REG_BINARY, Dword(1)}},
      {"szWorkDirectory of 259 characters", kWorkDirectory, Stored{REG_SZ, Utf16Bytes(std::u16string(259, u'b'))},
       Stored{REG_SZ, Utf16Bytes(std::u16string(259, u'b'))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new ScratchConfig in each iteration; its file is the one the missing-value branch edits.
    ScratchConfig config;
    RawKey raw;
    raw.Set(kDefOption, custom_def.type, custom_def.data);
    raw.Set(kWorkDirectoryFlag, custom_flag.type, custom_flag.data);
    raw.Set(kWorkDirectory, custom_dir.type, custom_dir.data);
    raw.Set(kUnlhaOption, custom_unlha.type, custom_unlha.data);
    // RawKey has no delete, so a missing value is made by rewriting the backing file without the
    // lines that start with the value's quoted name followed by "=". rfind(drop, 0) == 0 is a
    // prefix test. The ASSERT afterwards confirms that the registry no longer sees the value.
    if (c.stored) {
      raw.Set(c.name, c.stored->type, c.stored->data);
    } else {
      // Leave the value out of the file.
      const auto path = config.file();
      std::ifstream in(path);
      std::string text, line;
      const std::string drop = "\"" + test::U8(c.name) + "\"=";
      while (std::getline(in, line)) {
        if (line.rfind(drop, 0) != 0) text += line + "\n";
      }
      in.close();
      std::ofstream(path, std::ios::trunc) << text;
      ASSERT_FALSE(raw.Get(c.name).has_value());
    }
    // Run over an existing file, it must still succeed and must still leave the key closed.
    ASSERT_EQ(RD_CreateDefaults(), 1);
    EXPECT_EQ(settingsKey, nullptr);
    EXPECT_EQ(raw.Get(c.name), c.expected);
    // Checks that the other three values kept their custom contents. The u16string_view comparison
    // compares the names' contents, not their pointers.
    for (const auto& [name, value] : {std::pair{kDefOption, custom_def}, std::pair{kWorkDirectoryFlag, custom_flag},
                                      std::pair{kWorkDirectory, custom_dir}, std::pair{kUnlhaOption, custom_unlha}}) {
      if (std::u16string_view(name) != c.name) {
        EXPECT_EQ(raw.Get(name), value) << test::U8(name);
      }
    }
  }
  EXPECT_TRUE(boxes_.texts().empty());
}

// The file has a key header, a dword line with too few digits, an unterminated string and 4096
// non-text bytes. All four values must still come back as defaults, with no report shown.
TEST_F(SettingsTest, DamagedSettingsFileGivesDefaults) {
  std::filesystem::create_directories(config_.file().parent_path());
  std::string junk(4096, '\0');
  // A fixed arithmetic pattern, so every run writes the same bytes.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 256);
  std::ofstream(config_.file(), std::ios::binary) << "[HKEY_CURRENT_USER\\Software\\Tamsel\\VanuVanu]\n"
                                                  << "\"dwDefOption\"=dword:0000\n"
                                                  << "\"szWorkDirectory\"=\"/unterminated\n"
                                                  << junk;
  ASSERT_EQ(RD_CreateDefaults(), 1);
  RawKey raw;
  EXPECT_EQ(raw.Get(kDefOption), kDefaultDefOption);
  EXPECT_EQ(raw.Get(kWorkDirectoryFlag), kDefaultWorkFlag);
  EXPECT_EQ(raw.Get(kWorkDirectory), kDefaultWorkDir);
  EXPECT_EQ(raw.Get(kUnlhaOption), kDefaultUnlha);
  EXPECT_TRUE(boxes_.texts().empty());
}

// Covers the full 32-bit range: 0xFFFFFFFF must come back intact, not truncated or sign-altered.
TEST_F(SettingsTest, ValuesRoundTrip) {
  ASSERT_EQ(RD_CreateDefaults(), 1);
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_Set(kDefOption, 0xC09), 1);
  ASSERT_EQ(RD_Set(kUnlhaOption, 0xFFFFFFFF), 1);
  DWORD v = 0;
  ASSERT_EQ(RD_Get(kDefOption, &v), 1);
  EXPECT_EQ(v, 0xC09u);
  ASSERT_EQ(RD_Get(kUnlhaOption, &v), 1);
  EXPECT_EQ(v, 0xFFFFFFFFu);

  // Strings: stored with their terminator; a path of 259 characters fits.
  const std::u16string paths[] = {u"", u"/home/user/\u4f5c\u696d \u00e9", u"/" + std::u16string(258, u'p')};
  for (const auto& p : paths) {
    ASSERT_EQ(RD_SetString(p.c_str()), 1);
    WCHAR buffer[kWorkDirectoryUnits];
    ASSERT_EQ(RD_GetString(buffer), 1);
    EXPECT_EQ(std::u16string(buffer), p);
  }
  RD_Close();
  RawKey raw;
  // Only the last SetString survives, and it is stored with its terminator: Utf16Bytes appends one
  // unless it is given false.
  EXPECT_EQ(raw.Get(kWorkDirectory), (Stored{REG_SZ, Utf16Bytes(paths[2])}));

  // A value shorter than 4 bytes reads zero-extended, not over the caller's
  // old contents.
  raw.Set(kWorkDirectoryFlag, REG_BINARY, {7});
  ASSERT_EQ(RD_Open(), 1);
  v = 0xAAAAAAAA;
  ASSERT_EQ(RD_Get(kWorkDirectoryFlag, &v), 1);
  EXPECT_EQ(v, 7u);
  // A string stored without its terminator reads terminated.
  raw.Set(kWorkDirectory, REG_SZ, Utf16Bytes(u"/no/terminator", false));
  WCHAR buffer[kWorkDirectoryUnits];
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  ASSERT_EQ(RD_GetString(buffer), 1);
  EXPECT_EQ(std::u16string(buffer), u"/no/terminator");
  RD_Close();
  EXPECT_TRUE(boxes_.texts().empty());
}

// Needs no RD_CreateDefaults, because RD_Open creates the key (its failure is reported from
// RegCreateKeyEx). The expected bytes are 520 units plus the terminator, that is 1042 bytes.
TEST_F(SettingsTest, OverlongStringIsCutWithItsTerminator) {
  // 600 characters: the first 520 are stored, followed by a terminator.
  const std::u16string long_path(600, u'z');
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_SetString(long_path.c_str()), 1);
  RD_Close();
  RawKey raw;
  EXPECT_EQ(raw.Get(kWorkDirectory), (Stored{REG_SZ, Utf16Bytes(long_path.substr(0, 520))}));
}

// Values too long for their buffers: reported with the registry's 234.
TEST_F(SettingsTest, OverlongValuesAreReportedWithMoreData) {
  // On an overlong value, RD_GetString returns 0 with an empty buffer, while RD_Get returns 0 and
  // leaves the caller's DWORD at its preset 5. The two reports come in call order, with the code
  // in hex.
  ASSERT_EQ(RD_CreateDefaults(), 1);
  RawKey raw;
  // Written by another program after start-up.
  raw.Set(kWorkDirectory, REG_SZ, Utf16Bytes(std::u16string(300, u'w')));
  raw.Set(kDefOption, REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(RD_Open(), 1);
  WCHAR buffer[kWorkDirectoryUnits];
  EXPECT_EQ(RD_GetString(buffer), 0);
  EXPECT_EQ(buffer[0], 0);
  DWORD v = 5;
  EXPECT_EQ(RD_Get(kDefOption, &v), 0);
  EXPECT_EQ(v, 5u);
  RD_Close();
  EXPECT_EQ(boxes_.texts(), (std::vector<std::string>{"100 : RegQueryValueEx() FAIL 000000EA More data is available.\n\n",
                                                      "76 : RegQueryValueEx() FAIL 000000EA More data is available.\n\n"}));
}

// Each case either runs with the key closed, which is reported without any registry call, or arms
// a one-shot failure on the named call. Only the start of each report is compared, because the
// text after the hex code varies with the error. 5 shows as 00000005, ERROR_DISK_FULL (112) as
// 00000070, and a missing value as 00000002.
TEST_F(SettingsTest, EveryFailureIsReportedWithItsLine) {
  ASSERT_EQ(RD_CreateDefaults(), 1);
  struct Case {
    const char* what;
    bool open;             // the key is open when the operation runs
    const char* hook;      // the registry call made to fail, or null
    DWORD code;            // the code it fails with
    std::function<int()> run;
    std::string expected;  // start of the report
  };
  // The lambdas capture v and buffer by reference; both outlive the loop that calls them.
  DWORD v = 0;
  WCHAR buffer[kWorkDirectoryUnits];
  const Case cases[] = {
      {"open", false, "RegCreateKeyEx", ERROR_ACCESS_DENIED, [] { return RD_Open(); },
       "20 : RegCreateKeyEx() FAIL 00000005 "},
      {"get, key closed", false, nullptr, 0, [&] { return RD_Get(kDefOption, &v); }, "67 : RD_Get() 0000054F"},
      {"get, query fails", true, "RegQueryValueEx", ERROR_ACCESS_DENIED, [&] { return RD_Get(kDefOption, &v); },
       "76 : RegQueryValueEx() FAIL 00000005 "},
      {"get, value missing", true, nullptr, 0, [&] { return RD_Get(u"dwNoSuchValue", &v); },
       "76 : RegQueryValueEx() FAIL 00000002 "},
      {"set, key closed", false, nullptr, 0, [] { return RD_Set(kDefOption, 1); }, "81 : RD_Set() 0000054F"},
      {"set fails", true, "RegSetValueEx", ERROR_DISK_FULL, [] { return RD_Set(kDefOption, 1); },
       "88 : RegSetValueEx() FAIL 00000070 "},
      {"get string, key closed", false, nullptr, 0, [&] { return RD_GetString(buffer); },
       "93 : RD_GetString() 0000054F"},
      {"get string fails", true, "RegQueryValueEx", ERROR_ACCESS_DENIED, [&] { return RD_GetString(buffer); },
       "100 : RegQueryValueEx() FAIL 00000005 "},
      {"set string, key closed", false, nullptr, 0, [] { return RD_SetString(u"/x"); },
       "105 : RD_SetString() 0000054F"},
      {"set string fails", true, "RegSetValueEx", ERROR_DISK_FULL, [] { return RD_SetString(u"/x"); },
       "112 : RegSetValueEx() FAIL 00000070 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case, so exactly one report must belong to this case.
    boxes_.backend().Clear();
    if (c.open) {
      ASSERT_EQ(RD_Open(), 1);
    }
    // An nth of 1 makes the first call of the named function fail with c.code.
    if (c.hook != nullptr) win::testhooks::ArmFailure(c.hook, 1, c.code);
    EXPECT_EQ(c.run(), 0);
    win::testhooks::DisarmAll();
    // Closed after every case, so the next case's key-closed check really meets a closed key.
    RD_Close();
    const auto texts = boxes_.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, c.expected.size()), c.expected) << texts[0];
  }
  EXPECT_EQ(settingsKey, nullptr);
}

// nth counts RegSetValueEx calls in write order: DefOption, flag, directory, Unlha. So the third
// failure comes from the string writer (112) and the others from the DWORD writer (88). written
// shows that earlier writes persist and nothing after the failure is attempted.
TEST_F(SettingsTest, CreateDefaultsStopsAtTheFirstFailureAndClosesTheKey) {
  struct Case {
    const char* what;
    const char* hook;
    unsigned nth;
    std::string expected;
    std::vector<bool> written;  // which defaults exist afterwards, in order
  };
  const Case cases[] = {
      {"open fails", "RegCreateKeyEx", 1, "20 : RegCreateKeyEx() FAIL 00000005 ", {false, false, false, false}},
      {"first write fails", "RegSetValueEx", 1, "88 : RegSetValueEx() FAIL 00000005 ", {false, false, false, false}},
      {"second write fails", "RegSetValueEx", 2, "88 : RegSetValueEx() FAIL 00000005 ", {true, false, false, false}},
      {"string write fails", "RegSetValueEx", 3, "112 : RegSetValueEx() FAIL 00000005 ", {true, true, false, false}},
      {"last write fails", "RegSetValueEx", 4, "88 : RegSetValueEx() FAIL 00000005 ", {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchConfig config;
    boxes_.backend().Clear();
    win::testhooks::ArmFailure(c.hook, c.nth, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RD_CreateDefaults(), 0);
    win::testhooks::DisarmAll();
    // The key is closed even when creating the defaults fails part-way.
    EXPECT_EQ(settingsKey, nullptr);
    const auto texts = boxes_.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, c.expected.size()), c.expected) << texts[0];
    RawKey raw;
    const LPCWSTR names[] = {kDefOption, kWorkDirectoryFlag, kWorkDirectory, kUnlhaOption};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(raw.Get(names[i]).has_value(), c.written[i]) << i;
  }
}

// Two forked children each write one value 40 times, opening and closing the key every round. Each
// value must end at its own child's last write, so neither process's write reverted the other's
// value.
TEST_F(SettingsTest, TwoProcessesSettingDifferentValuesBothKeepTheirs) {
  ASSERT_EQ(RD_CreateDefaults(), 1);
  constexpr int kRounds = 40;
  const LPCWSTR names[] = {kDefOption, kUnlhaOption};
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 1; i <= kRounds; ++i) {
        if (!RD_Open()) ++failures;
        // Child 0 writes 1..40 to DefOption and child 1 writes 1001..1040 to the Unlha option; the
        // final values are therefore 40 and 1040.
        if (!RD_Set(names[w], static_cast<DWORD>(w * 1000 + i))) ++failures;
        RD_Close();
      }
      ::_exit(failures == 0 && boxes_.texts().empty() ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must exit normally with status 0, meaning no failed call and no box shown in the
  // child.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(RD_Open(), 1);
  // flag is preset to 9, so reading 0 proves the untouched flag was read and still holds its
  // default.
  DWORD def = 0, unlha = 0, flag = 9;
  ASSERT_EQ(RD_Get(kDefOption, &def), 1);
  ASSERT_EQ(RD_Get(kUnlhaOption, &unlha), 1);
  ASSERT_EQ(RD_Get(kWorkDirectoryFlag, &flag), 1);
  RD_Close();
  EXPECT_EQ(def, static_cast<DWORD>(kRounds));
  EXPECT_EQ(unlha, static_cast<DWORD>(1000 + kRounds));
  EXPECT_EQ(flag, 0u);
}

}  // namespace
}  // namespace vanu
