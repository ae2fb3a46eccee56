/*
 * Implements windows, modal dialogs, the application object and the shell dialogs on top of
 * whichever UiBackend is installed, falling back to the headless one. Every CWnd operation becomes
 * a message through Send. CDialog forwards messages to its DialogPeer, which exists only while
 * DoModal runs; before and after that, sends return 0 and item lookups return null. The
 * application object registers itself in a process-wide atomic when constructed, and AfxWinMain
 * drives InitInstance, Run and ExitInstance. The shell functions ask the backend for paths and
 * carry a chosen folder in a heap ITEMIDLIST that only CoTaskMemFree deletes.
 */
#include "platform/ui/dialog.h"

#include <atomic>

#include "platform/ui/filedlg.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/msgbox.h"
#include "platform/base/testhooks.h"
#include "platform/ui/ui_backend.h"

namespace win {

// Holds only the chosen path; SHBrowseForFolderW allocates it with new and CoTaskMemFree deletes
// it, so it must be released through CoTaskMemFree.
struct ITEMIDLIST {
  std::u16string path;
};

namespace {

// Atomic so that a backend or application installed on one thread is seen on every other; a null
// backend means the headless default.
std::atomic<UiBackend*> g_ui_backend{nullptr};
std::atomic<CWinApp*> g_app{nullptr};

}  // namespace

void SetUiBackend(UiBackend* backend) { g_ui_backend.store(backend); }

UiBackend& GetUiBackend() {
  UiBackend* b = g_ui_backend.load();
  // With nothing installed, callers get DefaultHeadlessUi, so this never yields a missing backend.
  return b != nullptr ? *b : DefaultHeadlessUi();
}

// ---------------------------------------------------------------- CWnd

int CWnd::GetWindowTextW(LPWSTR buffer, int capacity) {
  // Checked before anything writes buffer[0]: with capacity 0 there is no room even for the
  // terminator.
  if (buffer == nullptr || capacity <= 0) return 0;
  // The injected failure leaves an empty string and returns 0, as a failed read would.
  if (testhooks::ShouldFail("GetWindowText")) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<int>(Send(WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(buffer)));
}

int CWnd::GetWindowTextLengthW() { return static_cast<int>(Send(WM_GETTEXTLENGTH, 0, 0)); }

BOOL CWnd::SetWindowTextW(LPCWSTR text) {
  return Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : u"")) != 0 ? TRUE : FALSE;
}

void CWnd::EnableWindow(BOOL enable) { Send(WM_ENABLE, enable ? 1 : 0, 0); }
BOOL CWnd::IsWindowEnabled() { return Send(WM_APP_ISENABLED, 0, 0) != 0 ? TRUE : FALSE; }
void CWnd::SetFocus() { Send(WM_APP_SETFOCUS, 0, 0); }
void CWnd::SetPasswordChar(WCHAR ch) { Send(EM_SETPASSWORDCHAR, ch, 0); }
WCHAR CWnd::GetPasswordChar() { return static_cast<WCHAR>(Send(EM_GETPASSWORDCHAR, 0, 0)); }
void CWnd::SetReadOnly(BOOL read_only) { Send(EM_SETREADONLY, read_only ? 1 : 0, 0); }
int CWnd::GetCheck() { return static_cast<int>(Send(BM_GETCHECK, 0, 0)); }
void CWnd::SetCheck(int check) { Send(BM_SETCHECK, static_cast<WPARAM>(check), 0); }

// ---------------------------------------------------------------- CDialog

CDialog::CDialog(const DialogTemplate& dialog_template, CWnd* parent)
    : CWnd(0), template_(dialog_template), parent_(parent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
  // A second DoModal while this one runs, for instance from a handler, gets -1 instead of
  // replacing the peer.
  if (peer_ != nullptr) return -1;  // already running
  // Read before the peer is created, because the headless peer's constructor picks the title and
  // captions by Language().
  language_ = GetUserDefaultUILanguage();
  ended_ = false;
  // Stays -1 when the modal loop ends without EndDialog being called.
  result_ = -1;
  peer_ = GetUiBackend().CreateDialogPeer(*this);
  if (peer_ == nullptr) return -1;

  CWinApp* app = AfxGetApp();
  // While the application's main window runs modally, it becomes the main window that unparented
  // file dialogs are owned by; the previous one is restored afterwards.
  const bool main_window = app != nullptr && app->m_pMainWnd == this;
  const HWND previous_main = GetMainWindow();
  if (main_window) SetMainWindow(this);

  // DragAcceptFiles called before DoModal only stored the flag, so the new peer is given it here.
  if (accept_files_) peer_->AcceptFiles(true);
  const BOOL default_focus = OnInitDialog();
  // OnInitDialog may already have called EndDialog; the focus and modal loop are then skipped.
  if (!ended_) {
    if (default_focus) peer_->FocusFirstTabStop();
    peer_->RunModal();
  }
  // The peer and its controls go away here, so from now on GetDlgItem gives null and IsOpen is
  // false.
  peer_.reset();
  ended_ = true;
  if (main_window) SetMainWindow(previous_main);
  return result_;
}

void CDialog::EndDialog(int result) {
  // Ignored when no dialog runs or it has already ended, so the first result given wins.
  if (peer_ == nullptr || ended_) return;
  result_ = result;
  // Marked ended before the peer is told, so IsOpen is already false while End runs.
  ended_ = true;
  peer_->End(result);
}

CWnd* CDialog::GetDlgItem(int id) const { return peer_ != nullptr ? peer_->Item(id) : nullptr; }

void CDialog::CheckDlgButton(int id, UINT check) {
  if (CWnd* item = GetDlgItem(id)) item->SetCheck(static_cast<int>(check));
}

UINT CDialog::IsDlgButtonChecked(int id) const {
  CWnd* item = GetDlgItem(id);
  // A missing control reads as unchecked.
  return item != nullptr ? static_cast<UINT>(item->GetCheck()) : BST_UNCHECKED;
}

UINT CDialog::GetDlgItemTextW(int id, LPWSTR buffer, int capacity) const {
  CWnd* item = GetDlgItem(id);
  if (item == nullptr) {
    // With no such control the buffer is still emptied, so callers read an empty string.
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return 0;
  }
  return static_cast<UINT>(item->GetWindowTextW(buffer, capacity));
}

BOOL CDialog::SetDlgItemTextW(int id, LPCWSTR text) {
  CWnd* item = GetDlgItem(id);
  return item != nullptr ? item->SetWindowTextW(text) : FALSE;
}

void CDialog::GotoDlgCtrl(CWnd* control) {
  if (control != nullptr) control->SetFocus();
}

HICON CDialog::SetIcon(HICON icon, BOOL big) {
  // Returns whatever the peer answers to WM_SETICON; the headless peer gives back the icon it
  // replaces.
  return reinterpret_cast<HICON>(Send(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

void CDialog::DragAcceptFiles(BOOL accept) {
  // Stored so that it takes effect when DoModal creates the peer later; an open dialog gets it at
  // once.
  accept_files_ = accept != FALSE;
  if (peer_ != nullptr) peer_->AcceptFiles(accept_files_);
}

LRESULT CDialog::Send(UINT message, WPARAM wparam, LPARAM lparam) {
  // Without a peer every message answers 0, which reads as empty text, unchecked and disabled.
  return peer_ != nullptr ? peer_->Send(message, wparam, lparam) : 0;
}

BOOL CDialog::OnInitDialog() { return TRUE; }
void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Other ids do nothing here; derived classes override OnCommand to handle them.
void CDialog::OnCommand(int id) {
  if (id == IDOK) {
    OnOK();
  } else if (id == IDCANCEL) {
    OnCancel();
  }
}

void CDialog::OnDropFiles(HDROP drop) { DragFinish(drop); }

// ---------------------------------------------------------------- application

CWinApp::CWinApp(LPCWSTR app_name) {
  if (app_name != nullptr) SetAppName(app_name);
  m_pszAppName = GetAppName();
  // The most recently constructed application object is the one AfxGetApp returns.
  g_app.store(this);
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the registration only while it still names this object, so destroying an older
  // application leaves a newer one registered.
  g_app.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitInstance() { return TRUE; }
// There is no message loop here: Run goes straight to ExitInstance.
int CWinApp::Run() { return ExitInstance(); }
int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return g_app.load(); }

CWnd* AfxGetMainWnd() {
  CWinApp* app = AfxGetApp();
  return app != nullptr ? app->m_pMainWnd : nullptr;
}

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  // Exit code 1 when no application object exists.
  if (app == nullptr) return 1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

// ---------------------------------------------------------------- shell dialogs

CFileDialog::CFileDialog(BOOL open_file_dialog, LPCWSTR default_ext, LPCWSTR file_name, DWORD flags,
                         LPCWSTR filter, CWnd* parent)
    : open_(open_file_dialog != FALSE),
      default_ext_(default_ext != nullptr ? default_ext : u""),
      file_name_(file_name != nullptr ? file_name : u""),
      flags_(flags),
      filter_(filter != nullptr ? filter : u""),
      parent_(parent) {}

INT_PTR CFileDialog::DoModal() {
  const HWND owner = parent_ != nullptr ? static_cast<HWND>(parent_) : GetMainWindow();
  const auto answer =
      GetUiBackend().FileDialog(FileDialogRequest{open_, default_ext_, file_name_, flags_, filter_, owner});
  // A cancel and an empty path both give IDCANCEL and leave the previous path_ as it was.
  if (!answer || answer->empty()) return IDCANCEL;
  path_ = *answer;
  return IDOK;
}

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
  if (info == nullptr) return nullptr;
  const auto answer = GetUiBackend().BrowseForFolder(
      FolderRequest{info->hwndOwner, info->lpszTitle != nullptr ? info->lpszTitle : u"", info->ulFlags});
  if (!answer) return nullptr;
  if (info->pszDisplayName != nullptr) {
    // The display name is the last path component: "/home/u/docs/" loses its trailing slash and
    // becomes "docs", while "/" stays "/" because of the size guards.
    std::u16string_view name = *answer;
    while (name.size() > 1 && name.back() == u'/') name.remove_suffix(1);
    if (const size_t slash = name.find_last_of(u'/'); slash != std::u16string_view::npos && name.size() > 1) {
      name.remove_prefix(slash + 1);
    }
    CopyWindowText(name, MAX_PATH, reinterpret_cast<LPARAM>(info->pszDisplayName));
  }
  // The caller owns this allocation until it passes it to CoTaskMemFree.
  return new ITEMIDLIST{*answer};
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path) {
  if (item == nullptr || path == nullptr) return FALSE;
  // A path of MAX_PATH units or more leaves no room for the terminator, so the buffer is emptied
  // and FALSE returned.
  if (item->path.empty() || item->path.size() >= MAX_PATH) {
    path[0] = 0;
    return FALSE;
  }
  CopyWindowText(item->path, MAX_PATH, reinterpret_cast<LPARAM>(path));
  return TRUE;
}

void CoTaskMemFree(LPVOID memory) { delete static_cast<ITEMIDLIST*>(memory); }

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT capacity) {
  if (drop == nullptr) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(drop->names.size());
  if (index >= drop->names.size()) return 0;
  const std::u16string& name = drop->names[index];
  // With a null buffer the result is the name's length, without the terminator.
  if (buffer == nullptr) return static_cast<UINT>(name.size());
  return static_cast<UINT>(CopyWindowText(name, capacity, reinterpret_cast<LPARAM>(buffer)));
}

void DragFinish(HDROP) {}

}  // namespace win
