// Failures, wrong keys and cancellation: each is reported once with its text,
// code and line (or not at all where silence is the rule), nothing keeps
// running, and an existing file at the output path survives untouched with
// no temporary file left beside it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "core/file_header.h"
#include "drumlin/fennick.h"
#include "pipeline/hash_thread.h"
#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"
#include "platform/base/error.h"
#include "platform/base/testhooks.h"

namespace vanu::test {
namespace {

using win::testhooks::ArmFailure;

constexpr size_t kMiB = 1024 * 1024;
const std::vector<unsigned char> kExisting = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};

class PipelineFailure : public PipelineTest {
 protected:
  // An encrypted file "cipher.vanu" of `size` plaintext bytes, its header in
  // the job record, and the job set up to decrypt it into "decrypted", where
  // a file already exists.
  void PrepareDecryption(size_t size) {
    plain_ = RandomBytes(size, 99);
    EncryptFile(plain_, false);
    LoadHeader(Path("cipher.vanu"));
    SetPath(g_job.inputPath, Path("cipher.vanu"));
    SetPath(g_job.outputPath, Path("decrypted"));
    WriteBytes(Path("decrypted"), kExisting);
    listing_ = Listing();
  }
  // The job set up to encrypt "plain" into "cipher.vanu", where a file
  // already exists.
  void PrepareEncryption(size_t size) {
    plain_ = RandomBytes(size, 98);
    WriteBytes(Path("plain"), plain_);
    WriteBytes(Path("cipher.vanu"), kExisting);
    SetPath(g_job.inputPath, Path("plain"));
    SetPath(g_job.outputPath, Path("cipher.vanu"));
    listing_ = Listing();
  }
  void ExpectOutputUntouched(const char* name) {
    EXPECT_TRUE(ReadBytes(Path(name)) == kExisting);
    EXPECT_EQ(Listing(), listing_);
  }

  std::vector<unsigned char> plain_;
  std::vector<std::string> listing_;
};

TEST_F(PipelineFailure, WrongKeyOrDamagedBodyFailsSilentlyWithIntegrityDown) {
  PrepareDecryption(4 * kMiB + 17);
  const std::vector<unsigned char> good = ReadBytes(Path("cipher.vanu"));
  std::vector<unsigned char> damaged = good;
  damaged[kHeaderSize + (damaged.size() - kHeaderSize) / 2] ^= 0x01;
  const std::vector<unsigned char> right_key(g_job.fileKey(), g_job.fileKey() + 32);

  struct Case {
    const char* what;
    bool wrong_key;
  };
  for (const Case c : {Case{"wrong key", true}, Case{"one byte flipped in the middle", false}}) {
    for (const bool bound : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (bound ? ", with the parallel decryptor" : ""));
      WriteBytes(Path("cipher.vanu"), c.wrong_key ? good : damaged);
      UseKey(c.wrong_key ? RandomBytes(32, 1234) : right_key);
      ParallelDecryptor = ParallelDecryptorEntries{};
      if (bound && !BindLibrary()) continue;
      EXPECT_EQ(PipelineDecrypt(), 0u);
      EXPECT_EQ(g_job.integrityOk, 0);
      ExpectOutputUntouched("decrypted");
      EXPECT_EQ(PipelineVerify(g_job.inputPath), 0u);
      EXPECT_EQ(g_job.integrityOk, 0);
      EXPECT_TRUE(ReadBytes(Path("cipher.vanu")) == (c.wrong_key ? good : damaged));
      EXPECT_TRUE(boxes_.texts().empty());
    }
  }
}

TEST_F(PipelineFailure, CancelStopsEveryThreadAndLeavesTheOutputAlone) {
  PrepareDecryption(12 * kMiB + 5);
  BindLibrary();
  // One complete run first, so that the layer's I/O thread exists already.
  ASSERT_EQ(PipelineVerify(g_job.inputPath), 1u);
  const int fds = OpenDescriptors();
  const int threads = RunningThreads();

  struct Engine {
    const char* name;
    DWORD (*run)();
    const char* output;
  };
  const Engine engines[] = {
      {"encrypt", [] { return PipelineEncrypt(); }, "cipher-again.vanu"},
      {"decrypt", [] { return PipelineDecrypt(); }, "decrypted"},
      {"verify", [] { return PipelineVerify(g_job.inputPath); }, nullptr},
  };
  for (const Engine& e : engines) {
    SCOPED_TRACE(e.name);
    if (std::string(e.name) == "encrypt") {
      WriteBytes(Path("cipher-again.vanu"), kExisting);
      SetPath(g_job.inputPath, Path("plain"));
      SetPath(g_job.outputPath, Path("cipher-again.vanu"));
      listing_ = Listing();
    } else {
      SetPath(g_job.inputPath, Path("cipher.vanu"));
      SetPath(g_job.outputPath, Path("decrypted"));
    }
    g_job.cancelRequested = 0;
    g_job.integrityOk = 1;
    main_bar_.cancelAt = 40;
    EXPECT_EQ(e.run(), 0u);
    main_bar_.cancelAt = -1;
    EXPECT_LT(main_bar_.position, 100);
    EXPECT_EQ(g_job.integrityOk, 1);
    EXPECT_TRUE(boxes_.texts().empty());
    EXPECT_EQ(ThreadsSettledAt(threads), threads);
    EXPECT_EQ(OpenDescriptors(), fds);
    if (e.output != nullptr) ExpectOutputUntouched(e.output);
  }
  // Nothing of the cancelled runs is left to disturb the next one.
  g_job.cancelRequested = 0;
  SetPath(g_job.inputPath, Path("cipher.vanu"));
  SetPath(g_job.outputPath, Path("decrypted"));
  EXPECT_EQ(PipelineDecrypt(), 1u);
  EXPECT_TRUE(ReadBytes(Path("decrypted")) == plain_);
}

TEST_F(PipelineFailure, AsyncReadErrorIsLatchedAndReportedOnce) {
  PrepareDecryption(6 * kMiB);
  struct Engine {
    const char* name;
    DWORD (*run)();
    int crc_line, other_line;
  };
  const Engine engines[] = {
      {"encrypt", [] { return PipelineEncrypt(); }, 507, 508},
      {"decrypt", [] { return PipelineDecrypt(); }, 1041, 1042},
      {"verify", [] { return PipelineVerify(g_job.inputPath); }, 1373, 1374},
  };
  for (const Engine& e : engines) {
    for (const DWORD code : {win::ERROR_CRC, win::ERROR_ACCESS_DENIED}) {
      SCOPED_TRACE(std::string(e.name) + " with error " + std::to_string(code));
      const bool encrypt = std::string(e.name) == "encrypt";
      SetPath(g_job.inputPath, Path(encrypt ? "plain" : "cipher.vanu"));
      SetPath(g_job.outputPath, Path(encrypt ? "cipher-again.vanu" : "decrypted"));
      if (encrypt) WriteBytes(Path("cipher-again.vanu"), kExisting);
      listing_ = Listing();
      boxes_.backend().Clear();
      // The read of block 1 fails; its completion runs in the next cycle's
      // alertable wait, and the latch check right after it reports.
      ArmFailure("ReadFileEx:completion", 2, code);
      EXPECT_EQ(e.run(), 0u);
      const std::string expected = code == win::ERROR_CRC ? ReadErrorText(u"ASYNC ERROR", e.crc_line)
                                                          : ErrorText(u"Async Error\n", code, e.other_line);
      EXPECT_EQ(boxes_.texts(), std::vector<std::string>{expected});
      if (!std::string(e.name).starts_with("verify")) ExpectOutputUntouched(encrypt ? "cipher-again.vanu" : "decrypted");
      win::testhooks::DisarmAll();
    }
  }
}

TEST_F(PipelineFailure, SectorSizeAboveTheLimitFailsBeforeAnyFileIsOpened) {
  PrepareDecryption(2 * kMiB + 16);
  WriteBytes(Path("cipher-again.vanu"), kExisting);
  listing_ = Listing();
  const int fds = OpenDescriptors();
  win::testhooks::ForceValue("SectorSize", 8192);

  SetPath(g_job.inputPath, Path("plain"));
  SetPath(g_job.outputPath, Path("cipher-again.vanu"));
  EXPECT_EQ(PipelineEncrypt(), 0u);
  SetPath(g_job.inputPath, Path("cipher.vanu"));
  SetPath(g_job.outputPath, Path("decrypted"));
  EXPECT_EQ(PipelineDecrypt(), 0u);
  EXPECT_EQ(PipelineVerify(g_job.inputPath), 0u);
  EXPECT_EQ(boxes_.texts(), (std::vector<std::string>{
                                ErrorText(u"Can't get Read volume sector size.", 1359, 448),
                                ErrorText(u"Can't get Read volume sector size.", 1359, 987),
                                ErrorText(u"Can't get Read volume sector size.", 1359, 1330),
                            }));
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(g_job.integrityOk, 1);
  ExpectOutputUntouched("cipher-again.vanu");
  ExpectOutputUntouched("decrypted");
}

// A hash handle found in the job record on entry is not the engine's own: an
// engine that fails before it has made its hash must neither destroy the
// handle nor leave it in the record. Each engine fails at its first open of a
// file, the single-pass engine for a small file, the pipelined one (after the
// single-pass engine has handed the file over) for a large one.
TEST_F(PipelineFailure, AStaleDigestHandleIsNeitherDestroyedNorKept) {
  struct Case {
    const char* engine;
    size_t size;
    unsigned nth;  // the failing CreateFile, counting the single-pass engine's
    int line;
  };
  const Case cases[] = {
      {"encrypt", 5000, 1, 183},    {"encrypt", 4 * kMiB + 17, 2, 463},
      {"decrypt", 5000, 1, 639},    {"decrypt", 4 * kMiB + 17, 2, 1003},
      {"verify", 5000, 1, 1175},    {"verify", 4 * kMiB + 17, 2, 1349},
  };
  const BYTE stale[] = {'s', 't', 'a', 'l', 'e', ' '};
  const BYTE handle[] = {'h', 'a', 'n', 'd', 'l', 'e'};
  for (const Case& c : cases) {
    const std::string engine = c.engine;
    SCOPED_TRACE(engine + " of " + std::to_string(c.size) + " bytes");
    if (engine == "encrypt") {
      PrepareEncryption(c.size);
    } else {
      PrepareDecryption(c.size);
    }
    boxes_.backend().Clear();
    win::HCRYPTHASH planted = 0;
    ASSERT_TRUE(win::CryptCreateHash(g_job.baseProvider, win::CALG_MD5, 0, 0, &planted));
    ASSERT_TRUE(win::CryptHashData(planted, stale, sizeof stale, 0));
    g_job.digestHash = planted;
    ArmFailure("CreateFile", c.nth, win::ERROR_ACCESS_DENIED);
    const DWORD result = engine == "encrypt"   ? PipelineEncrypt()
                         : engine == "decrypt" ? PipelineDecrypt()
                                               : PipelineVerify(g_job.inputPath);
    win::testhooks::DisarmAll();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(boxes_.texts(),
              std::vector<std::string>{ErrorText(u"CreateFile() FAIL", win::ERROR_ACCESS_DENIED, c.line)});
    EXPECT_EQ(g_job.digestHash, 0u);
    // The planted hash goes on from where it was: MD5 of "stale handle".
    BYTE digest[16] = {};
    DWORD length = sizeof digest;
    const bool alive = win::CryptHashData(planted, handle, sizeof handle, 0) &&
                       win::CryptGetHashParam(planted, win::HP_HASHVAL, digest, &length, 0);
    EXPECT_TRUE(alive) << "the engine destroyed a hash it did not make";
    if (!alive) continue;  // destroying it again would corrupt the provider's pool
    EXPECT_EQ(Hex(digest, sizeof digest), "efdeea1309d414748a55a9b4b36192c7");
    win::CryptDestroyHash(planted);
  }
}

// Failing calls of the drivers, one at a time: the report names the call at
// its line, the existing output survives, and every descriptor and
// cryptographic object the run took is given back.
struct DriverFailure {
  const char* engine;  // "encrypt", "decrypt" or "verify"
  const char* call;
  unsigned nth;        // counting the single-pass engine's calls too
  const char16_t* text;
  int line;
  bool bound = false;  // with the parallel decryptor
};

void PrintTo(const DriverFailure& f, std::ostream* os) {
  *os << f.engine << ": " << f.call << " #" << f.nth << " -> line " << f.line;
}

class DriverFailures : public PipelineFailure, public ::testing::WithParamInterface<DriverFailure> {};

TEST_P(DriverFailures, ReportedOnceAtTheirLine) {
  const DriverFailure& f = GetParam();
  const std::string engine = f.engine;
  if (engine == "encrypt") {
    PrepareEncryption(4 * kMiB + 17);
  } else {
    PrepareDecryption(4 * kMiB + 17);
  }
  if (f.bound) ParallelDecryptor = InProcessLibrary();
  const int fds = OpenDescriptors();
  const long objects = win::testhooks::LiveCryptObjects();
  const DWORD code = win::ERROR_ACCESS_DENIED;
  // Only the driver's own calls count: the worker and the library's threads
  // make the same calls.
  ArmFailure(f.call, f.nth, code, false, win::testhooks::Threads::kMine);
  const DWORD result = engine == "encrypt"   ? PipelineEncrypt()
                       : engine == "decrypt" ? PipelineDecrypt()
                                             : PipelineVerify(g_job.inputPath);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(boxes_.texts(), std::vector<std::string>{ErrorText(f.text, code, f.line)});
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(win::testhooks::LiveCryptObjects(), objects);
  if (engine == "encrypt") ExpectOutputUntouched("cipher.vanu");
  if (engine == "decrypt") ExpectOutputUntouched("decrypted");
  // The copy of the key for the parallel decryptor is gone, whether or not
  // the worker came to take it.
  EXPECT_EQ(std::count(g_job.parallelKey, g_job.parallelKey + 32, 0), 32);
}

// A plaintext of 4 MiB + 17 bytes: two blocks and a tail.
INSTANTIATE_TEST_SUITE_P(
    Calls, DriverFailures,
    ::testing::Values(DriverFailure{"encrypt", "GetFileSizeEx", 2, u"GetFileSizeEx() FAIL", 476},
                      DriverFailure{"encrypt", "CreateFile", 2, u"CreateFile() FAIL", 463},
                      DriverFailure{"encrypt", "CreateReplacementFile", 1, u"CreateFile() FAIL", 465},
                      DriverFailure{"encrypt", "ReOpenFile", 1, u"CreateFile() FAIL", 465},
                      DriverFailure{"encrypt", "CreateThread", 1, u"CreateThread() FAIL", 492},
                      DriverFailure{"encrypt", "ReadFileEx", 2, u"ReadFileEx() FAIL", 514},
                      DriverFailure{"encrypt", "ReadFileEx:pending-error", 1, u"ReadFileEx() GetLastError()", 517},
                      DriverFailure{"encrypt", "WriteFile", 1, u"WriteFile() FAIL", 543},
                      DriverFailure{"encrypt", "WriteFile", 2, u"WriteFile() FAIL", 547},
                      DriverFailure{"encrypt", "ReOpenFile", 2, u"CreateFile() FAIL", 571},
                      DriverFailure{"encrypt", "ReadFile", 1, u"ReadFile() FAIL", 574},
                      DriverFailure{"encrypt", "ReOpenFile", 3, u"CreateFile() FAIL", 578},
                      DriverFailure{"encrypt", "WriteFile", 3, u"WriteFile() FAIL", 603},
                      DriverFailure{"encrypt", "WriteFile", 4, u"WriteFile() FAIL", 609},
                      DriverFailure{"decrypt", "CryptImportKey", 1, u"CryptImportKey() FAIL", 997, true},
                      DriverFailure{"decrypt", "CreateReplacementFile", 1, u"CreateFile() FAIL", 1005, true},
                      DriverFailure{"decrypt", "WriteFile", 1, u"WriteFile() FAIL", 1074, true},
                      DriverFailure{"decrypt", "WriteFile", 2, u"WriteFile() FAIL", 1078, true},
                      DriverFailure{"decrypt", "ReOpenFile", 3, u"CreateFile() FAIL", 1107, true},
                      DriverFailure{"decrypt", "WriteFile", 3, u"WriteFile() FAIL", 1137, true},
                      DriverFailure{"verify", "CreateFile", 2, u"CreateFile() FAIL", 1349, true},
                      DriverFailure{"verify", "SleepEx", 1, u"SleepEx() FAIL", 1371, true},
                      DriverFailure{"verify", "CryptDecrypt", 1, u"CryptDecrypt() FAIL", 1413, true},
                      DriverFailure{"verify", "CryptDecrypt", 1, u"CryptDecrypt() FAIL", 1417, false},
                      DriverFailure{"verify", "ReOpenFile", 1, u"CreateFile() FAIL", 1439, true}),
    [](const ::testing::TestParamInfo<DriverFailure>& info) {
      std::string call;
      for (const char c : std::string(info.param.call)) call.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return std::string(info.param.engine) + "_" + std::to_string(info.param.line) + "_" + call +
             (info.param.bound ? "_bound" : "");
    });

// Worker failures are reported by the worker, which latches the code; the
// driver then fails at whichever latch check comes next (or, when the worker
// could not even signal, as soon as it sees the worker gone).
std::vector<std::string> WithoutDriverReport(std::vector<std::string> texts, const std::vector<std::string>& driver) {
  const auto it = std::find_first_of(texts.begin(), texts.end(), driver.begin(), driver.end());
  EXPECT_NE(it, texts.end()) << "no report from the driver";
  if (it != texts.end()) texts.erase(it);
  return texts;
}

std::vector<std::string> AsyncReports(DWORD code, std::initializer_list<int> lines) {
  std::vector<std::string> out;
  for (const int line : lines) out.push_back(ErrorText(u"Async Error\n", code, line));
  return out;
}

TEST_F(PipelineFailure, EncryptWorkerFailureIsReportedByTheWorkerThenTheDriver) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "AES+" : "AES");
    PrepareEncryption(6 * kMiB + 1);
    g_job.aesPlus = plus ? 1 : 0;
    boxes_.backend().Clear();
    ArmFailure("CryptEncrypt", 2, win::NTE_FAIL);
    EXPECT_EQ(PipelineEncrypt(), 0u);
    const std::vector<std::string> rest =
        WithoutDriverReport(boxes_.texts(), AsyncReports(win::NTE_FAIL, {508, 528, 552}));
    EXPECT_EQ(rest, std::vector<std::string>{ErrorText(u"CryptEncrypt() FAIL", win::NTE_FAIL, plus ? 386 : 346)});
    ExpectOutputUntouched("cipher.vanu");
    win::testhooks::DisarmAll();
  }
}

struct WorkerFailure {
  const char* engine;  // "encrypt" or "decrypt"
  bool plus;           // the AES+ worker
  bool bound;          // with the parallel decryptor
  const char* call;
  unsigned nth;        // counting the calls of the worker (and the library's threads)
  const char16_t* text;
  int line;
};

void PrintTo(const WorkerFailure& f, std::ostream* os) {
  *os << (f.plus ? "AES+" : "AES") << ": " << f.call << " #" << f.nth << " -> line " << f.line;
}

class WorkerFailures : public PipelineFailure, public ::testing::WithParamInterface<WorkerFailure> {};

TEST_P(WorkerFailures, ReportedByTheWorkerThenTheDriverAndNothingIsLeft) {
  const WorkerFailure& f = GetParam();
  const bool encrypt = std::string(f.engine) == "encrypt";
  if (encrypt) {
    PrepareEncryption(4 * kMiB + 17);
  } else {
    PrepareDecryption(4 * kMiB + 17);
    // The file decrypted is the AES+ one when the AES+ worker is tried.
    if (f.plus) {
      EncryptFile(plain_, true);
      LoadHeader(Path("cipher.vanu"));
      SetPath(g_job.inputPath, Path("cipher.vanu"));
      SetPath(g_job.outputPath, Path("decrypted"));
    }
  }
  g_job.aesPlus = f.plus ? 1 : 0;
  if (f.bound) ParallelDecryptor = InProcessLibrary();
  EnsureIoThread();
  const int fds = OpenDescriptors();
  const long objects = win::testhooks::LiveCryptObjects();
  const int threads = RunningThreads();
  boxes_.backend().Clear();
  ArmFailure(f.call, f.nth, win::NTE_FAIL, false, win::testhooks::Threads::kOthers);
  EXPECT_EQ(encrypt ? PipelineEncrypt() : PipelineDecrypt(), 0u);
  const std::vector<std::string> driver =
      encrypt ? AsyncReports(win::NTE_FAIL, {508, 528, 552}) : AsyncReports(win::NTE_FAIL, {1042, 1062, 1083});
  EXPECT_EQ(WithoutDriverReport(boxes_.texts(), driver),
            std::vector<std::string>{ErrorText(f.text, win::NTE_FAIL, f.line)});
  EXPECT_EQ(g_job.integrityOk, 1);
  ExpectOutputUntouched(encrypt ? "cipher.vanu" : "decrypted");
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(win::testhooks::LiveCryptObjects(), objects);
  EXPECT_EQ(ThreadsSettledAt(threads), threads);
}

// 4 MiB + 17 bytes of plaintext: two blocks through the worker. With the
// library (four slice threads, two decryptions each per block) the worker's
// own decryption that moves the chain on comes after the sixteen of the
// slice threads.
INSTANTIATE_TEST_SUITE_P(
    Sites, WorkerFailures,
    ::testing::Values(
        WorkerFailure{"encrypt", false, false, "WaitForSingleObject", 1, u"WaitForSingleObject() FAIL", 334},
        WorkerFailure{"encrypt", false, false, "CryptHashData", 1, u"CryptHashData() FAIL", 339},
        WorkerFailure{"encrypt", false, false, "SetEvent", 1, u"SetEvent() FAIL", 351},
        WorkerFailure{"encrypt", true, false, "WaitForSingleObject", 1, u"WaitForSingleObject() FAIL", 374},
        WorkerFailure{"encrypt", true, false, "CryptHashData", 2, u"CryptHashData() FAIL", 379},
        WorkerFailure{"encrypt", true, false, "SetEvent", 2, u"SetEvent() FAIL", 396},
        WorkerFailure{"decrypt", false, false, "WaitForSingleObject", 1, u"WaitForSingleObject() FAIL", 820},
        WorkerFailure{"decrypt", false, true, "CryptDecrypt", 17, u"CryptDecrypt() FAIL", 844},
        WorkerFailure{"decrypt", false, false, "CryptDecrypt", 1, u"CryptDecrypt() FAIL", 852},
        WorkerFailure{"decrypt", false, false, "CryptHashData", 1, u"CryptHashData() FAIL", 858},
        WorkerFailure{"decrypt", false, false, "SetEvent", 1, u"SetEvent() FAIL", 864},
        WorkerFailure{"decrypt", true, false, "WaitForSingleObject", 2, u"WaitForSingleObject() FAIL", 906},
        WorkerFailure{"decrypt", true, true, "CryptDecrypt", 17, u"CryptDecrypt() FAIL", 937},
        WorkerFailure{"decrypt", true, false, "CryptDecrypt", 2, u"CryptDecrypt() FAIL", 946},
        WorkerFailure{"decrypt", true, false, "CryptHashData", 1, u"CryptHashData() FAIL", 952},
        WorkerFailure{"decrypt", true, false, "SetEvent", 2, u"SetEvent() FAIL", 958}),
    [](const ::testing::TestParamInfo<WorkerFailure>& info) {
      return std::string(info.param.engine) + (info.param.plus ? "Plus_" : "_") + std::to_string(info.param.line);
    });

TEST_F(PipelineFailure, ParallelDecryptorFailuresAreDecodedThenReported) {
  PrepareDecryption(6 * kMiB + 1);
  const ParallelDecryptorEntries library = InProcessLibrary();
  struct Case {
    const char* call;  // the failing call inside the library
    unsigned nth;
    std::string decoded;
    const char16_t* text;
    int worker_line;
  };
  // CryptImportKey: the driver's import is the first, the library's the
  // second. CryptDuplicateKey: a slice thread of the first block.
  const Case cases[] = {
      {"CryptImportKey", 2, "Fennick_SetKey() FAIL 14 0 82", u"Fennick_SetKey() FAIL", 804},
      {"CryptDuplicateKey", 1, "Fennick_Decrypt() FAIL 1 0 133", u"Fennick_Decrypt() FAIL", 837},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ParallelDecryptor = library;
    boxes_.backend().Clear();
    ArmFailure(c.call, c.nth, win::NTE_FAIL);
    EXPECT_EQ(PipelineDecrypt(), 0u);
    EXPECT_EQ(g_job.integrityOk, 1);
    const std::vector<std::string> rest =
        WithoutDriverReport(boxes_.texts(), AsyncReports(1359, {1042, 1062, 1083}));
    EXPECT_EQ(rest, (std::vector<std::string>{c.decoded, ErrorText(c.text, 1359, c.worker_line)}));
    ExpectOutputUntouched("decrypted");
    win::testhooks::DisarmAll();
  }
  // Verification reports a refused block itself and leaves the latch alone,
  // also when its clean-up aborts the read of the next block (kept queued
  // here, as a loaded machine may leave it).
  ParallelDecryptor = library;
  boxes_.backend().Clear();
  ArmFailure("CryptDuplicateKey", 1, win::NTE_FAIL);
  ArmFailure("ReadFileEx:queued", 2, 0);
  EXPECT_EQ(PipelineVerify(g_job.inputPath), 0u);
  EXPECT_EQ(g_job.ioError, 0u);
  EXPECT_EQ(boxes_.texts(), (std::vector<std::string>{"Fennick_Decrypt() FAIL 1 0 133",
                                                      ErrorText(u"Fennick_Decrypt() FAIL", 1359, 1408)}));
  // The library holds no key after either engine.
  EXPECT_EQ(Fennick_Free(), 0);
}

// In encryption the digest of the blocks runs on the hash thread beside the
// cipher, and both go in chunks: a block is kChunksPerBlock hash calls, all
// made on that thread, and as many cipher calls on the worker. The thread
// goes on to the next block as soon as it has been read, so it may be a
// block ahead of the worker. A plaintext of 6 MiB + 1 byte gives three
// blocks through the worker.
constexpr unsigned kChunksPerBlock = win::DWORD{0x200000} / pipeline::kHashChunk;

struct BesideFailure {
  bool plus;           // AES+
  const char* call;
  unsigned block;      // 0, 1 or 2
  unsigned chunk;      // 1-based chunk of that block whose call fails
  const char16_t* text;
  int line;
};

void PrintTo(const BesideFailure& f, std::ostream* os) {
  *os << (f.plus ? "AES+" : "AES") << ": " << f.call << " in chunk " << f.chunk << " of block " << f.block
      << " -> line " << f.line;
}

class BesideFailures : public PipelineFailure, public ::testing::WithParamInterface<BesideFailure> {};

// A failing digest or cipher call anywhere in a block is reported at its line
// as it is without the hash thread: by the worker, then the driver, and the
// thread left behind by neither. Cipher failures come while the hash thread
// is still reading the block or the next, which it must let go of before
// the run cleans up.
TEST_P(BesideFailures, ReportedAtTheirLineAndNothingIsLeft) {
  const BesideFailure& f = GetParam();
  // The hash thread needs a second processor, which this machine may lack.
  win::testhooks::ForceValue("ProcessorCount", 2);
  PrepareEncryption(6 * kMiB + 1);
  g_job.aesPlus = f.plus ? 1 : 0;
  EnsureIoThread();
  const int fds = OpenDescriptors();
  const long objects = win::testhooks::LiveCryptObjects();
  const int threads = RunningThreads();
  const std::vector<unsigned char> input = ReadBytes(U8(g_job.inputPath));
  boxes_.backend().Clear();
  // Digest calls come from the hash thread, cipher calls from the worker;
  // the test's own thread is the driver.
  ArmFailure(f.call, f.block * kChunksPerBlock + f.chunk, win::NTE_FAIL, false, win::testhooks::Threads::kOthers);
  EXPECT_EQ(PipelineEncrypt(), 0u);
  EXPECT_EQ(WithoutDriverReport(boxes_.texts(), AsyncReports(win::NTE_FAIL, {508, 528, 552})),
            std::vector<std::string>{ErrorText(f.text, win::NTE_FAIL, f.line)});
  EXPECT_EQ(g_job.integrityOk, 1);
  ExpectOutputUntouched("cipher.vanu");
  EXPECT_TRUE(ReadBytes(U8(g_job.inputPath)) == input);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(win::testhooks::LiveCryptObjects(), objects);
  EXPECT_EQ(ThreadsSettledAt(threads), threads);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, BesideFailures,
    ::testing::Values(BesideFailure{false, "CryptHashData", 0, 1, u"CryptHashData() FAIL", 339},
                      BesideFailure{false, "CryptHashData", 1, 17, u"CryptHashData() FAIL", 339},
                      BesideFailure{false, "CryptHashData", 2, kChunksPerBlock, u"CryptHashData() FAIL", 339},
                      BesideFailure{true, "CryptHashData", 1, 1, u"CryptHashData() FAIL", 379},
                      BesideFailure{false, "CryptEncrypt", 1, 1, u"CryptEncrypt() FAIL", 346},
                      BesideFailure{false, "CryptEncrypt", 1, kChunksPerBlock, u"CryptEncrypt() FAIL", 346},
                      BesideFailure{true, "CryptEncrypt", 2, 9, u"CryptEncrypt() FAIL", 386}),
    [](const ::testing::TestParamInfo<BesideFailure>& info) {
      const BesideFailure& f = info.param;
      return std::string(f.plus ? "encryptPlus_" : "encrypt_") + f.call + "_block" + std::to_string(f.block) +
             "_chunk" + std::to_string(f.chunk);
    });

// Cancel pressed while the digest is halfway through a block: the worker
// finishes that block, the run stops at the next cycle without a message,
// and the hash thread has ended with the run, though the next block may
// have been queued for it.
TEST_F(PipelineFailure, CancelInTheMiddleOfABlockStopsTheHashThreadToo) {
  PrepareEncryption(6 * kMiB + 1);
  win::testhooks::ForceValue("ProcessorCount", 2);
  EnsureIoThread();
  const int threads = RunningThreads();
  const int fds = OpenDescriptors();
  SetPath(g_job.outputPath, Path("cipher-again.vanu"));
  WriteBytes(Path("cipher-again.vanu"), kExisting);
  listing_ = Listing();
  g_job.cancelRequested = 0;
  win::testhooks::ArmAction(
      "CryptHashData", kChunksPerBlock + kChunksPerBlock / 2, [] { g_job.cancelRequested = 1; },
      win::testhooks::Threads::kOthers);
  EXPECT_EQ(PipelineEncrypt(), 0u);
  EXPECT_EQ(g_job.cancelRequested, 1);
  EXPECT_LT(main_bar_.position, 100);
  EXPECT_EQ(g_job.integrityOk, 1);
  EXPECT_TRUE(boxes_.texts().empty());
  EXPECT_EQ(ThreadsSettledAt(threads), threads);
  EXPECT_EQ(OpenDescriptors(), fds);
  ExpectOutputUntouched("cipher-again.vanu");
  win::testhooks::DisarmAll();
  win::testhooks::ForceValue("ProcessorCount", 2);
}

// When the hash thread cannot be started, or on a machine with one
// processor, encryption hashes on the worker, one hash call per block: the
// results are the same, and the failed start is nobody's business but the
// engine's. Decryption always hashes on the worker.
TEST_F(PipelineFailure, WithoutTheHashThreadTheResultsAreTheSame) {
  // Counts the hash calls made on other threads than the test's (the
  // driver's) beyond the first `beyond`: none when the worker hashes whole
  // blocks of a two-block file.
  std::atomic<int> chunked{0};
  const auto count_chunks = [&](unsigned beyond) {
    chunked = 0;
    win::testhooks::ArmAction("CryptHashData", beyond + 1, [&] { ++chunked; }, win::testhooks::Threads::kOthers);
  };
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "AES+" : "AES");
    PrepareEncryption(4 * kMiB + 17);
    g_job.aesPlus = plus ? 1 : 0;
    const std::vector<unsigned char> key(g_job.fileKey(), g_job.fileKey() + 32);
    std::vector<unsigned char> expected = OpensslEncrypt(Path("plain"), key);
    if (plus) {
      const unsigned r = key[1] & 7u;
      for (auto& b : expected) b = static_cast<unsigned char>(((b << r) | (b >> ((8 - r) & 7))) ^ key[0]);
    }
    struct Way {
      const char* what;
      int processors;
      bool failed_start;  // the driver's start of the hash thread (its second thread) fails
      int chunked;
    };
    for (const Way& way : {Way{"hash thread not started", 2, true, 0}, Way{"one processor", 1, false, 0},
                           Way{"hash thread", 2, false, 1}}) {
      SCOPED_TRACE(way.what);
      boxes_.backend().Clear();
      fs::remove(Path("cipher.vanu"));
      win::testhooks::ForceValue("ProcessorCount", way.processors);
      if (way.failed_start) {
        ArmFailure("CreateThread", 2, win::ERROR_NOT_ENOUGH_MEMORY, false, win::testhooks::Threads::kMine);
      }
      count_chunks(2);
      ASSERT_EQ(PipelineEncrypt(), 1u);
      win::testhooks::DisarmAll();
      EXPECT_EQ(chunked, way.chunked);
      const std::vector<unsigned char> file = ReadBytes(Path("cipher.vanu"));
      const std::vector<unsigned char> body(file.begin() + kHeaderSize, file.end());
      EXPECT_TRUE(body == expected);
      EXPECT_EQ(Hex(file.data() + kPlainDigestOffset, 16), Md5Hex(Path("plain")));
      EXPECT_TRUE(boxes_.texts().empty());
    }

    LoadHeader(Path("cipher.vanu"));
    SetPath(g_job.inputPath, Path("cipher.vanu"));
    SetPath(g_job.outputPath, Path("decrypted"));
    win::testhooks::ForceValue("ProcessorCount", 2);
    count_chunks(2);
    EXPECT_EQ(PipelineDecrypt(), 1u);
    win::testhooks::DisarmAll();
    EXPECT_EQ(chunked, 0);
    EXPECT_TRUE(ReadBytes(Path("decrypted")) == plain_);
    EXPECT_TRUE(boxes_.texts().empty());
    fs::remove(Path("decrypted"));
  }
}

}  // namespace
}  // namespace vanu::test
