/*
 * Builds and shows the reporters' messages. Each Compose function formats into a caller buffer of
 * kReportBufferUnits units, adding the system's text for the code when FormatMessageW has one.
 * Each Report function composes into a stack buffer and shows it in an exclamation message box
 * through Show, whose 0 becomes the reporter's result. Shell-execute results get fixed texts
 * instead of system ones.
 */
#include "core/report.h"

#include "platform/base/error.h"
#include "platform/ui/msgbox.h"
#include "platform/base/wstr.h"

namespace vanu {
namespace {

// The system's text for a code, released on scope exit; null when unknown.
class SystemText {
 public:
  explicit SystemText(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to a buffer it allocates,
    // hence the cast of text_'s address and the LocalFree in the destructor.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text_), 0, nullptr);
  }
  ~SystemText() {
    if (text_ != nullptr) LocalFree(text_);
  }
  // Copying is deleted so that only one object ever frees the buffer.
  SystemText(const SystemText&) = delete;
  SystemText& operator=(const SystemText&) = delete;
  const WCHAR* get() const { return text_; }

 private:
  WCHAR* text_ = nullptr;
};

int Show(LPCWSTR message) {
  AfxMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
  return 0;
}

}  // namespace

void ComposeError(LPWSTR out, LPCWSTR text, DWORD code, int line) {
  const SystemText sys(code);
  if (sys.get() != nullptr) {
    // Example: site 455, text "CryptCreateHash() FAIL" and code 5 give "455 : CryptCreateHash()
    // FAIL 00000005 " followed by the system text.
    FormatW(out, kReportBufferUnits, u"%d : %s %08X %s\n", line, text, code, sys.get());
  } else {
    FormatW(out, kReportBufferUnits, u"%d : %s %08X\n", line, text, code);
  }
}

void ComposeReadError(LPWSTR out, LPCWSTR text, int line) {
  const SystemText sys(ERROR_CRC);
  if (sys.get() != nullptr) {
    // Unlike ComposeError, the site is printed in hex, so site 193 appears as 00C1, and the system
    // text goes on its own line.
    FormatW(out, kReportBufferUnits, u"%s %04X %08X\n%s\n", text, line, ERROR_CRC, sys.get());
  } else {
    FormatW(out, kReportBufferUnits, u"%s %04X %08X\n", text, line, ERROR_CRC);
  }
}

void ComposeStatus(LPWSTR out, DWORD code) {
  const SystemText sys(code);
  if (sys.get() != nullptr) {
    // Here the system text comes before the code. Without text, the message is ERROR and the code.
    FormatW(out, kReportBufferUnits, u"%s %08X\n", sys.get(), code);
  } else {
    FormatW(out, kReportBufferUnits, u"ERROR %08X\n", code);
  }
}

void ComposeAccessDenied(LPWSTR out) {
  const SystemText sys(ERROR_ACCESS_DENIED);
  if (sys.get() != nullptr) {
    FormatW(out, kReportBufferUnits, u"%s %08X %d\n", sys.get(), ERROR_ACCESS_DENIED, 1076);
  } else {
    FormatW(out, kReportBufferUnits, u"ERROR %08X %d\n", ERROR_ACCESS_DENIED, 1076);
  }
}

int ReportError(LPCWSTR text, DWORD code, int line) {
  WCHAR message[kReportBufferUnits];
  ComposeError(message, text, code, line);
  return Show(message);
}

int ReportReadError(LPCWSTR text, int line) {
  WCHAR message[kReportBufferUnits];
  ComposeReadError(message, text, line);
  return Show(message);
}

int ReportStatus(DWORD code) {
  WCHAR message[kReportBufferUnits];
  ComposeStatus(message, code);
  return Show(message);
}

int ReportAccessDenied() {
  WCHAR message[kReportBufferUnits];
  ComposeAccessDenied(message);
  return Show(message);
}

// Any code not listed, such as 1 or anything above 32, gets the generic text.
LPCWSTR ShellExecuteErrorText(DWORD code) {
  switch (code) {
    case 0: return u"The operating system is out of memory or resources.";
    case 2: return u"The specified file was not found.";
    case 3: return u"The specified path was not found.";
    case 5: return u"The operating system denied access to the specified file.";
    case 8: return u"There was not enough memory to complete the operation.";
    case 11: return u"The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image).";
    case 26: return u"A sharing violation occurred.";
    case 27: return u"The file name association is incomplete or invalid.";
    case 28: return u"The DDE transaction could not be completed because the request timed out.";
    case 29: return u"The DDE transaction failed.";
    case 30:
      return u"The Dynamic Data Exchange (DDE) transaction could not be completed\n"
             u"because other DDE transactions were being processed.";
    case 31:
      return u"There is no application associated with the given file name extension.\n"
             u"This error will also be returned if you attempt to print a file that is not printable.";
    case 32: return u"The specified DLL was not found.";
    default: return u"ShellExecute() FAIL";
  }
}

// Unlike the other reporters, this returns the message box's result rather than 0.
int ShowShellExecuteError(DWORD code) { return AfxMessageBox(ShellExecuteErrorText(code), MB_OK | MB_ICONEXCLAMATION); }

}  // namespace vanu
