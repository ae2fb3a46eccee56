/*
 * Builds the program's main window from a two-language control template and connects it to the
 * stored start-up defaults and to the job state shared with the operations. OnInitDialog opens the
 * settings store, sets the mode, option and work-directory controls from the stored values, closes
 * the store, and hands both progress bars to g_job, where the operations drive them. Buttons reach
 * OnCommand, which passes Encrypt, Decrypt and Cancel to the operations, or opens the two options
 * dialogs or the help file. While g_job.busy is set, Quit, the close box and both Detail buttons
 * only show the busy message.
 */
#include "app/main_dialog.h"

#include "app/messages.h"
#include "app/options.h"
#include "app/settings.h"
#include "archive/archiver.h"
#include "core/job_state.h"
#include "core/report.h"
#include "platform/files/file.h"
#include "platform/system/process.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"

namespace vanu {
namespace {

constexpr DWORD kTab = WS_TABSTOP;
// Group number shared by the three key-mode radio buttons in kControls, so checking one clears the
// other two.
constexpr int kModes = 1;  // the radio group Passwd / IC Card / Dual

// One entry per control: id, kind, style, English and Japanese text, English and Japanese
// rectangle in dialog units, and a group for the radio buttons. Quit comes first, which makes it
// the first tab stop.
constexpr ControlTemplate kControls[] = {
    {IDOK, ControlKind::DefPushButton, kTab, u"Quit", u"終了", {213, 7, 40, 14}, {226, 7, 40, 14}},
    {IDC_ENCRYPT, ControlKind::PushButton, kTab, u"Encrypt", u"暗号化", {7, 7, 40, 14}, {7, 7, 40, 14}},
    {IDC_DECRYPT, ControlKind::PushButton, kTab, u"Decrypt", u"復号化", {60, 7, 40, 14}, {62, 7, 40, 14}},
    {IDC_CANCEL_JOB, ControlKind::PushButton, kTab, u"Cancel", u"キャンセル", {113, 7, 40, 14}, {120, 7, 46, 14}},
    {IDC_INPUT, ControlKind::Edit, kTab | ES_AUTOHSCROLL, nullptr, nullptr, {7, 29, 246, 14}, {7, 29, 259, 14}},
    {IDC_PROGRESS_MAIN, ControlKind::Progress, 0, nullptr, nullptr, {7, 105, 222, 14}, {7, 105, 233, 14}},
    {IDC_PROGRESS_SMALL, ControlKind::Progress, PBS_VERTICAL | PBS_SMOOTH, nullptr, nullptr,
     {234, 105, 18, 14}, {245, 105, 18, 14}},
    {IDC_MODE_PASSWD, ControlKind::RadioButton, 0, u"Passwd", u"ﾊﾟｽﾜｰﾄﾞ", {9, 54, 36, 14}, {9, 54, 36, 14}, kModes},
    {IDC_MODE_CARD, ControlKind::RadioButton, 0, u"IC Card", u"ICカード", {47, 54, 36, 14}, {46, 54, 38, 14}, kModes},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"7-zip (7zr.exe)", u"7-zip (7zr.exe)", {7, 122, 246, 29}, {7, 122, 259, 29}},
    {IDC_STATIC, ControlKind::Static, 0, kArchiverAddress, kArchiverAddress, {13, 134, 78, 9}, {13, 134, 78, 9}},
    {IDC_WORK_DIRECTORY, ControlKind::CheckBox, kTab, u"Work Directory", u"ﾜｰｸﾃﾞｨﾚｸﾄﾘ指定",
     {94, 132, 69, 13}, {111, 132, 80, 13}},
    {IDC_ARCHIVER_DETAIL, ControlKind::PushButton, kTab, u"Detail", u"詳細", {203, 132, 40, 14}, {214, 132, 40, 14}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Encrypt Option", u"暗号化オプション", {7, 45, 246, 27}, {7, 45, 259, 27}},
    {IDC_VERIFY, ControlKind::CheckBox, kTab, u"Verify", u"ﾍﾞﾘﾌｧｲ", {110, 54, 32, 13}, {112, 54, 34, 13}},
    {IDC_COMPRESS, ControlKind::CheckBox, kTab, u"Compress", u"圧縮", {142, 54, 40, 13}, {147, 54, 27, 13}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Decrypt Option", u"復号化オプション", {7, 74, 164, 27}, {7, 74, 200, 27}},
    {IDC_VERIFY_ONLY, ControlKind::CheckBox, kTab, u"Verify Only", u"ベリファイのみ", {9, 84, 47, 13}, {9, 84, 55, 13}},
    {IDC_7Z, ControlKind::CheckBox, kTab, u"7z", u"7z 形式", {59, 84, 28, 13}, {66, 84, 37, 13}},
    {IDC_DEFAULTS_DETAIL, ControlKind::PushButton, kTab, u"Detail", u"詳細", {203, 83, 40, 14}, {214, 83, 40, 14}},
    {IDC_MODE_DUAL, ControlKind::RadioButton, 0, u"Dual", u"併用", {82, 54, 27, 14}, {85, 54, 26, 14}, kModes},
    {IDC_NO_DIR, ControlKind::CheckBox, kTab, u"No Dir", u"ﾃﾞｨﾚｸﾄﾘ省略", {187, 54, 35, 13}, {175, 54, 47, 13}},
    {IDC_NO_MAKE_DIRECTORY, ControlKind::CheckBox, kTab, u"No Make Directory", u"ﾃﾞｨﾚｸﾄﾘを作成しない",
     {95, 84, 70, 13}, {104, 84, 100, 13}},
    {IDC_HELP_BUTTON, ControlKind::PushButton, kTab, u"Help", u"ヘルプ", {165, 7, 40, 14}, {175, 7, 40, 14}},
    {IDC_AES_PLUS, ControlKind::CheckBox, kTab, u"AES+", u"AES(改)", {221, 55, 25, 10}, {223, 55, 40, 10}},
};

// The Japanese width of 274 against the English 261 matches the wider Japanese rectangles, e.g.
// the input box at 259 units against 246.
constexpr DialogTemplate kMainDialog = {IDD_VANUVANU_DIALOG,
                                        DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                        u"VanuVanu",
                                        u"VanuVanu",
                                        u"MS UI Gothic",
                                        9,
                                        261,
                                        158,
                                        274,
                                        158,
                                        kControls};

// The main window's control for each start-up default bit.
constexpr struct {
  // Used only when the window opens: each bit of the stored default value checks or clears its
  // control.
  int id;
  DWORD bit;
} kDefaultControls[] = {
    {IDC_MODE_PASSWD, kDefPasswd},   {IDC_MODE_CARD, kDefIcCard},      {IDC_MODE_DUAL, kDefDual},
    {IDC_VERIFY, kDefVerify},        {IDC_COMPRESS, kDefCompress},     {IDC_VERIFY_ONLY, kDefVerifyOnly},
    {IDC_7Z, kDef7z},                {IDC_NO_DIR, kDefNoDir},          {IDC_NO_MAKE_DIRECTORY, kDefNoMakeDirectory},
    {IDC_AES_PLUS, kDefAesPlus},
};


}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMainDialog; }

CVanuVanuDlg::CVanuVanuDlg(CWnd* parent) : CDialog(kMainDialog, parent) {}

BOOL CVanuVanuDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  // A window that is just opening has no job running.
  g_job.busy = 0;

  WCHAR hint[64];
  // The drop hint goes into the input box only when the box is empty, and it is cut to 63 units.
  LoadMessage(kMsgDropHint, hint, 64);
  if (CWnd* box = GetDlgItem(IDC_INPUT); box != nullptr && box->GetWindowTextLengthW() == 0) {
    box->SetWindowTextW(hint);
  }

  // If the settings store cannot be opened or read, the window closes at once with IDCANCEL; each
  // failing read closes the store first.
  if (!RD_Open()) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  DWORD options = 0;
  if (!RD_Get(kDefOption, &options)) {
    RD_Close();
    EndDialog(IDCANCEL);
    return TRUE;
  }
  // A stored value with no key mode (written by something else) starts with
  // Passwd, so that Encrypt always finds exactly one mode selected.
  if ((options & (kDefPasswd | kDefIcCard | kDefDual)) == 0) options |= kDefPasswd;
  // Example: a stored kDefIcCard | kDefVerify checks IC Card and Verify and clears every other
  // listed control.
  for (const auto& c : kDefaultControls) CheckDlgButton(c.id, (options & c.bit) != 0 ? BST_CHECKED : BST_UNCHECKED);

  DWORD work_directory = 0;
  if (!RD_Get(kWorkDirectoryFlag, &work_directory)) {
    RD_Close();
    EndDialog(IDCANCEL);
    return TRUE;
  }
  CheckDlgButton(IDC_WORK_DIRECTORY, work_directory != 0 ? BST_CHECKED : BST_UNCHECKED);
  RD_Close();

  // The handles are kept in g_job so the operations can move the bars; the main bar is then given
  // the range 0..100 and the small vertical one 0..18.
  g_job.progressMain = GetDlgItem(IDC_PROGRESS_MAIN);
  g_job.progressSmall = GetDlgItem(IDC_PROGRESS_SMALL);
  for (HWND bar : {g_job.progressMain, g_job.progressSmall}) {
    SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(CLR_DEFAULT));
  }
  SendMessageW(g_job.progressMain, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  SendMessageW(g_job.progressSmall, PBM_SETRANGE, 0, MAKELPARAM(0, 18));
  SendMessageW(g_job.progressMain, PBM_SETPOS, 0, 0);
  SendMessageW(g_job.progressSmall, PBM_SETPOS, 0, 0);

  DragAcceptFiles(TRUE);
  // A name of MAX_PATH units or more is not put in, so the hint stays in the box.
  if (!initial_input_.empty() && initial_input_.size() < MAX_PATH) SetDlgItemTextW(IDC_INPUT, initial_input_.c_str());
  return TRUE;  // the platform focuses the first tab stop, Quit
}

// Quit and Enter are refused while a job runs, so the window stays open until the job ends.
void CVanuVanuDlg::OnOK() {
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  EndDialog(IDOK);
}

// The close box, Alt+F4 and Esc are refused like Quit while a job runs, so a
// job never outlives the resources that shutdown releases.
void CVanuVanuDlg::OnCancel() {
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  EndDialog(IDCANCEL);
}

// Cancel calls the namespace function vanu::OnCancel, which is named in full because the member
// OnCancel would close the window instead.
void CVanuVanuDlg::OnCommand(int id) {
  switch (id) {
    case IDC_ENCRYPT:
      OnEncrypt(*this);
      break;
    case IDC_DECRYPT:
      OnDecrypt(*this);
      break;
    case IDC_CANCEL_JOB:
      vanu::OnCancel();
      break;
    case IDC_DEFAULTS_DETAIL:
      OnDefaultsDetail();
      break;
    case IDC_ARCHIVER_DETAIL:
      OnArchiverDetail();
      break;
    case IDC_HELP_BUTTON:
      OpenHelpFile(this);
      break;
    default:
      CDialog::OnCommand(id);
      break;
  }
}

// Only the first of several dropped names is used; DragFinish runs whether or not a name was read.
void CVanuVanuDlg::OnDropFiles(HDROP drop) {
  WCHAR name[MAX_PATH];
  if (DragQueryFileW(drop, 0, name, MAX_PATH) > 0) SetDlgItemTextW(IDC_INPUT, name);
  DragFinish(drop);
}

// Like Quit, the options dialogs are refused while a job runs.
void CVanuVanuDlg::OnDefaultsDetail() {
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  DefOption dialog(this);
  dialog.DoModal();
}

void CVanuVanuDlg::OnArchiverDetail() {
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  UnlhaDlg dialog(this);
  dialog.DoModal();
}

// The help file's path is built from the program's own location; a file that does not exist gives
// a plain message box instead of the viewer.
void OpenHelpFile(CWnd* owner) {
  WCHAR path[MAX_PATH];
  if (!ModuleFileAppend(path, kHelpFileName)) {
    ReportError(u"ModuleFileAppend() FAIL", 1359, 1321);
    return;
  }
  if (!PathFileExistsW(path)) {
    AfxMessageBox(u"Help File no exist");
    return;
  }
  const HINSTANCE result = ShellExecuteW(owner, nullptr, path, nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<std::intptr_t>(result);
  // ShellExecuteW returns a value of 32 or less on failure, and that value is passed on as the
  // error code.
  if (code <= 32) ShowShellExecuteError(static_cast<DWORD>(code));
}

}  // namespace vanu
