// Folders to and from 7z archives through the console archiver `7zr`, which
// lies beside the program's executable: packing a folder into a temporary
// archive, unpacking and testing archives, deleting temporary archives.
// Every function that returns int gives 1 on success and 0 after the one
// message box that explains the failure (or none, when the user declined).
#pragma once

#include "platform/base/types.h"
#include "platform/ui/window.h"

namespace vanu {

using namespace win;

inline constexpr WCHAR kArchiverName[] = u"7zr";
inline constexpr WCHAR kExclusionListName[] = u"_VanuVanu.txt";
inline constexpr WCHAR kTempArchivePrefix[] = u"vnu";
inline constexpr DWORD kParameterUnits = 2048;

// Starts `program` with `parameters` in `directory` (null: inherited) with
// its console shown, waits for it and judges its exit code: 1 for 0, else
// "7zr Exit Code %08X" (warnings, code 1, included).
int RunArchiver(HWND owner, LPCWSTR program, LPCWSTR parameters, LPCWSTR directory);

// `name` placed beside the executable, into `buffer` of MAX_PATH units.
// 1, or 0 without a message (callers show "ModuleFileAppend() FAIL").
int ModuleFileAppend(LPWSTR buffer, LPCWSTR name);

// The exclusion switch for `folder` into `out` (MAX_PATH units):
// -xr@"<folder>/_VanuVanu.txt" when that file exists, else empty.
int BuildExclusionSwitch(LPCWSTR folder, LPWSTR out);

// Packs the folder g_job.inputPath into a new temporary archive "vnu<hex>.7z"
// in `workDirectory` (null or empty: the temporary folder), whose path is
// left in `archive` (MAX_PATH units, empty on entry) as soon as it is
// named. `compress` chooses level 9 over 1; `noDir` stores the contents
// without the folder's own name. On 0 the caller deletes what `archive`
// names with DeleteTempArchive when it is not empty.
int PackFolder(HWND owner, LPWSTR archive, LPCWSTR workDirectory, BOOL compress, BOOL noDir);

// Unpacks the archive g_job.outputPath into g_job.extractFolder, into a new
// folder named after g_job.inputPath without its extension unless
// g_job.noMakeDirectory is set. A folder that exists already is refused
// (message 159) before the archiver starts.
int UnpackArchive(LPCWSTR workDirectory);

// Tests the archive `archive` with the archiver.
int TestArchive(LPCWSTR archive);

// Deletes the temporary archive `path` (only when its name begins with
// "vnu") and the file of the same name with the extension ".tmp". Rewrites
// the buffer (MAX_PATH units).
void DeleteTempArchive(LPWSTR path);

// The parameter texts, for callers that show or check them. Each returns
// the number of units written, or -1 when the text does not fit into
// kParameterUnits.
int FormatPackParameters(LPWSTR out, LPCWSTR exclusion, WCHAR level, LPCWSTR workDirectory, LPCWSTR archive,
                         LPCWSTR folder);  // folder null: contents only (./*)
int FormatUnpackParameters(LPWSTR out, LPCWSTR workDirectory, LPCWSTR outputFolder, LPCWSTR archive);
int FormatTestParameters(LPWSTR out, LPCWSTR archive);

// A path that the quoted parameter formats cannot carry: one with a double
// quote, or ending in a backslash (which would take the closing quote for
// a literal one). The archiver would receive other arguments than meant.
bool PathUnfitForArchiver(LPCWSTR path);

}  // namespace vanu
