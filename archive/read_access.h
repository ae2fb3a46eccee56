// The read-access check before a folder is packed: the folder tree is
// walked for folders that cannot be listed, and the user decides for each
// whether to skip it or to stop. Controlled by dwUnlhaOption. Runs on the
// dialog's thread; the walk state is static and must not be entered twice.
#pragma once

#include "platform/base/types.h"

namespace vanu {

using namespace win;

// Result classes of a walk (callers test only these bits; the low bits hold
// the number of the step that failed).
inline constexpr DWORD kWalkFailure = 0x80000000;
inline constexpr DWORD kWalkPathTooLong = 0x40000000;
inline constexpr DWORD kWalkListingChanged = 0x20000000;
inline constexpr DWORD kWalkStopped = 0x10000000;
inline constexpr DWORD kWalkNotFolder = 0x08000000;

// Checks g_job.inputPath as dwUnlhaOption asks, moving g_job.progressSmall
// (range 0..18) while it walks. 1 when the check is off or found nothing to
// stop for; 0 when the encrypt request must stop (every message shown).
int CheckReadAccess();

// Validates g_job.inputPath, resets the walk state and walks the tree.
DWORD BeginFolderCheck(BOOL skipSystem);

// Walks the folder named by the walk path; on success the walk path is its
// parent again (unchanged for the root).
DWORD CheckFolder();

// Lists the folder named by the walk path again from the start, confirms
// by the digest of its names that it is the listing it was (`count`
// entries), and leaves the first subfolder at index `from` or later in the
// remembered-name buffer with its index in `found` (`count` when there is
// none).
DWORD FetchEntry(DWORD from, const BYTE digest[16], DWORD count, DWORD* found);

// The walk path as it was when the walk ended (shown after message 168).
LPCWSTR WalkPath();
// Listings opened by the last run of the check, for tests and the benchmark.
DWORD WalkListings();

}  // namespace vanu
