// The settings store: four values of the key "Software\Tamsel\VanuVanu"
// under the current user, read and written between RD_Open and RD_Close
// within one handler on the dialog's thread. Every operation returns 1, or 0
// after reporting the failure with its line number.
#pragma once

#include "platform/settings/registry.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

inline constexpr WCHAR kSettingsKeyPath[] = u"Software\\Tamsel\\VanuVanu";
inline constexpr WCHAR kDefOption[] = u"dwDefOption";
inline constexpr WCHAR kWorkDirectoryFlag[] = u"dwWorkDirectory";
inline constexpr WCHAR kWorkDirectory[] = u"szWorkDirectory";
inline constexpr WCHAR kUnlhaOption[] = u"dwUnlhaOption";

// Bits of dwDefOption: the start-up state of the main window's controls.
inline constexpr DWORD kDefPasswd = 0x001;
inline constexpr DWORD kDefIcCard = 0x002;
inline constexpr DWORD kDefDual = 0x004;
inline constexpr DWORD kDefVerify = 0x008;
inline constexpr DWORD kDefCompress = 0x010;
inline constexpr DWORD kDefVerifyOnly = 0x020;
inline constexpr DWORD kDef7z = 0x040;
inline constexpr DWORD kDefNoDir = 0x080;
inline constexpr DWORD kDefNoMakeDirectory = 0x100;
inline constexpr DWORD kDefMultithread = 0x400;
inline constexpr DWORD kDefAesPlus = 0x800;

// Bits of dwUnlhaOption: the read-access check before packing a folder.
inline constexpr DWORD kUnlhaCheck = 0x1;
inline constexpr DWORD kUnlhaSkipSystem = 0x2;

inline constexpr DWORD kDefaultDefOption = kDefPasswd;
inline constexpr DWORD kDefaultWorkDirectoryFlag = 0;
inline constexpr DWORD kDefaultUnlhaOption = kUnlhaCheck | kUnlhaSkipSystem;

// szWorkDirectory is read into MAX_PATH units (520 bytes).
inline constexpr DWORD kWorkDirectoryUnits = MAX_PATH;

// The store's open key; null while closed.
extern HKEY settingsKey;

// Creates or opens the key with full access.
int RD_Open();
// Closes the key if open; safe when already closed.
void RD_Close();
// Reads a 4-byte value. A stored value shorter than 4 bytes reads
// zero-extended; a longer one fails.
int RD_Get(LPCWSTR name, DWORD* value);
// Writes a REG_DWORD of 4 bytes.
int RD_Set(LPCWSTR name, DWORD value);
// Reads szWorkDirectory into `buffer` of kWorkDirectoryUnits units; the result
// is always terminated (a stored value that leaves no room for the
// terminator fails like an over-long one).
int RD_GetString(LPWSTR buffer);
// Writes szWorkDirectory as REG_SZ with its terminator (at most 520
// characters are stored).
int RD_SetString(LPCWSTR value);
// Opens the key, writes the default of every value that cannot be read,
// closes the key.
int RD_CreateDefaults();

}  // namespace vanu
