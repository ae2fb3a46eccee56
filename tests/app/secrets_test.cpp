// Secrets in memory: after a password job (the key entry points with their
// dialogs answered, encryption with verification, decryption) the process's
// own memory holds neither the password, in any of its forms, nor the file
// key, nor the plaintext, whichever way the password came in (a scripted
// dialog, the terminal, a real Qt window) and whichever engine ran (single
// pass, pipelined, pipelined with the parallel decryptor).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "app/password_entry.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/resource.h"
#include "platform/system/memory.h"
#include "support/memory_scan.h"
#include "support/qt_driver.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::Pattern;
using test::ScanOwnMemory;
using test::Vault;

constexpr size_t kPasswordUnits = 32;  // the longest accepted
// A shorter first attempt: the box's storage is outgrown when the password
// replaces it, so an old text that is not wiped stays behind in freed memory.
constexpr size_t kAttemptUnits = 16;

enum class Entry { kScripted, kTerminal, kQt };

struct Case {
  const char* name;
  Entry entry;
  size_t fileSize;
  bool parallel;  // the parallel decryptor bound for the decryption
};

// Random units; one Latin-1 letter and one above U+00FF, so that the 8-bit
// form the key is derived from, UTF-8 and UTF-16 all differ.
void MakePassword(std::mt19937_64& random, char16_t* out, size_t units) {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(kAlphabet[random() % (sizeof kAlphabet - 1)]);
  out[units / 6] = u'\u00E9';
  out[units * 3 / 4] = u'\u20AC';
  out[units] = 0;
}

// The UTF-8 form of `units` ASCII, Latin-1 and BMP units.
size_t ToUtf8(const char16_t* units, size_t n, unsigned char* out) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = units[i];
    if (c < 0x80) {
      out[k++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      out[k++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      out[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      out[k++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      out[k++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      out[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return k;
}

// The test's own copies of a secret go a byte at a time through general
// registers: a vector register holding secret bytes could be saved on the
// stack by the next call that the dynamic linker resolves, and found there.
void CopySecret(unsigned char* to, const unsigned char* from, size_t n) {
  const volatile unsigned char* in = from;
  volatile unsigned char* out = to;
  for (size_t i = 0; i < n; ++i) out[i] = in[i];
}

bool SameSecret(const unsigned char* a, const unsigned char* b, size_t n) {
  const volatile unsigned char* x = a;
  const volatile unsigned char* y = b;
  unsigned char differ = 0;
  for (size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(x[i] ^ y[i]);
  return differ == 0;
}

void WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    ASSERT_GT(n, 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteFile(const test::fs::path& path, const unsigned char* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  WriteAll(fd, data, size);
  ::close(fd);
}

// Reads a whole file into `out` (room for `capacity` bytes); its size.
size_t ReadFile(const test::fs::path& path, unsigned char* out, size_t capacity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  size_t total = 0;
  for (ssize_t n; total < capacity && (n = ::read(fd, out + total, capacity - total)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// Standard input from a pipe that holds `size` bytes, for the object's life.
class StdinPipe {
 public:
  StdinPipe(const unsigned char* data, size_t size) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    WriteAll(p[1], data, size);
    ::close(p[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
  }
  ~StdinPipe() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Runs `script` on the modal Qt dialog that the next call opens.
void ScriptQt(std::function<void(DialogDriver&)> script) {
  QTimer::singleShot(0, [script] {
    test::QtDriver driver(QApplication::activeModalWidget());
    script(driver);
    driver.CloseBox();  // a dialog that refused its answers is cancelled
  });
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Secrets : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    test::EnsureJobResources();
    previous_ = &GetUiBackend();
    if (GetParam().entry != Entry::kQt) SetUiBackend(&headless_);
    SetUILanguageOverride(LANG_ENGLISH_US);
    ParallelDecryptor = ParallelDecryptorEntries{};
    g_job.aesPlus = 0;
    g_job.cancelRequested = 0;
    g_job.integrityOk = 1;
    WipeFileKey();

    std::mt19937_64 random(std::random_device{}());
    password_ = vault_.TakeArray<char16_t>(kPasswordUnits + 1);
    attempt_ = vault_.TakeArray<char16_t>(kAttemptUnits + 1);
    MakePassword(random, password_, kPasswordUnits);
    MakePassword(random, attempt_, kAttemptUnits);
    low_ = vault_.Take(kPasswordUnits);
    for (size_t i = 0; i < kPasswordUnits; ++i) low_[i] = static_cast<unsigned char>(password_[i] & 0xFF);
    utf8_ = vault_.Take(3 * kPasswordUnits);
    utf8_size_ = ToUtf8(password_, kPasswordUnits, utf8_);
    attempt_utf8_ = vault_.Take(3 * kAttemptUnits);
    attempt_utf8_size_ = ToUtf8(attempt_, kAttemptUnits, attempt_utf8_);
    key_ = vault_.Take(32);

    const size_t size = GetParam().fileSize;
    plain_ = vault_.Take(size);
    for (size_t i = 0; i < size; i += 8) {
      const std::uint64_t r = random();
      for (size_t k = 0; k < 8 && i + k < size; ++k) plain_[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    back_ = vault_.Take(size + 1);
    // Made before the job, so that making them cannot reuse freed memory
    // the scan should see.
    ListSecrets();
  }

  void TearDown() override {
    SetUiBackend(previous_);
    SetUILanguageOverride(0);
    ParallelDecryptor = ParallelDecryptorEntries{};
    headless_.Clear();
    headless_.SetTerminal(false);
    WipeFileKey();
  }

  std::u16string_view Password() const { return {password_, kPasswordUnits}; }
  std::u16string_view Attempt() const { return {attempt_, kAttemptUnits}; }

  // What must not be left: the password as the key derivation sees it (the
  // low byte of each unit), as UTF-8 (what the terminal gives) and UTF-16,
  // the abandoned first attempt, the key, and pieces of the plaintext. A
  // text is looked for whole and by its second half, which also finds a
  // copy in freed memory whose start the allocator has overwritten with its
  // own pointers. (Shorter prefixes are not looked for: a Qt box leaves them
  // in the storage it outgrows while the user types.)
  void ListSecrets() {
    auto text = [&](const std::string& name, const unsigned char* bytes, size_t size) {
      forbidden_.push_back({name, bytes, size});
      forbidden_.push_back({name + ", second half", bytes + size / 2, size - size / 2});
    };
    text("the password's 8-bit form", low_, kPasswordUnits);
    text("the password in UTF-8", utf8_, utf8_size_);
    text("the password in UTF-16LE", reinterpret_cast<const unsigned char*>(password_), 2 * kPasswordUnits);
    text("the replaced attempt in UTF-8", attempt_utf8_, attempt_utf8_size_);
    text("the replaced attempt in UTF-16LE", reinterpret_cast<const unsigned char*>(attempt_), 2 * kAttemptUnits);
    forbidden_.push_back({"the file key", key_, 32});
    const size_t size = GetParam().fileSize;
    for (size_t at : {size_t{0}, size / 2, size - 32}) forbidden_.push_back({"the plaintext", plain_ + at, 32});
    key_only_.push_back({"the file key", key_, 32});
  }

  // Answers the encrypt dialog: a first attempt replaced by the password,
  // the retype typed with the characters shown.
  void AnswerEncryptDialog() {
    auto script = [this](DialogDriver& d) {
      d.Type(IDC_PASSWORD, Attempt());
      d.Type(IDC_PASSWORD, Password());
      d.Click(IDC_VISIBLE);
      d.Type(IDC_RETYPE, Password());
      d.Click(IDC_INVISIBLE);
      d.Click(IDOK);
    };
    switch (GetParam().entry) {
      case Entry::kScripted:
        headless_.ScriptDialog(IDD_PASSWD2, script);
        break;
      case Entry::kQt:
        ScriptQt(script);
        break;
      case Entry::kTerminal:
        break;  // the lines are in standard input
    }
  }

  void AnswerDecryptDialog() {
    auto script = [this](DialogDriver& d) {
      d.Type(IDC_PASSWORD, Password());
      d.PressEnter();
    };
    if (GetParam().entry == Entry::kScripted) headless_.ScriptDialog(IDD_PASSWD, script);
    if (GetParam().entry == Entry::kQt) ScriptQt(script);
  }

  // The terminal's lines: a retype that does not match (refused), the
  // password twice for encryption, once for decryption.
  size_t TerminalInput(unsigned char* out) {
    size_t n = 0;
    auto line = [&](const unsigned char* text, size_t size) {
      CopySecret(out + n, text, size);
      n += size;
      out[n++] = '\n';
    };
    line(attempt_utf8_, attempt_utf8_size_);
    line(utf8_, utf8_size_);
    line(utf8_, utf8_size_);
    line(utf8_, utf8_size_);
    line(utf8_, utf8_size_);
    return n;
  }

  Vault vault_{16 << 20};
  test::ScratchDir dir_;
  test::BoxRecorder boxes_;
  HeadlessUi headless_;
  UiBackend* previous_ = nullptr;
  char16_t* password_ = nullptr;
  char16_t* attempt_ = nullptr;
  unsigned char* low_ = nullptr;
  unsigned char* utf8_ = nullptr;
  size_t utf8_size_ = 0;
  unsigned char* attempt_utf8_ = nullptr;
  size_t attempt_utf8_size_ = 0;
  unsigned char* key_ = nullptr;
  unsigned char* plain_ = nullptr;
  unsigned char* back_ = nullptr;
  std::vector<Pattern> forbidden_;
  std::vector<Pattern> key_only_;
};

TEST_P(Secrets, NothingIsLeftAfterAPasswordJob) {
  const Case& c = GetParam();
  if (c.parallel) {
    const bool loaded = LoadParallelDecryptor() == 1 && ParallelDecryptor.init() == 0;
    if (!loaded) GTEST_SKIP() << "the parallel decryptor refuses this machine";
  }
  const auto plain = dir_ / "plain";
  const auto cipher = dir_ / "plain.vanu";
  const auto back = dir_ / "back";
  WriteFile(plain, plain_, c.fileSize);

  std::unique_ptr<StdinPipe> stdin_pipe;
  if (c.entry == Entry::kTerminal) {
    unsigned char* input = vault_.Take(16 * kPasswordUnits);
    stdin_pipe = std::make_unique<StdinPipe>(input, TerminalInput(input));
    headless_.SetTerminal(true);
  }

  // Encryption with verification, as the encrypt operation runs it.
  test::SetPath(g_job.inputPath, plain);
  test::SetPath(g_job.outputPath, cipher);
  ASSERT_EQ(StartHeader(g_job.header, g_job.baseProvider), 1);
  AnswerEncryptDialog();
  ASSERT_EQ(PasswordKeyForEncrypt(), 1);
  CopySecret(key_, g_job.fileKey(), 32);
  ASSERT_EQ(PipelineEncrypt(), 1u);
  ASSERT_EQ(PipelineVerify(g_job.outputPath), 1u);
  WipeFileKey();

  // Decryption, as the decrypt operation runs it: the header first.
  const int fd = ::open(cipher.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::read(fd, g_job.header, kHeaderSize), static_cast<ssize_t>(kHeaderSize));
  ::close(fd);
  test::SetPath(g_job.inputPath, cipher);
  test::SetPath(g_job.outputPath, back);
  AnswerDecryptDialog();
  ASSERT_EQ(PasswordKeyForDecrypt(), 1);
  EXPECT_TRUE(SameSecret(g_job.fileKey(), key_, 32));
  ASSERT_EQ(PipelineDecrypt(), 1u);
  ParallelDecryptor = ParallelDecryptorEntries{};

  // The scan sees the key while the job holds it ...
  const test::ScanResult holding = ScanOwnMemory(key_only_, vault_);
  EXPECT_TRUE(holding.Found(reinterpret_cast<std::uintptr_t>(g_job.fileKey())))
      << "the scan does not find the key in fileKey";

  // ... and nothing once the job has wiped it.
  WipeFileKey();
  const test::ScanResult after = ScanOwnMemory(forbidden_, vault_);
  EXPECT_TRUE(after.Clean()) << Describe(after, forbidden_);
  std::printf("[   NOTE   ] scanned %zu MiB; left out: %zu mappings over 1 GiB\n", after.bytesRead >> 20,
              after.skipped);

  ASSERT_EQ(ReadFile(back, back_, c.fileSize + 1), c.fileSize);
  EXPECT_EQ(std::memcmp(back_, plain_, c.fileSize), 0);
  if (c.entry == Entry::kTerminal) {
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Password Unmatch!"});
  } else {
    EXPECT_TRUE(boxes_.texts().empty());
  }
}

constexpr size_t kSmall = 100000;                // one pass in memory
constexpr size_t kLarge = (5 << 20) + 1000;      // pipelined, with a tail

INSTANTIATE_TEST_SUITE_P(
    Jobs, Secrets,
    testing::Values(Case{"ScriptedSmall", Entry::kScripted, kSmall, false},
                    Case{"ScriptedLarge", Entry::kScripted, kLarge, false},
                    Case{"ScriptedLargeParallel", Entry::kScripted, kLarge, true},
                    Case{"TerminalSmall", Entry::kTerminal, kSmall, false},
                    Case{"TerminalLarge", Entry::kTerminal, kLarge, false},
                    Case{"QtSmall", Entry::kQt, kSmall, false},
                    Case{"QtLargeParallel", Entry::kQt, kLarge, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The scan finds a copy made outside the vault, and not once it is wiped.
TEST(MemoryScan, FindsACopyOutsideTheVaultUntilItIsWiped) {
  Vault vault(4096);
  unsigned char* secret = vault.Take(24);
  std::mt19937_64 random(std::random_device{}());
  for (size_t i = 0; i < 24; ++i) secret[i] = static_cast<unsigned char>(random());
  const std::vector<Pattern> patterns = {{"secret", secret, 24}};
  EXPECT_TRUE(ScanOwnMemory(patterns, vault).Clean());

  auto copy = std::make_unique<unsigned char[]>(64);
  CopySecret(copy.get() + 7, secret, 24);
  const test::ScanResult found = ScanOwnMemory(patterns, vault);
  EXPECT_EQ(found.hitCount, 1u);
  EXPECT_TRUE(found.Found(reinterpret_cast<std::uintptr_t>(copy.get() + 7))) << Describe(found, patterns);
  SecureZeroMemory(copy.get(), 64);
  EXPECT_TRUE(ScanOwnMemory(patterns, vault).Clean());
}

}  // namespace
}  // namespace vanu
