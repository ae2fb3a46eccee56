// Starting programs and documents through the shell, and waiting for
// processes. Programs are started directly (posix_spawn), never through a
// shell: the parameter text is split into arguments as the Windows command
// line is, so that every argument reaches the child exactly.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/system/module.h"
#include "platform/ui/window.h"

namespace win {

inline constexpr ULONG SEE_MASK_DEFAULT = 0x0;
inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x40;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

// Results in hInstApp (and of ShellExecuteW) when a start fails; above 32
// means success.
inline constexpr int SE_ERR_FNF = 2;
inline constexpr int SE_ERR_PNF = 3;
inline constexpr int SE_ERR_ACCESSDENIED = 5;
inline constexpr int SE_ERR_OOM = 8;
inline constexpr int SE_ERR_BAD_FORMAT = 11;
inline constexpr int SE_ERR_NOASSOC = 31;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;        // null or "open"
  LPCWSTR lpFile;        // a program, or a document to open with the desktop's viewer
  LPCWSTR lpParameters;  // the program's parameter text
  LPCWSTR lpDirectory;   // working directory; null or empty: inherited
  int nShow;
  HINSTANCE hInstApp;    // out: a code of 32 or less on failure
  HANDLE hProcess;       // out, with SEE_MASK_NOCLOSEPROCESS: the process
};

// Starts the file: an executable file is run with the parameters; any other
// existing file is opened with the desktop's viewer (xdg-open). A program
// shown (any nShow but SW_HIDE) gets a console of the dialog layer
// (platform/ui/console.h); hidden, it gets no input and its output is
// dropped. FALSE on failure, with the last error set and hInstApp holding
// SE_ERR_FNF (no such file), SE_ERR_PNF (no such folder, also for a missing
// working directory), SE_ERR_ACCESSDENIED, SE_ERR_OOM, SE_ERR_BAD_FORMAT (not
// a program the system can run) or SE_ERR_NOASSOC (no viewer).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
// The same without a process handle; returns the code (above 32: started).
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show);

// STILL_ACTIVE (259) while the process runs. A process that ended by a
// signal has the code 128 + the signal's number, as a shell reports it.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);

// A process handle is waited for with WaitForSingleObject (platform/system/
// sync.h) and closed with CloseHandle; closing it leaves the process running.

// The parameter text split into arguments as the Windows command line is
// split: blanks and tabs separate arguments outside double quotes; a double
// quote starts or ends a quoted part (two in a row inside one stand for a
// literal quote); 2n backslashes before a quote become n and the quote
// works as a quote, 2n+1 become n and a literal quote; other backslashes
// are literal.
std::vector<std::u16string> SplitCommandLine(std::u16string_view parameters);

}  // namespace win
