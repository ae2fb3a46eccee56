// Measures the pipelined engines on one large random file: encryption,
// decryption and verification (each of the last two without and with the
// parallel decryptor), the in-process limits of the same work (on one thread:
// MD5 then AES-256-CBC encryption, AES-256-CBC decryption then MD5; on two
// cores: MD5 on one thread while the cipher runs on another; each over
// 256 MiB in 2 MiB blocks), and md5sum followed by openssl enc on the same
// file. Prints a table and one RESULT line. MB = 10^6 bytes.
//
//   vanu_bench [--dir DIR] [--size-mib N] [--reps N] [--keep]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/file_header.h"
#include "core/job_state.h"
#include "pipeline/hash_thread.h"
#include "pipeline/parallel_decryptor.h"
#include "pipeline/pipeline.h"
#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/system/memory.h"
#include "platform/base/wstr.h"

namespace fs = std::filesystem;
using namespace vanu;

namespace {

// Size of the in-process limit runs: 256 MiB, which at 2 MiB blocks is 128 calls of each block
// operation per pass.
constexpr DWORD kLimitBytes = 256u << 20;

// Command-line settings; an empty dir means main makes a directory of its own and removes it at
// the end.
struct Options {
  fs::path dir;
  // File size in MiB; main shifts it left by 20, so the default 1024 gives 1073741824 bytes.
  unsigned long long size_mib = 1024;
  // Timed repetitions of each measurement; every reported rate comes from the median over them.
  int reps = 3;
  bool keep = false;
};

// Prints the reason and ends the process with status 1, so callers need no error path of their
// own.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vanu_bench: %s\n", what.c_str());
  std::exit(1);
}

// An option takes its value from the next argument, which value() consumes by advancing i; an
// unknown option or a missing value ends the process with the usage text or a message.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dir") {
      o.dir = value();
    } else if (a == "--size-mib") {
      o.size_mib = std::stoull(value());
    } else if (a == "--reps") {
      // Fewer than one repetition is raised to one, so Median never gets an empty vector.
      o.reps = std::max(1, std::stoi(value()));
    } else if (a == "--serial") {  // TEMPORARY
      // Clears all three HashBeside flags of the pipeline, the setting the VANU_COMPARE run below
      // labels serial; the usage text does not list it.
      pipeline::g_encryptHashBeside = pipeline::g_decryptHashBeside = pipeline::g_verifyHashBeside = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      Fail("usage: vanu_bench [--dir DIR] [--size-mib N] [--reps N] [--keep]");
    }
  }
  // Checked after all arguments are read, so the order of the options does not matter.
  if (o.size_mib < 3) Fail("--size-mib must be at least 3 (the pipeline starts above 2 MiB)");
  return o;
}

// Wall time of one call, taken from the monotonic steady clock so that clock adjustments cannot
// skew it.
double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value so that sorting leaves the caller's samples alone; an even count
// averages the two middle values, so {1, 2, 3, 5} gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Decimal megabytes per second: 1 GiB in 2 s is 1073741824 / 2 / 1e6, about 536.9.
double Mbps(double bytes, double seconds) { return bytes / seconds / 1e6; }

// Peak resident set of the process so far, in MiB.
double PeakRssMib() {
  // Linux reports VmHWM, the high-water mark of resident memory, in kB; stod skips the spaces
  // after the colon and stops at the unit, so 524288 kB gives 512.0. Returns 0 when no such line
  // is found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void SetPath(WCHAR* dst, const fs::path& p) {
  // Writes the UTF-16 form of p into one of the job's MAX_PATH buffers and ends the process when
  // CopyStringW returns false.
  if (!CopyStringW(dst, MAX_PATH, Utf8ToUtf16(p.string()).c_str())) Fail("path too long: " + p.string());
}

// A file of random bytes written with unbuffered writes, so that it does not
// sit in the page cache to begin with.
void MakeRandomFile(const fs::path& p, unsigned long long bytes) {
  const std::u16string path = Utf8ToUtf16(p.string());
  // Share mode 0 and CREATE_ALWAYS replace any file an earlier run left behind.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
  if (f == INVALID_HANDLE_VALUE) Fail("cannot create " + p.string());
  // Borrows the job's first I/O buffer, which has to hold a whole block because each pass of the
  // loop fills kBlockSize bytes of it.
  BYTE* buffer = g_job.ioBuffers[0];
  OVERLAPPED at = {};
  unsigned long long done = 0;
  while (done < bytes) {
    // Every piece is a whole block except possibly the last: 5 MiB with 2 MiB blocks gives 2, 2
    // and 1 MiB.
    const DWORD piece = static_cast<DWORD>(std::min<unsigned long long>(kBlockSize, bytes - done));
    if (!CryptGenRandom(g_job.baseProvider, kBlockSize, buffer)) Fail("CryptGenRandom failed");
    DWORD written = 0;
    // Whole blocks go through the unbuffered handle, at the offset set in the OVERLAPPED
    // structure.
    if (piece == kBlockSize) {
      at.Offset = static_cast<DWORD>(done);
      at.OffsetHigh = static_cast<DWORD>(done >> 32);
      if (!WriteFile(f, buffer, piece, &written, &at)) Fail("write failed");
    } else {
      // Under the Win32 rules, unbuffered writes must be whole multiples of the sector size. A
      // short last piece therefore reopens the file without the flag and writes at the same
      // offset.
      CloseHandle(f);
      f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      at.Offset = static_cast<DWORD>(done);
      at.OffsetHigh = static_cast<DWORD>(done >> 32);
      if (f == INVALID_HANDLE_VALUE || !WriteFile(f, buffer, piece, &written, &at)) Fail("write failed");
    }
    done += piece;
  }
  CloseHandle(f);
}

// Rates in MB/s of the in-process limits; the pipeline rows are divided by these.
struct Limits {
  double encrypt_mbps;       // one thread
  double decrypt_mbps;       // one thread
  double encrypt_2core_mbps; // digest and cipher on two cores
  double decrypt_2core_mbps;
};

using BlockWork = std::function<void(BYTE* block)>;

// Runs `work` over every 2 MiB block of `data`.
void OverBlocks(BYTE* data, const BlockWork& work) {
  // Steps off by kBlockSize up to kLimitBytes, so each call gets one whole block as long as
  // kLimitBytes is a multiple of the block size.
  for (DWORD off = 0; off < kLimitBytes; off += kBlockSize) work(data + off);
}

// Seconds for `first` over `a` and `second` over `b` on two threads started
// together, until both are done.
double Together(BYTE* a, const BlockWork& first, BYTE* b, const BlockWork& second) {
  // Start barrier: each thread counts itself in arrived, then spins until go is set, so thread
  // creation falls outside the timing.
  std::atomic<int> arrived{0};
  std::atomic<bool> go{false};
  auto runner = [&](BYTE* data, const BlockWork& work) {
    arrived.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    OverBlocks(data, work);
  };
  std::thread t1(runner, a, std::cref(first));
  std::thread t2(runner, b, std::cref(second));
  while (arrived.load() < 2) std::this_thread::yield();
  // The clock starts only once both threads are waiting and stops after both joins, so the result
  // is the time of the slower of the two.
  return Seconds([&] {
    go.store(true);
    t1.join();
    t2.join();
  });
}

// The worker's work in memory, through the platform layer: on one thread,
// MD5 then AES-256-CBC encryption of each 2 MiB block, and AES-256-CBC
// decryption then MD5; on two cores, MD5 over the blocks on one thread while
// another encrypts (decrypts) a copy of them, which is as fast as splitting
// the digest and the cipher of each block between two cores can go.
Limits MeasureLimits(int reps) {
  // Two separate buffers, so that in the two-core runs MD5 reads data while the cipher rewrites
  // copy in place.
  BYTE* data = static_cast<BYTE*>(VirtualAlloc(nullptr, kLimitBytes + 16, MEM_COMMIT, PAGE_READWRITE));
  BYTE* copy = static_cast<BYTE*>(VirtualAlloc(nullptr, kLimitBytes + 16, MEM_COMMIT, PAGE_READWRITE));
  if (data == nullptr || copy == nullptr) Fail("cannot allocate the limit's data");
  // Random contents are filled block by block, and copy starts out equal to data.
  for (DWORD off = 0; off < kLimitBytes; off += kBlockSize) CryptGenRandom(g_job.baseProvider, kBlockSize, data + off);
  std::memcpy(copy, data, kLimitBytes);
  std::vector<double> enc;
  std::vector<double> dec;
  std::vector<double> enc2;
  std::vector<double> dec2;
  for (int r = 0; r < reps; ++r) {
    // Handles belong to one repetition; the lambdas below capture them by reference, so every
    // replacement made by fresh() is seen by md5, encrypt and decrypt.
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    // Destroys the previous hash and key and imports the job's key blob again. Each pass therefore
    // starts a new CBC chain and a new MD5 digest instead of continuing the last pass.
    auto fresh = [&] {
      if (hash != 0) CryptDestroyHash(hash);
      if (key != 0) CryptDestroyKey(key);
      if (!CryptImportKey(g_job.aesProvider, g_job.keyBlob, kKeyBlobSize, 0, 0, &key) ||
          !CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &hash)) {
        Fail("limit: key or hash");
      }
    };
    const BlockWork md5 = [&](BYTE* block) { CryptHashData(hash, block, kBlockSize, 0); };
    // Both cipher steps pass Final as FALSE, so no padding is added, length stays kBlockSize and
    // the CBC chain carries on across the blocks in place.
    const BlockWork encrypt = [&](BYTE* block) {
      DWORD length = kBlockSize;
      CryptEncrypt(key, 0, FALSE, 0, block, &length, kBlockSize);
    };
    const BlockWork decrypt = [&](BYTE* block) {
      DWORD length = kBlockSize;
      CryptDecrypt(key, 0, FALSE, 0, block, &length);
    };
    fresh();
    // One thread, as in the worker: the digest of each block, then its encryption, in place in
    // data.
    enc.push_back(Seconds([&] {
      OverBlocks(data, [&](BYTE* block) {
        md5(block);
        encrypt(block);
      });
    }));
    fresh();
    // Decrypts in data whatever the encryption pass left there, with a freshly imported key, then
    // digests each block.
    dec.push_back(Seconds([&] {
      OverBlocks(data, [&](BYTE* block) {
        decrypt(block);
        md5(block);
      });
    }));
    fresh();
    // MD5 over data on one thread while the other thread encrypts copy; the time until both finish
    // is the two-core figure.
    enc2.push_back(Together(data, md5, copy, encrypt));
    fresh();
    dec2.push_back(Together(data, md5, copy, decrypt));
    // The handles from the last fresh() are released here, because fresh() only frees those of an
    // earlier pass.
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
  }
  VirtualFree(data, 0, MEM_RELEASE);
  VirtualFree(copy, 0, MEM_RELEASE);
  // Each limit is kLimitBytes over the median time of its repetitions.
  return Limits{Mbps(kLimitBytes, Median(enc)), Mbps(kLimitBytes, Median(dec)), Mbps(kLimitBytes, Median(enc2)),
                Mbps(kLimitBytes, Median(dec2))};
}

// Single-quotes a path for the shell and writes each quote inside it as '\'', so a'b becomes
// 'a'\''b'.
std::string Quote(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Any nonzero status from std::system, including a command the shell cannot run, ends the
// benchmark.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) Fail("command failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  // Without --dir, a directory with a random number in its name is made under
  // VANU_BENCH_DEFAULT_DIR; it is removed at the end unless --keep is given.
  const bool own_dir = options.dir.empty();
  if (own_dir) {
    std::random_device rd;
    options.dir = fs::path(VANU_BENCH_DEFAULT_DIR) / ("vanu-bench-" + std::to_string(rd()));
  }
  std::error_code made;
  // create_directories succeeds on a directory that already exists; only a reported error stops
  // the run.
  fs::create_directories(options.dir, made);
  if (made) Fail("cannot create " + options.dir.string() + ": " + made.message());
  // MiB to bytes: 1024 << 20 = 1073741824.
  const unsigned long long size = options.size_mib << 20;

  // The engines need the job's resources and a verify-only base provider; that provider also
  // serves every CryptGenRandom call here, including those in MakeRandomFile and MeasureLimits.
  if (!OpenJobResources() ||
      !CryptAcquireContextA(&g_job.baseProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    Fail("cannot open the job resources");
  }
  // Gives the job a random 32-byte file key and a started header before any engine runs.
  if (!CryptGenRandom(g_job.baseProvider, 32, g_job.fileKey()) || !StartHeader(g_job.header, g_job.baseProvider)) {
    Fail("no random bytes");
  }
  ParallelDecryptorEntries library;
  // The library is kept in a local copy only when it loads and its init returns 0. The global is
  // then emptied, so a run uses the library only when decrypt_with or verify_with installs it.
  if (LoadParallelDecryptor() && ParallelDecryptor.init() == 0) library = ParallelDecryptor;
  ParallelDecryptor = ParallelDecryptorEntries{};
  // Without the library, setKey stays null, the bound runs are skipped and their rows show 0.
  if (library.setKey == nullptr) std::fprintf(stderr, "vanu_bench: the parallel decryptor is not available\n");

  const fs::path plain = options.dir / "plain.bin";
  const fs::path cipher = options.dir / "plain.bin.vanu";
  const fs::path decrypted = options.dir / "decrypted.bin";
  const fs::path peer = options.dir / "plain.bin.openssl";
  std::printf("file: %s, %llu MiB, %d repetitions\n", plain.c_str(), options.size_mib, options.reps);
  // Written once; every encryption repetition reads it.
  MakeRandomFile(plain, size);

  // Runs before, then the timed engine, then after, once per repetition. Only the engine is timed,
  // any result other than 1 ends the run, and the rate is the file size over the median time.
  auto timed = [&](const char* what, const std::function<DWORD()>& engine, const std::function<void()>& after,
                   const std::function<void()>& before = nullptr) {
    std::vector<double> t;
    for (int r = 0; r < options.reps; ++r) {
      if (before) before();
      DWORD result = 0;
      t.push_back(Seconds([&] { result = engine(); }));
      if (result != 1) Fail(std::string(what) + " failed");
      if (after) after();
    }
    return Mbps(static_cast<double>(size), Median(t));
  };

  SetPath(g_job.inputPath, plain);
  SetPath(g_job.outputPath, cipher);
  // Every repetition writes a new file: the previous output is removed
  // outside the timing, so that freeing 1 GiB of blocks when the rename
  // replaces it does not count as encryption.
  const double encrypt = timed("encryption", [] { return PipelineEncrypt(); }, nullptr, [&] { fs::remove(cipher); });

  // Decryption and verification read the ciphertext left by the last encryption repetition, so
  // they have to come after it.
  SetPath(g_job.inputPath, cipher);
  SetPath(g_job.outputPath, decrypted);
  auto decrypt_with = [&](const ParallelDecryptorEntries& entries) {
    ParallelDecryptor = entries;
    // The decrypted output is removed after each run, outside the timing.
    const double mbps = timed("decryption", [] { return PipelineDecrypt(); }, [&] { fs::remove(decrypted); });
    // The global is emptied again so that the next measurement starts unbound.
    ParallelDecryptor = ParallelDecryptorEntries{};
    return mbps;
  };
  auto verify_with = [&](const ParallelDecryptorEntries& entries) {
    ParallelDecryptor = entries;
    // Verification writes no output file, so nothing is removed between runs.
    const double mbps = timed("verification", [] { return PipelineVerify(g_job.inputPath); }, nullptr);
    ParallelDecryptor = ParallelDecryptorEntries{};
    return mbps;
  };
  const double decrypt_unbound = decrypt_with(ParallelDecryptorEntries{});
  // Zero when the library is missing.
  const double decrypt_bound = library.setKey ? decrypt_with(library) : 0;
  const double verify_unbound = verify_with(ParallelDecryptorEntries{});
  const double verify_bound = library.setKey ? verify_with(library) : 0;
  // TEMPORARY: interleaved comparison of the digest on its own thread and on
  // the worker (job) thread.
  if (std::getenv("VANU_COMPARE") != nullptr) {
    // Runs n rounds, each running every configuration once in turn, so drift over time affects all
    // of them alike. A value that is not a number gives 0 rounds and rates of 0.0.
    const int n = std::atoi(std::getenv("VANU_COMPARE"));
    std::vector<double> es, eb, ds, db, dl, vs, vb, vl;
    // what selects the engine: 0 encrypts plain into cipher, 1 decrypts cipher, 2 verifies cipher.
    // beside sets all three HashBeside flags, and entries installs the decryptor for this run
    // only.
    auto once = [&](std::vector<double>& into, bool beside, const ParallelDecryptorEntries& entries, int what) {
      pipeline::g_encryptHashBeside = pipeline::g_decryptHashBeside = pipeline::g_verifyHashBeside = beside;
      ParallelDecryptor = entries;
      if (what == 0) {
        SetPath(g_job.inputPath, plain);
        SetPath(g_job.outputPath, cipher);
        fs::remove(cipher);
      } else {
        SetPath(g_job.inputPath, cipher);
        SetPath(g_job.outputPath, decrypted);
      }
      DWORD result = 0;
      const double t = Seconds([&] {
        result = what == 0 ? PipelineEncrypt() : what == 1 ? PipelineDecrypt() : PipelineVerify(g_job.inputPath);
      });
      if (result != 1) Fail("compare failed");
      if (what == 1) fs::remove(decrypted);
      into.push_back(t);
      ParallelDecryptor = ParallelDecryptorEntries{};
    };
    for (int r = 0; r < n; ++r) {
      once(es, false, {}, 0);
      once(eb, true, {}, 0);
      once(ds, false, {}, 1);
      once(db, true, {}, 1);
      if (library.setKey) once(dl, false, library, 1);
      once(vs, false, {}, 2);
      once(vb, true, {}, 2);
      if (library.setKey) once(vl, false, library, 2);
    }
    auto m = [&](const std::vector<double>& v) { return v.empty() ? 0.0 : Mbps(static_cast<double>(size), Median(v)); };
    std::printf("COMPARE n=%d encrypt serial %.1f beside %.1f | decrypt serial %.1f beside %.1f library %.1f | verify serial %.1f beside %.1f library %.1f\n",
                n, m(es), m(eb), m(ds), m(db), m(dl), m(vs), m(vb), m(vl));
    // Returns at once, so the peers, the limits, the table and the file removal do not run.
    return 0;
  }
  // Taken before MeasureLimits allocates its two 256 MiB buffers, so this figure covers the
  // pipeline runs; the peak RSS row also prints the peak of the whole process.
  const double peak_rss = PeakRssMib();

  std::vector<double> peers;
  std::vector<double> md5_times;
  std::vector<double> enc_times;
  for (int r = 0; r < options.reps; ++r) {
    // The output of md5sum is thrown away; only its time counts.
    const double md5 = Seconds([&] { Run(std::string(VANU_BENCH_MD5SUM) + " " + Quote(plain) + " > /dev/null"); });
    const double enc = Seconds([&] {
      // A fixed key of 64 hex digits, which is 32 bytes, and a zero IV; the output is removed
      // after each repetition.
      Run(std::string(VANU_BENCH_OPENSSL) + " enc -aes-256-cbc -K " + std::string(64, '1') +
          " -iv 00000000000000000000000000000000 -in " + Quote(plain) + " -out " + Quote(peer));
    });
    fs::remove(peer);
    md5_times.push_back(md5);
    enc_times.push_back(enc);
    // The peer figure is the median of the per-repetition sums, not the sum of the two medians.
    peers.push_back(md5 + enc);
  }
  const double peers_mbps = Mbps(static_cast<double>(size), Median(peers));

  const Limits limits = MeasureLimits(options.reps);

  std::printf("\n%-48s %10s %10s %10s\n", "measurement", "MB/s", "vs limit", "vs 2-core");
  // Each rate is divided by the one-thread limit and by the two-core limit; a limit of 0 leaves
  // its column blank, which is how the limit rows print themselves.
  auto row = [](const char* what, double mbps, double limit, double limit2) {
    std::printf("%-48s %10.1f", what, mbps);
    for (const double l : {limit, limit2}) {
      if (l > 0) {
        std::printf(" %10.2f", mbps / l);
      } else {
        std::printf(" %10s", "");
      }
    }
    std::printf("\n");
  };
  row("limit: MD5 + AES-256-CBC encrypt, 1 thread", limits.encrypt_mbps, 0, 0);
  row("limit: AES-256-CBC decrypt + MD5, 1 thread", limits.decrypt_mbps, 0, 0);
  row("limit: MD5 beside AES-256-CBC encrypt, 2 cores", limits.encrypt_2core_mbps, 0, 0);
  row("limit: MD5 beside AES-256-CBC decrypt, 2 cores", limits.decrypt_2core_mbps, 0, 0);
  row("PipelineEncrypt", encrypt, limits.encrypt_mbps, limits.encrypt_2core_mbps);
  row("PipelineDecrypt, unbound", decrypt_unbound, limits.decrypt_mbps, limits.decrypt_2core_mbps);
  // With no library this row shows 0.0 and ratios of 0.00.
  row("PipelineDecrypt, with libDrumlin.so", decrypt_bound, limits.decrypt_mbps, limits.decrypt_2core_mbps);
  row("PipelineVerify, unbound", verify_unbound, limits.decrypt_mbps, limits.decrypt_2core_mbps);
  row("PipelineVerify, with libDrumlin.so", verify_bound, limits.decrypt_mbps, limits.decrypt_2core_mbps);
  row("md5sum", Mbps(static_cast<double>(size), Median(md5_times)), 0, 0);
  row("openssl enc -aes-256-cbc", Mbps(static_cast<double>(size), Median(enc_times)), 0, 0);
  row("peers: md5sum then openssl enc", peers_mbps, 0, 0);
  std::printf("%-48s %10.1f MiB (pipeline runs; whole process %.1f MiB)\n", "peak RSS", peak_rss, PeakRssMib());

  // decrypt_mbps and verify_mbps are the runs with the library; the unbound rates come last.
  std::printf(
      "RESULT encrypt_mbps=%.1f encrypt_vs_limit=%.2f decrypt_mbps=%.1f decrypt_vs_limit=%.2f verify_mbps=%.1f "
      "verify_vs_limit=%.2f peers_mbps=%.1f peak_rss_mib=%.1f encrypt_vs_2core_limit=%.2f "
      "decrypt_vs_2core_limit=%.2f verify_vs_2core_limit=%.2f decrypt_unbound_mbps=%.1f verify_unbound_mbps=%.1f\n",
      encrypt, encrypt / limits.encrypt_mbps, decrypt_bound, decrypt_bound / limits.decrypt_mbps, verify_bound,
      verify_bound / limits.decrypt_mbps, peers_mbps, peak_rss, encrypt / limits.encrypt_2core_mbps,
      decrypt_bound / limits.decrypt_2core_mbps, verify_bound / limits.decrypt_2core_mbps, decrypt_unbound,
      verify_unbound);

  // Zeroes the file key before the files go. Removal uses an error_code, so a missing file neither
  // throws nor stops the cleanup.
  WipeFileKey();
  if (!options.keep) {
    std::error_code ec;
    fs::remove(plain, ec);
    fs::remove(cipher, ec);
    fs::remove(decrypted, ec);
    if (own_dir) fs::remove_all(options.dir, ec);
  }
  return 0;
}
