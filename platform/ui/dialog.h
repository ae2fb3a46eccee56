// The dialog framework the program's windows are written against: windows
// and controls addressed by id, modal dialogs from templates, and the
// application object. Two backends provide the windows: the Qt one
// (platform/ui/qt_ui.h, library vanu_gui) and the headless one
// (platform/ui/headless_ui.h), which is in use until another is installed.
#pragma once

#include <memory>

#include "platform/ui/resource.h"
#include "platform/base/types.h"
#include "platform/ui/window.h"

namespace win {

using INT_PTR = std::intptr_t;

// Window messages the controls understand (besides the PBM_* of window.h).
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;       // lparam: LPCWSTR
inline constexpr UINT WM_GETTEXT = 0x000D;       // wparam: capacity in units, lparam: LPWSTR
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_SETICON = 0x0080;       // wparam: ICON_BIG/ICON_SMALL, lparam: HICON
inline constexpr UINT EM_SETPASSWORDCHAR = 0x00CC;
inline constexpr UINT EM_SETREADONLY = 0x00CF;
inline constexpr UINT EM_GETPASSWORDCHAR = 0x00D2;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;  // wparam TRUE: low limit, FALSE: high limit
// The layer's own messages.
inline constexpr UINT WM_APP_SETFOCUS = 0x8001;
inline constexpr UINT WM_APP_HASFOCUS = 0x8002;
inline constexpr UINT WM_APP_ISENABLED = 0x8003;

inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// The password character an edit box of password style starts with.
inline constexpr WCHAR kDefaultPasswordChar = u'\u25CF';

struct DropFiles;
using HDROP = DropFiles*;

class DialogPeer;
class CDialog;

// A window: the dialog itself or one of its controls. Every operation is a
// message, so that calls from any thread reach the backend the same way.
class CWnd : public Window {
 public:
  int GetDlgCtrlID() const { return id_; }
  HWND GetSafeHwnd() { return this; }

  int GetWindowTextW(LPWSTR buffer, int capacity);
  int GetWindowTextLengthW();
  BOOL SetWindowTextW(LPCWSTR text);
  void EnableWindow(BOOL enable);
  BOOL IsWindowEnabled();
  void SetFocus();
  // Edit boxes: the character shown for each typed one, 0 for the text itself.
  void SetPasswordChar(WCHAR ch);
  WCHAR GetPasswordChar();
  void SetReadOnly(BOOL read_only);
  // Check boxes and radio buttons.
  int GetCheck();
  void SetCheck(int check);

 protected:
  explicit CWnd(int id = 0) : id_(id) {}

 private:
  int id_;
};

// A modal dialog from a template. A derived class overrides the handlers it
// needs; OnCommand receives the id of every clicked button, check box and
// radio button, and Enter and Esc arrive as IDOK and IDCANCEL (the default
// button's id, or the id of the focused push button, for Enter).
class CDialog : public CWnd {
 public:
  CDialog(const DialogTemplate& dialog_template, CWnd* parent = nullptr);
  ~CDialog() override;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Creates the window and its controls, runs OnInitDialog and then the
  // modal loop until EndDialog. Returns the value given to EndDialog, or -1
  // when the window could not be created.
  virtual INT_PTR DoModal();
  // Closes the dialog (at once when called during OnInitDialog).
  void EndDialog(int result);

  CWnd* GetDlgItem(int id) const;  // null when the dialog is not open or has no such control
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  UINT GetDlgItemTextW(int id, LPWSTR buffer, int capacity) const;
  BOOL SetDlgItemTextW(int id, LPCWSTR text);
  void GotoDlgCtrl(CWnd* control);
  HICON SetIcon(HICON icon, BOOL big);
  void DragAcceptFiles(BOOL accept = TRUE);

  const DialogTemplate& Template() const { return template_; }
  UINT TemplateId() const { return template_.id; }
  LANGID Language() const { return language_; }
  CWnd* GetParent() const { return parent_; }
  bool IsOpen() const { return peer_ != nullptr && !ended_; }
  DialogPeer* Peer() const { return peer_.get(); }

  LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) override;

  // Entry points of the backends.
  BOOL HandleInitDialog() { return OnInitDialog(); }
  void HandleCommand(int id) { OnCommand(id); }
  void HandleDropFiles(HDROP drop) { OnDropFiles(drop); }

 protected:
  virtual BOOL OnInitDialog();  // TRUE: the first tab stop gets the focus
  virtual void OnOK();          // EndDialog(IDOK)
  virtual void OnCancel();      // EndDialog(IDCANCEL)
  virtual void OnCommand(int id);
  virtual void OnDropFiles(HDROP drop);

 private:
  const DialogTemplate& template_;
  CWnd* parent_;
  LANGID language_ = LANG_ENGLISH_US;
  std::unique_ptr<DialogPeer> peer_;
  bool ended_ = false;
  INT_PTR result_ = 0;
  bool accept_files_ = false;
};

// The application object. The program defines one global instance of a
// derived class and overrides InitInstance, which does the program's work;
// AfxWinMain runs it.
class CWinApp {
 public:
  explicit CWinApp(LPCWSTR app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // TRUE asks for the message loop (Run); FALSE ends the program.
  virtual BOOL InitInstance();
  virtual int Run();
  virtual int ExitInstance();

  HICON LoadIconW(UINT id) const { return win::LoadIconW(id); }

  CWnd* m_pMainWnd = nullptr;
  LPCWSTR m_pszAppName;
};

class CWinAppEx : public CWinApp {
 public:
  using CWinApp::CWinApp;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// Runs the application object: InitInstance, then Run when it returned TRUE,
// else ExitInstance. Returns the exit code of the process.
int AfxWinMain();

}  // namespace win
