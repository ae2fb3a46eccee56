// Times the settings store's part of start-up on large settings files: the
// defaults check (RD_CreateDefaults), the start-up read of dwDefOption and
// the main window's reads of dwDefOption and dwWorkDirectory, each bracketed
// by RD_Open and RD_Close as the program does. Every run is a fresh child
// process, so nothing parsed by an earlier run helps; the file itself is in
// the page cache. In the same run Python's configparser reads the same files
// and the same four values, timed inside the interpreter so its start-up
// does not count. Prints the median of each, wall-clock and processor time
// (the latter steadier on a busy machine), and their ratios.
//
//   bench_settings [--runs N] [--dir DIR]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* label;
  int values;  // besides the program's four
};

// A settings file of about 1 MiB holding `c.values` values spread over 200
// keys of other programs (a third each DWORD, string and 4-byte binary, the
// strings as long as the size asks), with the program's key and its four
// values last, as the registry layer writes it.
std::string MakeFile(const Case& c) {
  // A DWORD line takes 25 bytes, a binary one 26, a string one 24 + its text.
  const int text_bytes = std::max(1, 3 * (1 << 20) / c.values - 75);
  std::string out =
      "; Per-user registry. One [key] section per key, one line per value:\n"
      "; dword:<8 hex digits>, \"string\", hex:<bytes> (binary), hex(<type>):<bytes>.\n";
  constexpr int kKeys = 200;
  const int per_key = (c.values + kKeys - 1) / kKeys;
  char buf[64];
  int made = 0;
  for (int k = 0; k < kKeys && made < c.values; ++k) {
    std::snprintf(buf, sizeof buf, "\n[HKEY_CURRENT_USER\\Software\\Other\\App%03d]\n", k);
    out += buf;
    for (int i = 0; i < per_key && made < c.values; ++i, ++made) {
      std::snprintf(buf, sizeof buf, "\"v%06d\"=", made);
      out += buf;
      switch (made % 3) {
        case 0:
          std::snprintf(buf, sizeof buf, "dword:%08x\n", made * 2654435761u);
          out += buf;
          break;
        case 1:
          out += "\"/home/user/";
          for (int j = 0; j < text_bytes; ++j) out.push_back(static_cast<char>('a' + (made + j) % 26));
          out += "\"\n";
          break;
        default:
          out += "hex:";
          for (int j = 0; j < 4; ++j) {
            std::snprintf(buf, sizeof buf, j == 0 ? "%02x" : ",%02x", (made * 31 + j) & 0xFF);
            out += buf;
          }
          out += "\n";
      }
    }
  }
  out +=
      "\n[HKEY_CURRENT_USER\\Software\\Tamsel\\VanuVanu]\n"
      "\"dwDefOption\"=dword:00000409\n"
      "\"dwWorkDirectory\"=dword:00000001\n"
      "\"szWorkDirectory\"=\"/home/user/work\"\n"
      "\"dwUnlhaOption\"=dword:00000003\n";
  return out;
}

struct Times {
  double wall = -1;  // seconds; negative on failure
  double cpu = -1;
};

double CpuSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One start-up in a fresh child.
Times StartupOnce() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    using namespace vanu;
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    DWORD def = 0, def_again = 0, work = 0;
    bool ok = RD_CreateDefaults() == 1;
    ok = ok && RD_Open() == 1 && RD_Get(kDefOption, &def) == 1;
    RD_Close();
    ok = ok && RD_Open() == 1 && RD_Get(kDefOption, &def_again) == 1 && RD_Get(kWorkDirectoryFlag, &work) == 1;
    RD_Close();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    const double cpu = CpuSeconds() - c0;
    ok = ok && def == 0x409 && def_again == 0x409 && work == 1;
    const Times t = ok ? Times{d.count(), cpu} : Times{};
    const bool sent = ::write(fds[1], &t, sizeof t) == sizeof t;
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Times t;
  if (::read(fds[0], &t, sizeof t) != sizeof t) t = Times{};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : Times{};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// configparser reading the file and the program's four values, `runs`
// times: the medians.
Times Reference(const fs::path& file, int runs, int expected_values) {
  const std::string cmd = std::string(VANU_PYTHON) +
                          " -c 'import configparser,statistics,sys,time\n"
                          "ts=[];cs=[]\n"
                          "for _ in range(int(sys.argv[2])):\n"
                          " t=time.perf_counter();p=time.process_time()\n"
                          " c=configparser.ConfigParser(interpolation=None)\n"
                          " c.read(sys.argv[1],encoding=\"utf-8\")\n"
                          " s=c[\"HKEY_CURRENT_USER\\\\Software\\\\Tamsel\\\\VanuVanu\"]\n"
                          " got=[s[n] for n in (\"\\\"dwDefOption\\\"\",\"\\\"dwWorkDirectory\\\"\","
                          "\"\\\"szWorkDirectory\\\"\",\"\\\"dwUnlhaOption\\\"\")]\n"
                          " ts.append(time.perf_counter()-t);cs.append(time.process_time()-p)\n"
                          "n=sum(len(c[x]) for x in c.sections())\n"
                          "print(statistics.median(ts),statistics.median(cs),n,got[0])' '" +
                          file.string() + "' " + std::to_string(runs);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  const int status = ::pclose(f);
  if (!got || status != 0) return {};
  Times t;
  int values = 0;
  char first[64] = {};
  if (std::sscanf(line, "%lf %lf %d %63s", &t.wall, &t.cpu, &values, first) != 4) return {};
  if (values != expected_values + 4 || std::strcmp(first, "dword:00000409") != 0) {
    std::fprintf(stderr, "configparser read %d values and dwDefOption %s\n", values, first);
    return {};
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  fs::path parent = VANU_BENCH_DEFAULT_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--dir") == 0) {
      parent = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  std::string templ = (parent / "bench-settings-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = templ;
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  const fs::path file = root / "VanuVanu" / "registry.ini";
  fs::create_directories(file.parent_path());

  const Case cases[] = {
      {"2 000 values", 2000},
      {"20 000 values", 20000},
      {"40 000 values", 40000},
  };
  std::printf("settings start-up (RD_CreateDefaults; RD_Open, RD_Get, RD_Close; RD_Open, RD_Get x2, RD_Close),\n"
              "median of %d runs, each a fresh process; "
              "reference: configparser reading the same file and the same values\n",
              runs);
  std::printf("%-20s %8s | %10s %10s %7s | %10s %10s %7s\n", "file of about 1 MiB", "bytes", "wall ms",
              "reference", "ratio", "cpu ms", "reference", "ratio");
  int failures = 0;
  for (const Case& c : cases) {
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << MakeFile(c);
    }
    std::vector<double> walls, cpus;
    for (int r = 0; r < runs; ++r) {
      const Times t = StartupOnce();
      if (t.wall < 0) {
        std::fprintf(stderr, "%s: start-up failed\n", c.label);
        ++failures;
        break;
      }
      walls.push_back(t.wall);
      cpus.push_back(t.cpu);
    }
    const Times ref = Reference(file, runs, c.values);
    if (ref.wall < 0) {
      std::fprintf(stderr, "%s: configparser failed\n", c.label);
      ++failures;
    }
    if (walls.size() != static_cast<size_t>(runs) || ref.wall < 0) continue;
    const double wall = Median(walls);
    const double cpu = Median(cpus);
    std::printf("%-20s %8ju | %10.2f %10.2f %7.3f | %10.2f %10.2f %7.3f\n", c.label,
                static_cast<uintmax_t>(fs::file_size(file)), wall * 1e3, ref.wall * 1e3, wall / ref.wall, cpu * 1e3,
                ref.cpu * 1e3, cpu / ref.cpu);
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
