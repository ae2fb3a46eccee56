// The shell's dialogs: the save-file dialog, the folder browser and the
// names of files dropped onto a window. The backend in use answers them.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/base/types.h"

namespace win {

inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;

// The save-file dialog (open_file_dialog FALSE) or the open-file dialog.
class CFileDialog {
 public:
  CFileDialog(BOOL open_file_dialog, LPCWSTR default_ext = nullptr, LPCWSTR file_name = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
              CWnd* parent = nullptr);
  // IDOK with the chosen path, or IDCANCEL.
  INT_PTR DoModal();
  const std::u16string& GetPathName() const { return path_; }

 private:
  bool open_;
  std::u16string default_ext_;
  std::u16string file_name_;
  DWORD flags_;
  std::u16string filter_;
  CWnd* parent_;
  std::u16string path_;
};

// The folder browser.
inline constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;

struct ITEMIDLIST;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using LPITEMIDLIST = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);

struct BROWSEINFOW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;  // MAX_PATH units: the chosen folder's own name
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
};

// The chosen folder as an item list (free it with CoTaskMemFree), or null
// when the user cancelled.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// Copies the folder's path into a buffer of MAX_PATH units; FALSE when it
// does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path);
void CoTaskMemFree(LPVOID memory);

// Dropped files: the names arrive at CDialog::OnDropFiles. The drop data
// belongs to the framework and is released after the handler returns;
// DragFinish is accepted for the program's symmetry.
struct DropFiles {
  std::vector<std::u16string> names;
};
// Index 0xFFFFFFFF: the number of names. Buffer null: the length of name
// `index`. Else copies at most capacity - 1 units of it and returns the
// number copied (0 when the index is out of range).
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT capacity);
void DragFinish(HDROP drop);

}  // namespace win
