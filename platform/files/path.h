// Path services beyond the basic helpers of file.h: the temporary folder,
// joining, extensions. The separator is '/', the only root is "/", and
// there are no drives or network shares.
#pragma once

#include "platform/base/types.h"

namespace win {

// The temporary folder: $TMPDIR when set and not empty, else "/tmp", always
// with a final separator. Returns the number of units written without the
// terminator; when `size` is too small, nothing is written and the size
// needed (terminator included) is returned; 0 on failure.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// `dir` and `file` joined with one separator into `dest` (MAX_PATH units);
// an absolute `file` stands alone. Either may be null or empty. Returns
// `dest`, or null (with `dest` emptied) when the result does not fit. `dest`
// may be the same buffer as `dir`.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);

// The extension of the last component: from its last '.' on, or the
// terminator when it has none.
LPWSTR PathFindExtensionW(LPCWSTR path);
// Removes the extension of the last component.
void PathRemoveExtensionW(LPWSTR path);
// Replaces (or adds) the extension of the last component in a buffer of
// MAX_PATH units; FALSE, leaving the path as it was, when it does not fit.
BOOL PathRenameExtensionW(LPWSTR path, LPCWSTR extension);

// There are no network shares: always FALSE.
BOOL PathIsUNCServerShareW(LPCWSTR path);
BOOL PathIsUNCServerW(LPCWSTR path);

}  // namespace win
