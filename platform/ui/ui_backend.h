// What a backend of the dialog framework provides: the live window of a
// modal dialog with its controls, the save-file dialog and the folder
// browser. Used by the framework and the backends, not by program code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/dialog.h"
#include "platform/base/types.h"

namespace win {

// The window of one modal run of a CDialog. Created by the backend with all
// controls of the template in the interface language, destroyed when
// DoModal returns.
class DialogPeer {
 public:
  virtual ~DialogPeer() = default;
  // Runs the modal loop until End; returns at once when End came first.
  virtual void RunModal() = 0;
  virtual void End(INT_PTR result) = 0;
  virtual CWnd* Item(int id) = 0;
  virtual void FocusFirstTabStop() = 0;
  virtual void AcceptFiles(bool accept) = 0;
  // Messages to the dialog window itself (WM_SETTEXT, WM_SETICON, WM_GETTEXT).
  virtual LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) = 0;
};

// The state behind a progress bar, the same for every backend: the range
// (position kept inside it), the position and the bar colour.
struct ProgressState {
  int low = 0;
  int high = 100;
  int position = 0;
  COLORREF colour = CLR_DEFAULT;

  // Handles a PBM_ message; false for any other message.
  bool Handle(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    switch (message) {
      case PBM_SETRANGE:
      case PBM_SETRANGE32:
        *result = MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high));
        if (message == PBM_SETRANGE) {
          low = static_cast<int>(lparam & 0xFFFF);
          high = static_cast<int>((lparam >> 16) & 0xFFFF);
        } else {
          low = static_cast<int>(wparam);
          high = static_cast<int>(lparam);
        }
        position = Clamp(position);
        return true;
      case PBM_GETRANGE:
        *result = wparam ? low : high;
        return true;
      case PBM_SETPOS:
        *result = position;
        position = Clamp(static_cast<int>(wparam));
        return true;
      case PBM_GETPOS:
        *result = position;
        return true;
      case PBM_GETBARCOLOR:
        *result = static_cast<LRESULT>(colour);
        return true;
      case PBM_SETBARCOLOR:
        *result = static_cast<LRESULT>(colour);
        colour = static_cast<COLORREF>(lparam);
        return true;
      default:
        return false;
    }
  }

 private:
  int Clamp(int p) const { return p < low ? low : (p > high ? high : p); }
};

struct FileDialogRequest {
  bool open;
  std::u16string defaultExt;
  std::u16string fileName;
  DWORD flags;
  std::u16string filter;
  HWND owner;
};

struct FolderRequest {
  HWND owner;
  std::u16string title;
  UINT flags;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;
  virtual std::unique_ptr<DialogPeer> CreateDialogPeer(CDialog& dialog) = 0;
  // The chosen path, or nothing when the user cancelled.
  virtual std::optional<std::u16string> FileDialog(const FileDialogRequest& request) = 0;
  virtual std::optional<std::u16string> BrowseForFolder(const FolderRequest& request) = 0;
};

// The backend in use; the process-wide headless backend by default.
void SetUiBackend(UiBackend* backend);
UiBackend& GetUiBackend();

}  // namespace win

namespace win {

// WM_GETTEXT for a backend: copies at most capacity - 1 units of `text` and
// a terminator into the buffer and returns the number of units copied.
inline LRESULT CopyWindowText(std::u16string_view text, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<WCHAR*>(buffer);
  if (out == nullptr || capacity == 0) return 0;
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = 0;
  return static_cast<LRESULT>(n);
}

}  // namespace win
