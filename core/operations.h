// The encrypt, decrypt and verify operations behind the main window's
// buttons. The handlers run on the dialog's thread, read the window's
// controls by id, collect the key and start one job thread; the jobs run the
// engines, show the result and clear `busy` as their last action.
#pragma once

#include "platform/base/types.h"
#include "platform/ui/dialog.h"

namespace vanu {

using namespace win;

// Controls of the main window that the operations read.
inline constexpr int IDC_INPUT = 1005;
inline constexpr int IDC_PROGRESS_MAIN = 1012;
inline constexpr int IDC_PROGRESS_SMALL = 1013;
inline constexpr int IDC_MODE_PASSWD = 1007;
inline constexpr int IDC_MODE_CARD = 1008;
inline constexpr int IDC_MODE_DUAL = 1009;
inline constexpr int IDC_WORK_DIRECTORY = 1014;
inline constexpr int IDC_VERIFY = 1015;
inline constexpr int IDC_COMPRESS = 1016;
inline constexpr int IDC_VERIFY_ONLY = 1017;
inline constexpr int IDC_7Z = 1018;
inline constexpr int IDC_NO_DIR = 1019;
inline constexpr int IDC_NO_MAKE_DIRECTORY = 1020;
inline constexpr int IDC_AES_PLUS = 1021;

inline constexpr COLORREF kVerifyBarColour = 0xCCFF33;

void OnEncrypt(CDialog& window);
void OnDecrypt(CDialog& window);
void OnCancel();

DWORD EncryptJob(LPVOID);
DWORD DecryptJob(LPVOID);
DWORD VerifyJob(LPVOID);
DWORD VerifyArchiveJob(LPVOID);

void ProgressStartCrypt();
void ProgressStartVerify();
void ProgressReset();

// Waits until the thread of the last job started has returned. A job clears
// `busy` just before its thread ends, so shutdown (and tests) wait here
// before the job resources go away.
void WaitForLastJob();

}  // namespace vanu
