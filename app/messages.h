// The program's message table (ids 131 to 182, English and Japanese) and the
// application's message box.
#pragma once

#include <span>

#include "platform/ui/msgbox.h"
#include "platform/ui/resource.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

// Messages named by the code that shows them.
inline constexpr UINT kMsgSuccess = 131;
inline constexpr UINT kMsgInitializeFail = 133;
inline constexpr UINT kMsgEncryptionSuccess = 134;
inline constexpr UINT kMsgDropHint = 135;
inline constexpr UINT kMsgBusy = 140;
inline constexpr UINT kMsgInputFilename = 141;
inline constexpr UINT kMsgSelectFolder = 152;
inline constexpr UINT kMsgInputPassword = 155;
inline constexpr UINT kMsgPasswordTooLong = 156;
inline constexpr UINT kMsgCertificatePrefix = 161;
inline constexpr UINT kMsgPasswordUnmatch = 164;
inline constexpr UINT kMsgPermissionDenySkip = 171;
inline constexpr UINT kMsgRsaDecryptError = 182;

// The whole table, in id order.
std::span<const StringResource> MessageTable();

// Loads message `id` in the interface language into `buffer`, cut to
// capacity - 1 units. Returns the number of units, 0 for an unknown id.
int LoadMessage(UINT id, LPWSTR buffer, int capacity);

// Shows message `id` in the application's message box (caption the
// program's name, owner the window on top) and returns the button pressed.
// Default: OK with the warning icon; MB_ICONINFORMATION for successes,
// MB_YESNO | MB_ICONQUESTION for questions.
int ShowMessage(UINT id, UINT type = MB_OK | MB_ICONEXCLAMATION);

// Fills the format message `id` (161, 171, 182) with the arguments into a
// buffer of `capacity` units; returns the number of units written.
int FormatMessageText(LPWSTR buffer, size_t capacity, UINT id, ...);
// Formats message `id` and shows it.
int ShowMessageFormat(UINT id, UINT type, ...);

}  // namespace vanu
