/*
 * Implements the two options dialogs reached from the main window's Detail buttons. DefOption
 * shows and rewrites the start-up default bits stored under kDefOption, the same value the main
 * window reads when it opens; UnlhaDlg shows and rewrites the work-directory flag, the
 * work-directory path and the read-permission check mode. Each dialog reads its settings once in
 * OnInitDialog with the store opened and closed around the reads, and closes at once with IDCANCEL
 * if a read fails. Nothing is written until an Apply or Set button is pressed; each write opens
 * and closes the store again, and Quit writes nothing.
 */
#include "app/options.h"

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/settings.h"
#include "core/report.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"

namespace vanu {
namespace {

constexpr DWORD kTab = WS_TABSTOP;
// Both option dialogs use this frame; unlike the main window they have no minimize box.
constexpr DWORD kStyle = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU;

// ---------------------------------------------------------------- DefOption

constexpr ControlTemplate kDefOptionControls[] = {
    {IDOK, ControlKind::DefPushButton, kTab, u"Quit", u"閉じる", {209, 7, 50, 14}, {224, 7, 50, 14}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Encrypt Option", u"暗号化オプション", {7, 48, 252, 28}, {7, 48, 267, 29}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Decrypt Option", u"復号化オプション", {7, 80, 252, 28}, {7, 80, 267, 28}},
    {IDC_DEF_VERIFY, ControlKind::CheckBox, kTab, u"Verify", u"ベリファイ", {110, 58, 30, 14}, {112, 58, 43, 14}},
    {IDC_DEF_COMPRESS, ControlKind::CheckBox, kTab, u"Compress", u"圧縮", {142, 58, 49, 14}, {156, 58, 27, 14}},
    {IDC_DEF_VERIFY_ONLY, ControlKind::CheckBox, kTab, u"Vefify Only", u"ベリファイのみ", {11, 90, 47, 14}, {11, 90, 55, 14}},
    {IDC_DEF_7Z, ControlKind::CheckBox, kTab, u"7z", u"7z 形式", {61, 90, 34, 14}, {67, 90, 37, 14}},
    {IDC_DEF_APPLY, ControlKind::PushButton, kTab, u"Apply", u"設定", {141, 7, 50, 14}, {160, 7, 50, 14}},
    {IDC_STATIC, ControlKind::Static, 0, u"VanuVanu  Ver 4.0.0.5", u"VanuVanu  Ver 4.0.0.5", {41, 14, 75, 10},
     {41, 15, 80, 10}},
    {IDC_STATIC, ControlKind::Icon, 0, nullptr, nullptr, {12, 7, 20, 20}, {12, 7, 20, 20}, 0, IDR_MAINFRAME},
    {IDC_STATIC, ControlKind::Static, 0, u"Initial Value", u"【起動時の設定】", {14, 36, 54, 10}, {14, 36, 70, 10}},
    {IDC_DEF_NO_DIR, ControlKind::CheckBox, kTab, u"No Dir", u"ﾃﾞｨﾚｸﾄﾘ省略", {189, 58, 32, 14}, {184, 58, 47, 14}},
    {IDC_DEF_NO_MAKE_DIRECTORY, ControlKind::CheckBox, kTab, u"No Make Directory", u"ディレクトリを作成しない",
     {98, 90, 71, 14}, {105, 90, 100, 14}},
    {IDC_DEF_PASSWD, ControlKind::RadioButton, 0, u"Passwd", u"ﾊﾟｽﾜｰﾄﾞ", {8, 59, 32, 12}, {9, 60, 36, 10}, 1},
    {IDC_DEF_CARD, ControlKind::RadioButton, 0, u"IC Card", u"ICカード", {44, 59, 34, 12}, {46, 60, 38, 10}, 1},
    {IDC_DEF_DUAL, ControlKind::RadioButton, 0, u"Dual", u"併用", {81, 59, 27, 12}, {85, 60, 26, 10}, 1},
    {IDC_DEF_MULTITHREAD, ControlKind::CheckBox, kTab, u"Multithread", u"ﾏﾙﾁｽﾚｯﾄﾞ", {176, 90, 51, 14},
     {208, 90, 50, 14}},
    {IDC_DEF_AES_PLUS, ControlKind::CheckBox, kTab, u"AES+", u"AES(改)", {224, 60, 27, 10}, {232, 60, 38, 10}},
};

// English 267 units wide and Japanese 282, matching the wider Japanese rectangles above.
constexpr DialogTemplate kDefOptionDialog = {IDD_DEFOPTION, kStyle, u"VanuVanu Infomation", u"VanuVanu 詳細",
                                       u"MS UI Gothic", 9, 267, 116, 282, 116, kDefOptionControls};

// Used both ways: OnInitDialog checks each control whose bit is set, OnApply sets each bit whose
// control is checked; unlike the main window's table it includes Multithread.
constexpr struct {
  int id;
  DWORD bit;
} kBits[] = {
    {IDC_DEF_PASSWD, kDefPasswd},           {IDC_DEF_CARD, kDefIcCard},
    {IDC_DEF_DUAL, kDefDual},               {IDC_DEF_VERIFY, kDefVerify},
    {IDC_DEF_COMPRESS, kDefCompress},       {IDC_DEF_VERIFY_ONLY, kDefVerifyOnly},
    {IDC_DEF_7Z, kDef7z},                   {IDC_DEF_NO_DIR, kDefNoDir},
    {IDC_DEF_NO_MAKE_DIRECTORY, kDefNoMakeDirectory}, {IDC_DEF_MULTITHREAD, kDefMultithread},
    {IDC_DEF_AES_PLUS, kDefAesPlus},
};

// ---------------------------------------------------------------- UnlhaDlg

constexpr ControlTemplate kUnlhaControls[] = {
    {IDOK, ControlKind::DefPushButton, kTab, u"Quit", u"閉じる", {186, 7, 50, 14}, {186, 7, 50, 14}},
    {IDC_UNLHA_DIRECTORY, ControlKind::Edit, kTab | ES_READONLY | ES_AUTOHSCROLL, nullptr, nullptr,
     {13, 38, 170, 12}, {13, 38, 170, 12}},
    {IDC_UNLHA_SET_DIRECTORY, ControlKind::PushButton, kTab, u"Set", u"設定", {191, 37, 40, 14}, {191, 37, 40, 14}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Work Directory", u"ワークディレクトリ指定", {7, 25, 229, 34},
     {7, 25, 229, 34}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Initial  Value", u"デフォルトのﾜｰｸﾃﾞｨﾚｸﾄﾘ", {7, 71, 229, 35},
     {7, 71, 229, 35}},
    {IDC_UNLHA_SYSTEM_DEFAULT, ControlKind::RadioButton, WS_GROUP, u"Windows default", u"Windowsのデフォルト",
     {15, 84, 72, 14}, {15, 84, 82, 14}, 1},
    {IDC_UNLHA_USER_DIRECTORY, ControlKind::RadioButton, 0, u"User specified directory", u"指定したワークディレクトリ",
     {100, 86, 81, 11}, {100, 86, 88, 11}, 1},
    {IDC_UNLHA_SET_INITIAL, ControlKind::PushButton, kTab, u"Set", u"設定", {191, 84, 40, 14}, {191, 84, 40, 14}},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Read Access Permission Check",
     u"暗号化の前にリードアクセス許可のないフォルダのチェック", {7, 116, 229, 32}, {7, 115, 229, 35}},
    {IDC_UNLHA_CHECK_ON, ControlKind::RadioButton, WS_GROUP, u"ON", u"する", {16, 131, 26, 10}, {15, 129, 28, 12}, 2},
    {IDC_UNLHA_CHECK_NO_SYSTEM, ControlKind::RadioButton, 0, u"ON ( without System Dir)", u"する(ｼｽﾃﾑﾌｫﾙﾀﾞを除く)",
     {47, 131, 93, 10}, {47, 129, 88, 12}, 2},
    {IDC_UNLHA_CHECK_OFF, ControlKind::RadioButton, 0, u"OFF", u"しない", {143, 131, 27, 10}, {138, 129, 36, 12}, 2},
    {IDC_UNLHA_SET_CHECK, ControlKind::PushButton, kTab, u"Set", u"設定", {191, 127, 40, 14}, {191, 128, 40, 14}},
};

constexpr DialogTemplate kUnlha = {IDD_UNLHA, kStyle, u"VanuVanu 7zip", u"VanuVanu 7-zip設定", u"MS UI Gothic", 9,
                                   243, 155, 243, 157, kUnlhaControls};

// Writes one settings value with the store opened and closed around it;
// "Success!" only when it was written.
void WriteSetting(LPCWSTR name, DWORD value) {
  // When the store cannot be opened or written nothing is shown; after a successful open the store
  // is closed on every path.
  if (!RD_Open()) return;
  if (!RD_Set(name, value)) {
    RD_Close();
    return;
  }
  RD_Close();
  ShowMessage(kMsgSuccess, MB_OK | MB_ICONINFORMATION);
}

}  // namespace

const DialogTemplate& DefOptionTemplate() { return kDefOptionDialog; }
const DialogTemplate& UnlhaDlgTemplate() { return kUnlha; }

DefOption::DefOption(CWnd* parent) : CDialog(kDefOptionDialog, parent) {}

BOOL DefOption::OnInitDialog() {
  CDialog::OnInitDialog();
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
  RD_Close();
  // Example: a stored kDefDual | kDef7z checks Dual and 7z and clears every other listed control;
  // bits not in kBits are ignored.
  for (const auto& b : kBits) CheckDlgButton(b.id, (options & b.bit) != 0 ? BST_CHECKED : BST_UNCHECKED);
  return TRUE;
}

void DefOption::OnCommand(int id) {
  if (id == IDC_DEF_APPLY) {
    OnApply();
  } else {
    CDialog::OnCommand(id);
  }
}

// Builds the value from zero, so each unchecked control clears its bit and no bit outside kBits
// survives from the stored value.
void DefOption::OnApply() {
  DWORD options = 0;
  for (const auto& b : kBits) {
    if (IsDlgButtonChecked(b.id) == BST_CHECKED) options |= b.bit;
  }
  WriteSetting(kDefOption, options);
}

UnlhaDlg::UnlhaDlg(CWnd* parent) : CDialog(kUnlha, parent) {}

BOOL UnlhaDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (!RD_Open()) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  DWORD work = 0;
  WCHAR directory[MAX_PATH] = {};
  DWORD check = 0;
  // The reads stop at the first failure through ||, and any failure closes the store and then the
  // dialog.
  if (!RD_Get(kWorkDirectoryFlag, &work) || !RD_GetString(directory) || !RD_Get(kUnlhaOption, &check)) {
    RD_Close();
    EndDialog(IDCANCEL);
    return TRUE;
  }
  RD_Close();
  // 0 selects the system-default radio button; any nonzero value selects the user directory.
  CheckDlgButton(work == 0 ? IDC_UNLHA_SYSTEM_DEFAULT : IDC_UNLHA_USER_DIRECTORY, BST_CHECKED);
  // Without kUnlhaCheck the mode is OFF whatever kUnlhaSkipSystem says; with both bits set it is
  // ON without system folders.
  int mode = IDC_UNLHA_CHECK_OFF;
  if ((check & kUnlhaCheck) != 0) {
    mode = (check & kUnlhaSkipSystem) != 0 ? IDC_UNLHA_CHECK_NO_SYSTEM : IDC_UNLHA_CHECK_ON;
  }
  CheckDlgButton(mode, BST_CHECKED);
  ShowDirectory(directory);
  return TRUE;
}

// An empty stored directory shows the hint message instead, cut to 63 units.
void UnlhaDlg::ShowDirectory(LPCWSTR directory) {
  WCHAR hint[64];
  LoadMessage(kMsgSetFolderHint, hint, 64);
  SetDlgItemTextW(IDC_UNLHA_DIRECTORY, directory[0] != 0 ? directory : hint);
}

void UnlhaDlg::OnCommand(int id) {
  switch (id) {
    case IDC_UNLHA_SET_DIRECTORY:
      OnSetDirectory();
      break;
    case IDC_UNLHA_SET_INITIAL:
      OnSetInitial();
      break;
    case IDC_UNLHA_SET_CHECK:
      OnSetCheck();
      break;
    default:
      CDialog::OnCommand(id);
      break;
  }
}

// The folder browser is owned by the main window; a cancelled browse returns with nothing written.
void UnlhaDlg::OnSetDirectory() {
  WCHAR title[32];
  WCHAR display[MAX_PATH];
  LoadMessage(kMsgSelectFolder, title, 32);
  BROWSEINFOW info = {GetMainWindow(), nullptr, display, title, BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE,
                      nullptr, 0, 0};
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  if (item == nullptr) return;
  WCHAR path[MAX_PATH] = {};
  // The item list is freed on both paths, after the path has been read from it.
  if (!SHGetPathFromIDListW(item, path)) {
    ReportError(u"SHGetPathFromIDList() FAIL", 1359, 110);
    CoTaskMemFree(item);
    return;
  }
  CoTaskMemFree(item);
  if (!RD_Open()) return;
  // Only the path is stored; the flag that chooses between the system default and this directory
  // is written by OnSetInitial.
  if (!RD_SetString(path)) {
    RD_Close();
    return;
  }
  RD_Close();
  // The box is updated only after the write has succeeded.
  ShowDirectory(path);
  ShowMessage(kMsgSuccess, MB_OK | MB_ICONINFORMATION);
}

void UnlhaDlg::OnSetInitial() {
  // 1 only when the user-directory radio button is checked; otherwise 0, including when neither is
  // checked.
  WriteSetting(kWorkDirectoryFlag, IsDlgButtonChecked(IDC_UNLHA_USER_DIRECTORY) == BST_CHECKED ? 1 : 0);
}

// The inverse of the mapping in OnInitDialog: ON without system folders writes both bits, ON
// writes kUnlhaCheck alone, and OFF or no choice writes 0.
void UnlhaDlg::OnSetCheck() {
  DWORD value = 0;
  if (IsDlgButtonChecked(IDC_UNLHA_CHECK_NO_SYSTEM) == BST_CHECKED) {
    value = kUnlhaCheck | kUnlhaSkipSystem;
  } else if (IsDlgButtonChecked(IDC_UNLHA_CHECK_ON) == BST_CHECKED) {
    value = kUnlhaCheck;
  }
  WriteSetting(kUnlhaOption, value);
}

}  // namespace vanu
