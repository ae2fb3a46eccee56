// vanuvanu against the engine, in one run:
//  - 1 GiB encrypt, decrypt and verify through the whole `vanuvanu` process
//    (password from a pipe) against the pipelined engines called in-process
//    after the program's own start-up (the same parallel decryptor binding);
//  - a 1 KiB file encrypted with a password through `vanuvanu` against
//    `openssl enc -aes-256-cbc -pbkdf2 -iter 30000 -md sha1` on the same file
//    (the same key-derivation work), whole processes, password from a pipe.
//
//   bench_cli [--dir DIR] [--size-mib N] [--reps N] [--small-reps N] [--multithread]
//
// Medians; MB = 10^6 bytes. Prints a table and one RESULT line. The settings
// live in a scratch folder (XDG_CONFIG_HOME) for the run; --multithread sets
// the multithread option there, for both sides.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/password_key.h"
#include "core/operations.h"
#include "pipeline/pipeline.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"

// Spawned processes receive this environment, so they see the XDG_CONFIG_HOME and LC_ALL that main
// sets with setenv.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vanu;

// The same password is piped as bytes to the processes and used as UTF-16 in-process, because the
// engine decrypts the file the vanuvanu process wrote.
constexpr char kPassword[] = "benchmark password";
constexpr char16_t kPassword16[] = u"benchmark password";

// For an even count this takes the upper middle value: {1, 2, 3, 4} gives 3; with the default 3
// repetitions it is the second smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Exits at once, so the work folder is left behind and ShutDown is not called.
void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_cli: %s\n", what.c_str());
  std::exit(1);
}

// The fixed seed gives the same bytes on every run; blocks are 1 MiB (2^17 values of 8 bytes), and
// the last write is cut to what remains, so 1024 bytes is one write of 1024.
void MakeRandomFile(const fs::path& path, size_t bytes) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = random();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Seconds that `argv` takes from spawn to exit with the password written to
// its standard input; negative when it fails.
double TimeProcess(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's read end becomes the child's standard input and the child drops the write end, so
  // it sees end of input once the parent closes its copy; standard error goes to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Timing begins before the spawn, so process creation and start-up count.
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end; the child holds the read end.
  close(pipe_fds[0]);
  if (rc != 0) {
    close(pipe_fds[1]);
    return -1;
  }
  const std::string line = std::string(kPassword) + "\n";
  // The password line goes in one write whose result is not checked.
  [[maybe_unused]] const ssize_t n = write(pipe_fds[1], line.data(), line.size());
  close(pipe_fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A nonzero exit status or a signal turns the time into -1, which main treats as a failed run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void SetPath(WCHAR* out, const fs::path& p) {
  const std::u16string s = Utf8ToUtf16(p.string());
  // The UTF-16 text is copied with its terminator, size() + 1 units, into the fixed job buffer.
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
}

// The engines as the jobs call them, on a job record filled as the
// operations fill it for a password file.
double EngineEncrypt(const fs::path& input, const fs::path& output) {
  SetPath(g_job.inputPath, input);
  SetPath(g_job.outputPath, output);
  // A fresh header is built for each encryption: zeroed, started, set to password mode and marked
  // as no folder, as a password-file job would leave it.
  std::memset(g_job.header, 0, sizeof g_job.header);
  if (!StartHeader(g_job.header, g_job.baseProvider)) return -1;
  SetKeyMode(g_job.header, kKeyModePassword);
  SetFolderFlag(g_job.header, false);
  g_job.aesPlus = g_job.verify = g_job.isFolder = 0;
  g_job.progressMain = g_job.progressSmall = nullptr;
  // The key is derived before the clock starts, so only PipelineEncrypt is timed; the key is wiped
  // after the timing.
  if (!DerivePasswordKey(kPassword16, g_job.fileKey())) return -1;
  const auto start = Clock::now();
  const DWORD r = PipelineEncrypt();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  WipeFileKey();
  return r != 0 ? seconds : -1;
}

double EngineDecryptOrVerify(const fs::path& input, const fs::path& output, bool verify) {
  std::ifstream in(input, std::ios::binary);
  // The header comes from the first kHeaderSize bytes of the encrypted file, as a decrypt job
  // reads it before the pipeline starts.
  in.read(reinterpret_cast<char*>(g_job.header), kHeaderSize);
  SetPath(g_job.inputPath, input);
  SetPath(g_job.outputPath, output);
  g_job.aesPlus = g_job.isFolder = 0;
  g_job.verify = verify ? 1 : 0;
  g_job.progressMain = g_job.progressSmall = nullptr;
  if (!DerivePasswordKey(kPassword16, g_job.fileKey())) return -1;
  const auto start = Clock::now();
  // Verify reads only the input path, so the output path is set but not written in that case.
  const DWORD r = verify ? PipelineVerify(g_job.inputPath) : PipelineDecrypt();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  WipeFileKey();
  return r != 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = VANU_BENCH_DEFAULT_DIR;
  size_t mib = 1024;
  int reps = 3, small_reps = 21;
  bool multithread = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (a == "--small-reps" && i + 1 < argc) {
      small_reps = std::atoi(argv[++i]);
    } else if (a == "--multithread") {
      multithread = true;
    } else {
      Fail("usage: bench_cli [--dir DIR] [--size-mib N] [--reps N] [--small-reps N] [--multithread]");
    }
  }
  const std::string vanu = VANU_CLI;
  const std::string openssl = VANU_BENCH_OPENSSL;
  // The process id in the folder name keeps parallel runs from sharing settings or files.
  const fs::path work = dir / ("bench_cli." + std::to_string(getpid()));
  fs::create_directories(work / "config");
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("LC_ALL", "C", 1);

  // The program's own start-up, as vanuvanu runs it.
  RegisterProgramResources();
  // The settings are written before StartUp and before any spawn, so the password option and the
  // multithread choice apply to both sides alike.
  if (!RD_CreateDefaults() || !RD_Open() || !RD_Set(kDefOption, kDefPasswd | (multithread ? kDefMultithread : 0))) {
    Fail("cannot write the settings");
  }
  RD_Close();
  if (!StartUp()) Fail("start-up failed");

  const fs::path plain = work / "plain.bin", sealed = work / "sealed.vanu", back = work / "back.bin";
  // mib << 20 gives bytes, and mb converts them to 10^6-byte units: 1024 MiB is 1,073,741,824
  // bytes, or 1073.7 MB.
  MakeRandomFile(plain, mib << 20);
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("file: %s, %zu MiB, %d repetitions, multithread %s\n", plain.c_str(), mib, reps,
              multithread ? "on" : "off");

  std::vector<double> e_engine, e_cli, d_engine, d_cli, v_engine, v_cli;
  // Each step reads what the step before wrote: the process encryption overwrites the engine's
  // sealed file, so the engine decrypts and verifies the process's output.
  for (int r = 0; r < reps; ++r) {
    e_engine.push_back(EngineEncrypt(plain, sealed));
    e_cli.push_back(TimeProcess({vanu, "encrypt", "--force", "--password-fd", "0", "-o", sealed.string(), plain.string()}));
    d_engine.push_back(EngineDecryptOrVerify(sealed, back, false));
    d_cli.push_back(TimeProcess({vanu, "decrypt", "--force", "--password-fd", "0", "-o", back.string(), sealed.string()}));
    v_engine.push_back(EngineDecryptOrVerify(sealed, back, true));
    v_cli.push_back(TimeProcess({vanu, "verify", "--password-fd", "0", sealed.string()}));
    // Only the sample just added to each of the six vectors is checked, so the first failure stops
    // the run with its repetition number.
    for (const auto* v : {&e_engine, &e_cli, &d_engine, &d_cli, &v_engine, &v_cli}) {
      if (v->back() < 0) Fail("a run failed (repetition " + std::to_string(r) + ")");
    }
  }
  // Only the file size is compared, not the contents.
  if (!fs::exists(back) || fs::file_size(back) != fs::file_size(plain)) Fail("the decrypted file differs");

  // 1 KiB, whole processes.
  const fs::path small = work / "small.bin", small_vanu = work / "small.vanu", small_ssl = work / "small.enc";
  MakeRandomFile(small, 1024);
  std::vector<double> s_cli, s_ssl;
  for (int r = 0; r < small_reps; ++r) {
    s_cli.push_back(TimeProcess({vanu, "encrypt", "--force", "--password-fd", "0", "-o", small_vanu.string(),
                                 small.string()}));
    // -pass fd:0 makes openssl read the piped line as its password, the same input vanuvanu gets.
    s_ssl.push_back(TimeProcess({openssl, "enc", "-aes-256-cbc", "-pbkdf2", "-iter", "30000", "-md", "sha1", "-pass",
                                 "fd:0", "-in", small.string(), "-out", small_ssl.string()}));
    if (s_cli.back() < 0 || s_ssl.back() < 0) Fail("a 1 KiB run failed");
  }

  // Throughput is MB over median seconds, e.g. 1073.7 MB in 2.0 s is 536.9 MB/s; a ratio below 1
  // means the whole process is slower than the engine.
  const double e1 = mb / Median(e_engine), e2 = mb / Median(e_cli);
  const double d1 = mb / Median(d_engine), d2 = mb / Median(d_cli);
  const double v1 = mb / Median(v_engine), v2 = mb / Median(v_cli);
  const double sc = Median(s_cli) * 1e3, ss = Median(s_ssl) * 1e3;
  std::printf("\n%-10s %14s %14s %10s\n", "1 GiB", "engine MB/s", "vanuvanu MB/s", "ratio");
  std::printf("%-10s %14.1f %14.1f %10.3f\n", "encrypt", e1, e2, e2 / e1);
  std::printf("%-10s %14.1f %14.1f %10.3f\n", "decrypt", d1, d2, d2 / d1);
  std::printf("%-10s %14.1f %14.1f %10.3f\n", "verify", v1, v2, v2 / v1);
  std::printf("\n1 KiB with a password, whole process: vanuvanu %.1f ms, openssl enc %.1f ms, ratio %.2f\n", sc, ss,
              sc / ss);
  std::printf("RESULT encrypt_ratio=%.3f decrypt_ratio=%.3f verify_ratio=%.3f small_ms=%.1f openssl_ms=%.1f "
              "small_vs_openssl=%.2f\n",
              e2 / e1, d2 / d1, v2 / v1, sc, ss, sc / ss);
  // This matches the in-process StartUp above, and runs before the work folder is removed.
  ShutDown();
  std::error_code error;
  // The error_code form of remove_all reports a failed removal in error instead of throwing, so
  // the run still exits with 0.
  fs::remove_all(work, error);
  return 0;
}
