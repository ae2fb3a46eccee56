#include "pipeline/pipeline.h"
#include "pipeline/pipeline_internal.h"
#include "platform/files/volume.h"

namespace vanu {

DWORD CheckSectorSize(LPCWSTR path) {
  WCHAR root[MAX_PATH];
  if (!GetVolumePathNameW(path, root, MAX_PATH)) return 0;
  if (PathAddBackslashW(root) == nullptr) return 0;
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD total_clusters = 0;
  // The direct-I/O alignment is known for a file, not for the folder at the
  // volume's root: an existing file is asked itself.
  const DWORD attributes = GetFileAttributesW(path);
  const bool file = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (!GetDiskFreeSpaceW(file ? path : root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                         &total_clusters)) {
    return 0;
  }
  return bytes_per_sector >= 1 && bytes_per_sector <= pipeline::kSectorLimit &&
                 pipeline::kSectorLimit % bytes_per_sector == 0
             ? 1
             : 0;
}

}  // namespace vanu
