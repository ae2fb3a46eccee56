// The error reporters: one message box per failing system call with the
// call's name, the error code, the system's text for the code and the fixed
// line number of the call site. All return 0, so a caller reports and fails
// in one statement.
#pragma once

#include "platform/base/types.h"

namespace vanu {

using namespace win;

int ReportError(LPCWSTR text, DWORD code, int line);
int ReportReadError(LPCWSTR text, int line);  // code 23 (data error) built in
int ReportStatus(DWORD code);
int ReportAccessDenied();
// Shows the text for a shell-execute result of 32 or less.
int ShowShellExecuteError(DWORD code);

// The composed texts, as shown; exposed for the command-line front end and tests.
void ComposeError(LPWSTR out, LPCWSTR text, DWORD code, int line);
void ComposeReadError(LPWSTR out, LPCWSTR text, int line);
void ComposeStatus(LPWSTR out, DWORD code);
void ComposeAccessDenied(LPWSTR out);
LPCWSTR ShellExecuteErrorText(DWORD code);

inline constexpr DWORD kReportBufferUnits = 1024;

}  // namespace vanu
