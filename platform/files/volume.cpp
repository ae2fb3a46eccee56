/*
 * Finds the mount point holding a path, and reports sector size, cluster size and block counts for
 * a volume. GetVolumePathNameW makes the path absolute and climbs to its nearest existing
 * ancestor. It resolves that ancestor with realpath, then keeps climbing while the parent has the
 * same st_dev. GetDiskFreeSpaceW takes block counts from statvfs. It probes the sector size from
 * statx direct-I/O alignment, then sysfs, then 512, and divides the fragment size by it.
 */
#include "platform/files/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"

namespace win {
namespace {

// "/a/b" gives "/a"; "/a" and any string without a slash give "/".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  // An empty result signals a getcwd failure, with errno left for the caller.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  std::string base = cwd;
  if (base.back() != '/') base.push_back('/');
  return base + path;
}

// The logical block size of a block device from sysfs, 0 when unknown. A
// partition has no queue of its own; its disk's applies.
DWORD BlockDeviceSectorSize(dev_t dev) {
  char path[96];
  for (const char* queue : {"queue", "../queue"}) {
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/logical_block_size", major(dev), minor(dev), queue);
    // The "e" mode flag opens the sysfs file close-on-exec.
    if (FILE* f = std::fopen(path, "re")) {
      unsigned size = 0;
      const int n = std::fscanf(f, "%u", &size);
      std::fclose(f);
      if (n == 1 && size > 0) return size;
    }
  }
  return 0;
}

// Block counts above 32 bits clamp: 2^32 gives 0xFFFFFFFF.
DWORD Saturate(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volume, DWORD capacity) {
  if (path == nullptr || path[0] == 0 || volume == nullptr || capacity == 0) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  std::string p = Absolute(Utf16ToUtf8(path));
  if (p.empty()) return FailWithErrno(errno);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The nearest ancestor that exists.
  struct stat st;
  // Missing components are climbed past: "/mnt/x/new/file" walks up to "/mnt/x" if that exists.
  // Other stat errors are reported.
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return FailWithErrno(errno);
    if (p == "/") return FailWith(ERROR_PATH_NOT_FOUND);
    p = Parent(p);
  }
  char resolved[PATH_MAX];
  // Symlinks are resolved so the device climb follows the real location.
  if (::realpath(p.c_str(), resolved) == nullptr) return FailWithErrno(errno);
  std::string mount = resolved;
  // A file starts the climb from its folder. st is refreshed so st_dev belongs to that folder.
  if (!S_ISDIR(st.st_mode)) mount = Parent(mount);
  if (::stat(mount.c_str(), &st) != 0) return FailWithErrno(errno);
  // Climb while the parent lies on the same device.
  while (mount != "/") {
    const std::string up = Parent(mount);
    struct stat parent;
    if (::stat(up.c_str(), &parent) != 0) return FailWithErrno(errno);
    // The first ancestor on a different device ends the climb, making mount the file system's
    // root.
    if (parent.st_dev != st.st_dev) break;
    mount = up;
    st = parent;
  }
  if (mount.back() != '/') mount.push_back('/');
  const std::u16string out = Utf8ToUtf16(mount);
  if (!CopyStringW(volume, capacity, out.c_str())) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector, DWORD* free_clusters,
                       DWORD* total_clusters) {
  if (root == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (testhooks::ShouldFail("GetDiskFreeSpace")) return FALSE;
  const std::string p = Utf16ToUtf8(root);
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return FailWithErrno(errno);
  DWORD sector = 0;
  if (!testhooks::ForcedValue("SectorSize", &sector)) {
    struct statx sx;
    // The mask must be checked because a kernel may leave the alignment unreported, notably for
    // folders.
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
        sx.stx_dio_offset_align > 0) {
      sector = sx.stx_dio_offset_align;
    }
    if (sector == 0) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) sector = BlockDeviceSectorSize(st.st_dev);
    }
    if (sector == 0) sector = 512;
  }
  const unsigned long long fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // A 4096-byte fragment over 512-byte sectors gives 8; a fragment smaller than the sector gives
  // 1.
  const DWORD per_cluster = fragment >= sector ? static_cast<DWORD>(fragment / sector) : 1;
  if (bytes_per_sector != nullptr) *bytes_per_sector = sector;
  if (sectors_per_cluster != nullptr) *sectors_per_cluster = per_cluster;
  if (free_clusters != nullptr) *free_clusters = Saturate(vfs.f_bavail);
  if (total_clusters != nullptr) *total_clusters = Saturate(vfs.f_blocks);
  return TRUE;
}

}  // namespace win
