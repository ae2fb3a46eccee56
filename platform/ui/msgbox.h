// The message box. Backends: the headless one here (records every box and
// answers from a script, or prints to standard error) and the GUI's.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/ui/window.h"

namespace win {

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_TYPEMASK = 0x0F;
inline constexpr UINT MB_ICONMASK = 0xF0;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct MessageBoxRequest {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT type;
};

class MessageBoxBackend {
 public:
  virtual ~MessageBoxBackend() = default;
  // Shows the box and returns the button pressed; blocks the calling thread only.
  virtual int Show(const MessageBoxRequest& request) = 0;
};

// Records every box. Answers come from the script in order; with no script
// (or once it is used up) the box is printed to standard error and answered
// with OK, or No for a question.
class HeadlessMessageBoxes final : public MessageBoxBackend {
 public:
  int Show(const MessageBoxRequest& request) override;

  void Script(std::initializer_list<int> answers);
  std::vector<MessageBoxRequest> Shown() const;
  void Clear();
  void SetQuiet(bool quiet);  // no printing for unscripted boxes

 private:
  mutable std::mutex mutex_;
  std::deque<int> script_;
  std::vector<MessageBoxRequest> shown_;
  bool quiet_ = false;
};

// The backend in use; by default a process-wide HeadlessMessageBoxes.
void SetMessageBoxBackend(MessageBoxBackend* backend);
MessageBoxBackend& GetMessageBoxBackend();
HeadlessMessageBoxes& DefaultHeadlessMessageBoxes();

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The application's message box: owned by the main window, captioned with the
// application's name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK | MB_ICONEXCLAMATION);

// The application's name: by default the executable's file name without its
// extension.
LPCWSTR GetAppName();
void SetAppName(LPCWSTR name);
void SetMainWindow(HWND window);
HWND GetMainWindow();

}  // namespace win
