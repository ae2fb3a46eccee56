// The program as a user meets it, offscreen:
//  - start-up: from starting the process until the main window's loop runs
//    (median of several processes), against a process that only opens the
//    smallest dialog of the same toolkit layer;
//  - a 1 GiB encryption started from the main window: the longest gap
//    between two processed window events while the job runs, and its
//    throughput against the engine alone and against `openssl enc`.
//
//   QT_QPA_PLATFORM=offscreen bench_program [--dir DIR] [--size-mib N] [--reps N] [--starts N]
//
// Prints a table and one RESULT line. MB = 10^6 bytes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/passwd.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "core/password_key.h"
#include "pipeline/pipeline.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"
#include "platform/system/sync.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/qt_ui.h"
#include "platform/ui/resource.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vanu;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double NowNs() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

// ----------------------------------------------------------- start-up children

// Prints the moment (steady clock, ns) at which the first window's loop runs.
int StartupChild(bool program, char** argv, int argc) {
  win::QtUi ui(argc, argv);
  if (program) {
    RegisterProgramResources();
    if (!StartUp()) return 1;
    CVanuVanuDlg window;
    window.m_hIcon = LoadIconW(IDR_MAINFRAME);
    win::PostToGui([&] {
      std::printf("%.0f\n", NowNs());
      std::fflush(stdout);
      window.EndDialog(IDOK);
    });
    window.DoModal();
    ShutDown();
  } else {
    Passwd dialog;
    win::PostToGui([&] {
      std::printf("%.0f\n", NowNs());
      std::fflush(stdout);
      dialog.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
  }
  return 0;
}

// Milliseconds from spawning `self mode` until its window runs.
double TimeStart(const std::string& self, const char* mode) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* child_argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  const double start = NowNs();
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (std::strtod(out.c_str(), nullptr) - start) / 1e6;
}

// ----------------------------------------------------------- the job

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

void SetPath(WCHAR* out, const fs::path& p) {
  const std::u16string s = Utf8ToUtf16(p.string());
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
}

// Fills the job record as OnEncrypt leaves it for a password job.
bool PrepareJob(const fs::path& input, const fs::path& output) {
  SetPath(g_job.inputPath, input);
  SetPath(g_job.outputPath, output);
  std::memset(g_job.header, 0, sizeof g_job.header);
  if (!StartHeader(g_job.header, g_job.baseProvider)) return false;
  SetKeyMode(g_job.header, kKeyModePassword);
  SetFolderFlag(g_job.header, false);
  g_job.aesPlus = 0;
  g_job.verify = 0;
  g_job.isFolder = 0;
  return DerivePasswordKey(u"benchmark password", g_job.fileKey()) != 0;
}

double EngineAlone(const fs::path& input, const fs::path& output) {
  if (!PrepareJob(input, output)) return -1;
  g_job.progressMain = g_job.progressSmall = nullptr;
  const auto start = Clock::now();
  const DWORD r = PipelineEncrypt();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  WipeFileKey();
  return r != 0 ? seconds : -1;
}

struct WindowRun {
  double seconds = -1;
  double maxGapMs = 0;
};

// The longest gap between two processed window events: Tick, from a ticker
// thread, posts an event every 5 ms that notes when it is processed.
struct EventGaps {
  void Tick() {
    win::PostToGui([this] {
      std::lock_guard lock(mutex);
      const double now = NowNs();
      if (last != 0) worst = std::max(worst, (now - last) / 1e6);
      last = now;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double Worst() {
    std::lock_guard lock(mutex);
    return worst;
  }

 private:
  std::mutex mutex;
  double last = 0, worst = 0;
};

// The same job started from the main window's thread as the Encrypt button
// starts it; a ticker thread posts an event every 5 ms and the longest gap
// between two of them being processed is the window's worst stall.
WindowRun ThroughWindow(const fs::path& input, const fs::path& output) {
  WindowRun run;
  CVanuVanuDlg window;
  std::atomic<bool> started{false}, finished{false};
  EventGaps gaps;
  Clock::time_point begin, end;
  std::thread ticker;
  win::PostToGui([&] {
    if (!PrepareJob(input, output)) {
      window.EndDialog(IDCANCEL);
      return;
    }
    g_job.ownerWindow = &window;
    g_job.busy = 1;
    begin = Clock::now();
    HANDLE thread = CreateThread(nullptr, 0, EncryptJob, nullptr, 0, nullptr);
    started = true;
    ticker = std::thread([&, thread] {
      while (g_job.busy) {
        gaps.Tick();
      }
      end = Clock::now();
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
      finished = true;
      win::PostToGui([&] { window.EndDialog(IDOK); });
    });
  });
  window.DoModal();
  if (ticker.joinable()) ticker.join();
  if (started && finished) {
    run.seconds = std::chrono::duration<double>(end - begin).count();
    run.maxGapMs = gaps.Worst();
  }
  return run;
}

// The same ticker with the window open and no job, for as long as a job
// took: what the machine's own scheduling costs the window.
double IdleGap(double seconds) {
  CVanuVanuDlg window;
  EventGaps gaps;
  std::thread ticker;
  win::PostToGui([&] {
    ticker = std::thread([&] {
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        gaps.Tick();
      }
      win::PostToGui([&] { window.EndDialog(IDOK); });
    });
  });
  window.DoModal();
  if (ticker.joinable()) ticker.join();
  return gaps.Worst();
}

double OpenSsl(const fs::path& input, const fs::path& output) {
  const std::string command = "openssl enc -aes-256-cbc -K " + std::string(64, '1') + " -iv " + std::string(32, '0') +
                              " -in '" + input.string() + "' -out '" + output.string() + "'";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--startup-child") == 0) return StartupChild(true, argv, argc);
  if (argc == 2 && std::strcmp(argv[1], "--baseline-child") == 0) return StartupChild(false, argv, argc);

  fs::path dir = VANU_BENCH_DEFAULT_DIR;
  size_t mib = 1024;
  int reps = 3;
  int starts = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--size-mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const fs::path work = dir / ("bench_program." + std::to_string(getpid()));
  fs::create_directories(work);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);  // the program's own settings, made at first start

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> program_ms, baseline_ms;
  for (int i = 0; i < starts; ++i) {
    program_ms.push_back(TimeStart(self, "--startup-child"));
    baseline_ms.push_back(TimeStart(self, "--baseline-child"));
  }
  if (*std::min_element(program_ms.begin(), program_ms.end()) < 0 ||
      *std::min_element(baseline_ms.begin(), baseline_ms.end()) < 0) {
    std::fprintf(stderr, "a start-up child failed\n");
    return 1;
  }
  const double startup = Median(program_ms), baseline = Median(baseline_ms);
  std::printf("start-up to the main window      median %7.1f ms   (%d processes)\n", startup, starts);
  std::printf("start-up to a bare dialog        median %7.1f ms   ratio %.2f\n", baseline, startup / baseline);

  win::QtUi ui(argc, argv);
  RegisterProgramResources();
  win::HeadlessMessageBoxes boxes;
  boxes.SetQuiet(true);
  win::SetMessageBoxBackend(&boxes);  // the result box must not wait for a click
  if (!StartUp()) return 1;

  const fs::path input = work / "input.bin";
  const fs::path output = work / "input.bin.vanu";
  const fs::path reference = work / "openssl.out";
  MakeRandomFile(input, mib << 20);
  const double mb = static_cast<double>(mib << 20) / 1e6;

  std::vector<double> engine, window, openssl, gaps, idle_gaps;
  for (int r = 0; r < reps; ++r) {
    engine.push_back(EngineAlone(input, output));
    const WindowRun w = ThroughWindow(input, output);
    window.push_back(w.seconds);
    gaps.push_back(w.maxGapMs);
    idle_gaps.push_back(IdleGap(w.seconds));
    openssl.push_back(OpenSsl(input, reference));
    if (engine.back() < 0 || window.back() < 0 || openssl.back() < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
  }
  ShutDown();
  const double engine_mbps = mb / Median(engine), window_mbps = mb / Median(window), openssl_mbps = mb / Median(openssl);
  const double worst_gap = *std::max_element(gaps.begin(), gaps.end());
  const double worst_idle_gap = *std::max_element(idle_gaps.begin(), idle_gaps.end());
  std::printf("encrypt %zu MiB, engine alone    median %7.1f MB/s\n", mib, engine_mbps);
  std::printf("encrypt %zu MiB, from the window median %7.1f MB/s   vs engine %.3f\n", mib, window_mbps,
              window_mbps / engine_mbps);
  std::printf("openssl enc -aes-256-cbc         median %7.1f MB/s   window vs openssl %.2f\n", openssl_mbps,
              window_mbps / openssl_mbps);
  std::printf("longest gap between window events during the job: median %.1f ms, worst %.1f ms\n", Median(gaps),
              worst_gap);
  std::printf("the same with the window idle, as long:              median %.1f ms, worst %.1f ms\n",
              Median(idle_gaps), worst_idle_gap);
  std::printf("RESULT startup_ms=%.1f startup_vs_bare_dialog=%.2f window_mbps=%.1f engine_mbps=%.1f "
              "window_vs_engine=%.3f window_vs_openssl=%.2f max_event_gap_ms=%.1f idle_max_event_gap_ms=%.1f\n",
              startup, startup / baseline, window_mbps, engine_mbps, window_mbps / engine_mbps,
              window_mbps / openssl_mbps, worst_gap, worst_idle_gap);
  fs::remove_all(work);
  return 0;
}
