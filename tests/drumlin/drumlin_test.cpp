// The parallel CBC decryptor: the shared library as the program loads it,
// and the same code linked in where failures and processor counts have to
// be forced from inside.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "drumlin/drumlin_internal.h"
#include "drumlin/fennick.h"
#include "platform/base/error.h"
#include "platform/crypto/crypt.h"
#include "platform/system/module.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "support/test_support.h"

namespace vanu::test {
namespace {

using namespace win;

constexpr size_t kBlock = 2 * 1024 * 1024;

fs::path ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Two consecutive 2 MiB blocks of one CBC stream from a random IV, encrypted
// by the openssl command line.
struct Stream {
  std::vector<unsigned char> key = RandomBytes(32, 11);
  std::vector<unsigned char> iv = RandomBytes(16, 12);
  std::vector<unsigned char> plain = RandomBytes(2 * kBlock, 13);
  std::vector<unsigned char> cipher;

  explicit Stream(const ScratchDir& dir) {
    WriteBytes(dir / "p", plain);
    const std::string command = std::string(VANU_OPENSSL) + " enc -aes-256-cbc -nopad -K " +
                                Hex(key.data(), key.size()) + " -iv " + Hex(iv.data(), iv.size()) + " -in " +
                                ShellQuote((dir / "p").string()) + " -out " + ShellQuote((dir / "c").string());
    if (RunCommand(command) != 0) throw std::runtime_error("openssl enc failed");
    cipher = ReadBytes(dir / "c");
  }
};

// Decrypts both blocks through `decrypt` and checks them against the
// plaintext, that the IV stays as it was, and that the second block chains
// from the first block's last ciphertext bytes.
void ExpectDecrypts(Fennick_DecryptFn decrypt, const Stream& s) {
  std::vector<unsigned char> first(s.cipher.begin(), s.cipher.begin() + kBlock);
  std::vector<unsigned char> second(s.cipher.begin() + kBlock, s.cipher.end());
  std::vector<unsigned char> iv = s.iv;
  ASSERT_EQ(decrypt(first.data(), iv.data()), 0u);
  EXPECT_TRUE(iv == s.iv);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), s.plain.begin()));
  const std::vector<unsigned char> chain(s.cipher.begin() + kBlock - 16, s.cipher.begin() + kBlock);
  ASSERT_EQ(decrypt(second.data(), chain.data()), 0u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), s.plain.begin() + kBlock));
}

TEST(DrumlinLibrary, ExportsOnlyItsFourFunctions) {
  std::string out;
  ASSERT_EQ(RunCommand("nm -D --defined-only " + ShellQuote((ProgramFolder() / "libDrumlin.so").string()), &out), 0);
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string address, type, name;
  while (lines >> address >> type >> name) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Fennick_Decrypt", "Fennick_Free", "Fennick_Init", "Fennick_SetKey"}));
}

TEST(DrumlinLibrary, LoadedLibraryFromKeyToFree) {
  ScratchDir dir;
  const Stream stream(dir);
  BoxRecorder boxes;
  HMODULE library = LoadLibraryW(U16((ProgramFolder() / "libDrumlin.so").string()).c_str());
  ASSERT_NE(library, nullptr);
  const auto init = reinterpret_cast<Fennick_InitFn>(GetProcAddress(library, "Fennick_Init"));
  const auto set_key = reinterpret_cast<Fennick_SetKeyFn>(GetProcAddress(library, "Fennick_SetKey"));
  const auto decrypt = reinterpret_cast<Fennick_DecryptFn>(GetProcAddress(library, "Fennick_Decrypt"));
  const auto free_key = reinterpret_cast<Fennick_FreeFn>(GetProcAddress(library, "Fennick_Free"));
  ASSERT_TRUE(init && set_key && decrypt && free_key);

  // No provider before Fennick_Init, and no threads to decrypt with.
  EXPECT_EQ(set_key(stream.key.data()), 0x148000Eu);
  std::vector<unsigned char> early(stream.cipher.begin(), stream.cipher.begin() + kBlock);
  EXPECT_EQ(decrypt(early.data(), stream.iv.data()), 0x2140001u);

  // Confined to one processor, the library refuses, with its box shown
  // through this program's message boxes.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const uint32_t refused = init();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(refused, 0x1000001u);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(U8(boxes.boxes()[0].text), "Only 1 CPU.");
  EXPECT_EQ(U8(boxes.boxes()[0].caption), "VanuVanu Multithread");
  EXPECT_EQ(boxes.boxes()[0].type, MB_OK);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one processor: the library stays refused";

  ASSERT_EQ(init(), 0u);
  ASSERT_EQ(set_key(stream.key.data()), 0u);
  ExpectDecrypts(decrypt, stream);
  EXPECT_NE(free_key(), 0);
  EXPECT_EQ(free_key(), 0);  // no key left to destroy
  EXPECT_EQ(boxes.boxes().size(), 1u);
}

// The code of the library linked into this program.
class DrumlinInside : public ::testing::Test {
 protected:
  void SetUp() override { testhooks::DisarmAll(); }
  void TearDown() override {
    testhooks::DisarmAll();
    Fennick_Free();
  }
  // Initialises for `processors` processors.
  uint32_t InitFor(DWORD processors) {
    testhooks::ForceValue("ProcessorCount", processors);
    const uint32_t r = Fennick_Init();
    testhooks::ForceValue("ProcessorCount", 0);
    return r;
  }
};

TEST_F(DrumlinInside, ThreadCountForEachProcessorCount) {
  BoxRecorder boxes;
  struct Row {
    DWORD processors, threads;
  };
  for (const Row row : {Row{2, 2}, Row{3, 2}, Row{4, 4}, Row{5, 4}, Row{6, 4}, Row{7, 4}, Row{8, 8}, Row{12, 8},
                        Row{16, 8}, Row{64, 8}}) {
    EXPECT_EQ(InitFor(row.processors), 0u) << row.processors;
    EXPECT_EQ(drumlin::ThreadCount(), row.threads) << row.processors;
  }
  EXPECT_TRUE(boxes.boxes().empty());

  struct Language {
    const char* locale;
    const char* text;
  };
  for (const Language l : {Language{"C", "Only 1 CPU."}, Language{"ja_JP.UTF-8", "CPU 1個しか認識されていません"}}) {
    const char* saved = std::getenv("LC_ALL");
    const std::string saved_value = saved ? saved : "";
    setenv("LC_ALL", l.locale, 1);
    boxes.backend().Clear();
    EXPECT_EQ(InitFor(1), 0x1000001u);
    if (saved) {
      setenv("LC_ALL", saved_value.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(U8(boxes.boxes()[0].text), l.text);
    EXPECT_EQ(U8(boxes.boxes()[0].caption), "VanuVanu Multithread");
    EXPECT_EQ(boxes.boxes()[0].owner, nullptr);
  }
}

TEST_F(DrumlinInside, EveryThreadCountDecryptsLikeOneStream) {
  ScratchDir dir;
  const Stream stream(dir);
  for (const DWORD threads : {2u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ASSERT_EQ(InitFor(threads), 0u);
    ASSERT_EQ(drumlin::ThreadCount(), threads);
    ASSERT_EQ(Fennick_SetKey(stream.key.data()), 0u);
    ExpectDecrypts(Fennick_Decrypt, stream);
    EXPECT_NE(Fennick_Free(), 0);
  }
}

TEST_F(DrumlinInside, ResultCodesPackKindDetailAndLocation) {
  ScratchDir dir;
  const Stream stream(dir);
  ASSERT_EQ(InitFor(4), 0u);
  ASSERT_EQ(Fennick_SetKey(stream.key.data()), 0u);
  std::vector<unsigned char> block(stream.cipher.begin(), stream.cipher.begin() + kBlock);
  struct Case {
    const char* call;
    unsigned nth;
    uint32_t result;
    uint32_t kind, detail, location;
  };
  for (const Case c : {Case{"CryptDuplicateKey", 3, 0x2140001, 1, 0, 133}, Case{"CryptDecrypt", 2, 0x2140001, 1, 0, 133},
                       Case{"CreateThread", 2, 0x204000E, 14, 0, 129},
                       Case{"WaitForMultipleObjects", 1, 0x213FFFD, 13, 16383, 132}}) {
    SCOPED_TRACE(c.call);
    testhooks::ArmFailure(c.call, c.nth, ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t r = Fennick_Decrypt(block.data(), stream.iv.data());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(r % 16, c.kind);
    EXPECT_EQ(r / 16 % 16384, c.detail);
    EXPECT_EQ(r / 262144, c.location);
    testhooks::DisarmAll();
  }
  // The library is still usable afterwards.
  ExpectDecrypts(Fennick_Decrypt, stream);

  // Without a provider: no key can be imported; acquiring one can fail.
  drumlin::ProcessDetach();
  EXPECT_EQ(Fennick_SetKey(stream.key.data()), 0x148000Eu);
  testhooks::ArmFailure("CryptAcquireContext", 1, NTE_FAIL, true);
  EXPECT_EQ(InitFor(4), 0x128000Eu);
  testhooks::DisarmAll();
  EXPECT_EQ(InitFor(4), 0u);
}

// A refused first request for the provider is followed by one that asks for
// a new key set; with that provider the library imports keys and decrypts.
TEST_F(DrumlinInside, ARefusedProviderIsAskedForANewKeySet) {
  ScratchDir dir;
  const Stream stream(dir);
  drumlin::ProcessDetach();
  testhooks::RecordFlags("CryptAcquireContext");
  testhooks::ArmFailure("CryptAcquireContext", 1, NTE_BAD_KEYSET);
  EXPECT_EQ(InitFor(4), 0u);
  EXPECT_EQ(testhooks::RecordedFlags("CryptAcquireContext"), (std::vector<DWORD>{0, CRYPT_NEWKEYSET}));
  testhooks::DisarmAll();
  ASSERT_EQ(Fennick_SetKey(stream.key.data()), 0u);
  ExpectDecrypts(Fennick_Decrypt, stream);
}

}  // namespace
}  // namespace vanu::test
