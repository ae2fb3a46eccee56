// Volumes: the mount point that holds a path and its sector size.
#pragma once

#include "platform/base/types.h"

namespace win {

// Writes the mount point of the file system that holds `path` to `volume`
// (with a trailing '/'). The path need not exist: its nearest existing
// ancestor decides.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volume, DWORD capacity);

// The logical sector size of the volume at `root` is what unbuffered I/O must
// be aligned to: the file system's direct-I/O offset alignment where the
// kernel reports it (it does so for files, not for folders, so `root` may
// also name an existing file on the volume, which is then asked), else the
// block device's logical block size, else 512. Clusters are the file
// system's fragments; counts saturate at 0xFFFFFFFF.
BOOL GetDiskFreeSpaceW(LPCWSTR root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* free_clusters, DWORD* total_clusters);

}  // namespace win
