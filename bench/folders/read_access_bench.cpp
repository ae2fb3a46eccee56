// Times CheckReadAccess on two generated trees against
// `find DIR -type d -readable` on the same trees in the same run, and
// prints the median of each and their ratio:
//   - one folder of 30 000 files;
//   - 100 000 entries in 5 000 folders (50 folders of 99 subfolders, 19
//     files in each of the 5 000).
// For the single folder it also times the walk as first designed, which
// lists a folder of k entries k times in full: a sample of those listings
// is timed and the whole is estimated from it (--full runs all of them).
//
//   bench_read_access [--dir DIR] [--reps N] [--full]
#include <sys/stat.h>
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
#include "archive/read_access.h"
#include "core/job_state.h"
#include "platform/base/wstr.h"
#include "platform/crypto/crypt.h"
#include "platform/files/folders.h"
#include "platform/files/path.h"

namespace fs = std::filesystem;
using namespace vanu;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Touch(const fs::path& p) { std::ofstream(p).put('x'); }

std::string Name(const char* prefix, int n, const char* suffix = "") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%d%s", prefix, n, suffix);
  return buffer;
}

void MakeFlat(const fs::path& root, int files) {
  fs::create_directories(root);
  for (int i = 0; i < files; ++i) Touch(root / Name("IMG_", 100000 + i, ".jpg"));
}

void MakeTree(const fs::path& root) {
  for (int a = 0; a < 50; ++a) {
    const fs::path top = root / Name("d", a);
    fs::create_directories(top);
    for (int f = 0; f < 19; ++f) Touch(top / Name("f", f));
    for (int b = 0; b < 99; ++b) {
      const fs::path sub = top / Name("e", b);
      fs::create_directory(sub);
      for (int f = 0; f < 19; ++f) Touch(sub / Name("f", f));
    }
  }
}

double TimeCheck(const fs::path& root, DWORD* listings) {
  CopyStringW(g_job.inputPath, MAX_PATH, win::Utf8ToUtf16(root.string()).c_str());
  const auto start = Clock::now();
  const int r = CheckReadAccess();
  const double s = Seconds(start);
  if (r != 1) {
    std::fprintf(stderr, "CheckReadAccess failed on %s\n", root.c_str());
    std::exit(1);
  }
  *listings = WalkListings();
  return s;
}

double TimeFind(const fs::path& root) {
  const std::string cmd = std::string(VANU_BENCH_FIND) + " '" + root.string() + "' -type d -readable >/dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return Seconds(start);
}

// One full listing of `folder` as the first design's FetchEntry makes it:
// every name hashed, the j-th name kept.
void DesignedListing(const std::u16string& pattern, DWORD j) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  HCRYPTHASH hash = 0;
  CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &hash);
  WCHAR kept[MAX_PATH];
  DWORD n = 0;
  do {
    CryptHashData(hash, reinterpret_cast<const BYTE*>(data.cFileName), lstrlenW(data.cFileName) * 2, 0);
    if (n++ == j) CopyStringW(kept, MAX_PATH, data.cFileName);
  } while (FindNextFileW(h, &data));
  BYTE digest[16];
  DWORD size = 16;
  CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0);
  CryptDestroyHash(hash);
  FindClose(h);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = VANU_BENCH_DEFAULT_DIR;
  int reps = 5;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      base = argv[++i];
    } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--full")) {
      full = true;
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--reps N] [--full]\n", argv[0]);
      return 2;
    }
  }
  std::string templ = (base / "read-access-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = templ;
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  if (!OpenJobResources() ||
      !CryptAcquireContextA(&g_job.baseProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return 1;
  }
  RD_Open();
  RD_Set(kUnlhaOption, kUnlhaCheck);
  RD_Close();

  std::printf("generating trees in %s ...\n", work.c_str());
  const fs::path flat = work / "flat";
  const fs::path tree = work / "tree";
  MakeFlat(flat, 30000);
  MakeTree(tree);

  struct Case {
    const char* name;
    fs::path root;
  } cases[] = {{"one folder, 30000 files", flat}, {"5000 folders, 100000 entries", tree}};
  double worst = 0;
  for (const Case& c : cases) {
    std::vector<double> check, find;
    DWORD listings = 0;
    TimeCheck(c.root, &listings);  // warm the caches for both
    TimeFind(c.root);
    for (int r = 0; r < reps; ++r) {
      check.push_back(TimeCheck(c.root, &listings));
      find.push_back(TimeFind(c.root));
    }
    const double ratio = Median(check) / Median(find);
    worst = std::max(worst, ratio);
    std::printf("%-30s CheckReadAccess %8.1f ms (%u listings)   find -type d -readable %8.1f ms   ratio %.2f\n",
                c.name, Median(check) * 1e3, listings, Median(find) * 1e3, ratio);
  }

  // The walk as first designed on the single folder: k full listings.
  const std::u16string pattern = win::Utf8ToUtf16((flat / "*").string());
  const DWORD k = 30002;  // with "." and ".."
  const DWORD sample = full ? k : 200;
  const auto start = Clock::now();
  for (DWORD j = 0; j < sample; ++j) DesignedListing(pattern, j);
  const double measured = Seconds(start);
  const double whole = measured * k / sample;
  std::vector<double> check;
  DWORD listings = 0;
  for (int r = 0; r < reps; ++r) check.push_back(TimeCheck(flat, &listings));
  std::printf("%-30s listing it once per entry (%u listings): %.1f s%s   ratio to CheckReadAccess %.0f\n",
              "one folder, 30000 files", k, whole, full ? "" : (" (estimated from " + std::to_string(sample) +
                                                                " listings)").c_str(),
              whole / Median(check));
  std::printf("RESULT read-access worst ratio to find %.2f (target 5)\n", worst);
  fs::remove_all(work);
  return 0;
}
