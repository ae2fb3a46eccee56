// The walk keeps constant memory: one walk path that grows by a component
// on each descent, one scratch path, one remembered name, and at most one
// listing and one hash open, never across a descent. Each folder level keeps
// its entry count, the index reached and the digest of its names.
//
// A folder is listed once from the start to the end, hashing every name
// (the digest), and the first subfolder found on the way is remembered.
// After the walk comes back from that subfolder the folder is listed again
// in full, to confirm by its digest that it has not changed meanwhile and
// to find the next subfolder after the one just walked. A folder without
// subfolders is thus listed once, and the work grows with the number of
// entries plus the subfolders times the size of their parent folders.
//
// Symbolic links are not descended into: the archiver stores them as links,
// and a link back up the tree would otherwise be walked until the path
// grows too long.
#include "archive/read_access.h"

#include <cstring>

#include "app/messages.h"
#include "app/settings.h"
#include "core/job_state.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/crypto/crypt.h"
#include "platform/files/file.h"
#include "platform/files/folders.h"
#include "platform/files/path.h"
#include "platform/ui/msgbox.h"

namespace vanu {
namespace {

constexpr UINT kMsgCheckFail = 165;
constexpr UINT kMsgNotFolder = 167;
constexpr UINT kMsgMaxPathOver = 168;
constexpr int kProgressTop = 18;
constexpr DWORD kEntriesPerStep = 20;

struct WalkState {
  WCHAR path[MAX_PATH];
  WCHAR scratch[MAX_PATH];
  WCHAR name[MAX_PATH];
  WIN32_FIND_DATAW data;
  HANDLE listing;
  HCRYPTHASH hash;
  BOOL skipSystem;
  DWORD examined;  // entries read from listings: drives the activity bar
  DWORD listings;
};

WalkState g_walk;

// Moves the activity bar one step every kEntriesPerStep entries: it empties
// step by step and jumps back to full after 19 steps.
void Tick() {
  const DWORD n = g_walk.examined++;
  if (n % kEntriesPerStep == 0) {
    SendMessageW(g_job.progressSmall, PBM_SETPOS, static_cast<WPARAM>(kProgressTop - (n / kEntriesPerStep) % 19), 0);
  }
}

void CloseListingAndHash() {
  if (g_walk.hash != 0) CryptDestroyHash(g_walk.hash);
  g_walk.hash = 0;
  if (g_walk.listing != nullptr && g_walk.listing != INVALID_HANDLE_VALUE) FindClose(g_walk.listing);
  g_walk.listing = nullptr;
}

DWORD Fail(DWORD klass, DWORD step) {
  CloseListingAndHash();
  return klass | step;
}

bool IsSubfolder(const WIN32_FIND_DATAW& d) {
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  const WCHAR* n = d.cFileName;
  return !(n[0] == u'.' && (n[1] == 0 || (n[1] == u'.' && n[2] == 0)));
}

// The listing could not be opened; its error is the last error.
constexpr DWORD kNotOpened = 0xFFFFFFFF;

// Lists the folder named by the walk path in full: the digest of all names
// and their number, and the first subfolder at index `from` or later (its
// name in g_walk.name, its index in `found`; `count` when there is none).
// `too_long` is the class for a pattern that does not fit.
DWORD ListFolder(DWORD from, BYTE digest[16], DWORD* count, DWORD* found, DWORD too_long) {
  if (PathCombineW(g_walk.scratch, g_walk.path, u"*") == nullptr) return too_long | 1;
  g_walk.listing = FindFirstFileW(g_walk.scratch, &g_walk.data);
  if (g_walk.listing == INVALID_HANDLE_VALUE) {
    g_walk.listing = nullptr;
    return kNotOpened;
  }
  ++g_walk.listings;
  if (!CryptCreateHash(g_job.baseProvider, CALG_MD5, 0, 0, &g_walk.hash)) {
    g_walk.hash = 0;
    return Fail(kWalkFailure, 2);
  }
  DWORD n = 0;
  *found = kNotOpened;
  do {
    Tick();
    const WCHAR* name = g_walk.data.cFileName;
    const DWORD units = static_cast<DWORD>(lstrlenW(name));
    if (!CryptHashData(g_walk.hash, reinterpret_cast<const BYTE*>(name), units * sizeof(WCHAR), 0)) {
      return Fail(kWalkFailure, 3);
    }
    if (*found == kNotOpened && n >= from && IsSubfolder(g_walk.data)) {
      *found = n;
      CopyStringW(g_walk.name, MAX_PATH, name);
    }
    ++n;
  } while (FindNextFileW(g_walk.listing, &g_walk.data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return Fail(kWalkFailure, 4);
  DWORD size = 16;
  if (!CryptGetHashParam(g_walk.hash, HP_HASHVAL, digest, &size, 0) || size != 16) return Fail(kWalkFailure, 5);
  CloseListingAndHash();
  *count = n;
  if (*found == kNotOpened) *found = n;
  return 0;
}

// Step 6 of a folder: back to its parent.
DWORD LeaveFolder() {
  if (PathRemoveFileSpecW(g_walk.path)) return 0;
  return (PathIsRootW(g_walk.path) || PathIsUNCServerShareW(g_walk.path)) ? 0 : (kWalkFailure | 20);
}

}  // namespace

LPCWSTR WalkPath() { return g_walk.path; }
DWORD WalkListings() { return g_walk.listings; }

DWORD FetchEntry(DWORD from, const BYTE digest[16], DWORD count, DWORD* found) {
  BYTE now[16];
  DWORD entries = 0;
  const DWORD r = ListFolder(from, now, &entries, found, kWalkPathTooLong);
  if (r == kNotOpened) return GetLastError() == ERROR_ACCESS_DENIED ? (kWalkStopped | 10) : (kWalkFailure | 10);
  if (r != 0) return r;
  if (entries <= from) return kWalkFailure | 11;
  if (entries != count || std::memcmp(now, digest, 16) != 0) return kWalkListingChanged | 12;
  return 0;
}

DWORD CheckFolder() {
  BYTE digest[16];
  DWORD count = 0;
  DWORD found = 0;
  DWORD r = ListFolder(0, digest, &count, &found, kWalkFailure);
  if (r == kNotOpened) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(g_walk.path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kWalkFailure | 13;
    if (g_walk.skipSystem && (attributes & FILE_ATTRIBUTE_SYSTEM)) return LeaveFolder();
    if (error != ERROR_ACCESS_DENIED) return kWalkFailure | 14;
    WCHAR format[64];
    if (LoadMessage(kMsgPermissionDenySkip, format, 64) == 0) return kWalkFailure | 15;
    WCHAR text[388];
    FormatW(text, 388, format, g_walk.path);
    if (AfxMessageBox(text, MB_YESNO | MB_ICONQUESTION) != IDYES) return kWalkStopped | 16;
    return LeaveFolder();
  }
  if (r != 0) return r;
  while (found < count) {
    if (PathCombineW(g_walk.scratch, g_walk.path, g_walk.name) == nullptr) return kWalkPathTooLong | 17;
    CopyStringW(g_walk.path, MAX_PATH, g_walk.scratch);
    r = CheckFolder();
    if (r != 0) return r;
    const DWORD next = found + 1;
    if (next >= count) break;
    r = FetchEntry(next, digest, count, &found);
    if (r != 0) return r;
  }
  return LeaveFolder();
}

DWORD BeginFolderCheck(BOOL skipSystem) {
  CloseListingAndHash();
  g_walk.path[0] = 0;
  g_walk.scratch[0] = 0;
  g_walk.name[0] = 0;
  g_walk.examined = 0;
  g_walk.listings = 0;
  CopyStringW(g_walk.path, MAX_PATH, g_job.inputPath);
  g_walk.skipSystem = skipSystem;
  if (!PathIsRootW(g_walk.path) && !PathIsUNCServerShareW(g_walk.path)) {
    const DWORD attributes = GetFileAttributesW(g_walk.path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return kWalkNotFolder | 30;
    }
  }
  if (!CopyStringW(g_walk.scratch, MAX_PATH, g_walk.path)) return kWalkFailure | 31;
  const int len = lstrlenW(g_walk.scratch);
  if (len > 1 && g_walk.scratch[len - 1] == u'/') g_walk.scratch[len - 1] = 0;
  if (PathIsUNCServerW(g_walk.scratch)) return kWalkNotFolder | 32;
  return CheckFolder();
}

int CheckReadAccess() {
  DWORD option = 0;
  if (!RD_Open()) return 0;
  const int read = RD_Get(kUnlhaOption, &option);
  RD_Close();
  if (!read) return 0;
  if ((option & (kUnlhaCheck | kUnlhaSkipSystem)) == 0) return 1;
  const BOOL skipSystem = (option & kUnlhaSkipSystem) != 0;
  DWORD r = BeginFolderCheck(skipSystem);
  if (r & kWalkListingChanged) r = BeginFolderCheck(skipSystem);
  if (r & kWalkFailure) {
    ShowMessage(kMsgCheckFail);
  } else if (r & kWalkNotFolder) {
    ShowMessage(kMsgNotFolder);
  } else if (r & kWalkPathTooLong) {
    ShowMessage(kMsgMaxPathOver);
    AfxMessageBox(g_walk.path, MB_OK | MB_ICONEXCLAMATION);
  } else if (r & kWalkStopped) {
    // The user said so; nothing more to show.
  } else if (r == 0) {
    return 1;
  } else {
    ShowMessage(kMsgCheckFail);  // a listing that changed during both runs
  }
  return 0;
}

}  // namespace vanu
