/*
 * Builds the two password dialogs from in-code templates and checks what is typed when OK is
 * pressed. Passwd accepts one entry of 1 to 32 units. Passwd2 also needs a retype of the same
 * length, then compares the two buffers unit by unit up to the terminator. Each OnOK wipes a
 * buffer before reading into it, and it closes the dialog only when every check passes, so a
 * refused OK leaves the dialog open. Passwd2's Visible and Invisible buttons switch the password
 * character of both boxes, and the scratch copy used to redraw them is wiped afterwards.
 */
#include "app/passwd.h"

#include <cstring>

#include "app/messages.h"
#include "platform/ui/msgbox.h"
#include "platform/system/memory.h"

namespace vanu {
namespace {

constexpr DWORD kDialogStyle = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kPasswordBox = ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP;

// Each control entry carries two captions, the second in Japanese, and two rectangles, which are
// identical here; the edit boxes have no caption.
constexpr ControlTemplate kPasswdControls[] = {
    {IDOK, ControlKind::DefPushButton, 0, u"OK", u"OK", {88, 50, 50, 14}, {88, 50, 50, 14}},
    {IDCANCEL, ControlKind::PushButton, 0, u"Cancel", u"キャンセル", {21, 50, 50, 14}, {21, 50, 50, 14}},
    {IDC_PASSWORD, ControlKind::Edit, kPasswordBox, nullptr, nullptr, {18, 27, 123, 15}, {18, 27, 123, 15}},
    {IDC_STATIC, ControlKind::Static, 0, u"Password for File Encrypt", u"ファイル暗号のパスワードを入力してください",
     {21, 11, 122, 11}, {21, 11, 122, 11}},
};

// The size 161, 79 is given twice, matching the paired rectangles of the controls.
constexpr DialogTemplate kPasswd = {
    IDD_PASSWD, kDialogStyle, u"VanuVanu", u"VanuVanu", u"MS UI Gothic", 9, 161, 79, 161, 79, kPasswdControls};

constexpr ControlTemplate kPasswd2Controls[] = {
    {IDOK, ControlKind::DefPushButton, WS_TABSTOP, u"OK", u"OK", {88, 113, 50, 14}, {88, 113, 50, 14}},
    {IDCANCEL, ControlKind::PushButton, WS_TABSTOP, u"Cancel", u"キャンセル", {21, 113, 50, 14}, {21, 113, 50, 14}},
    {IDC_PASSWORD, ControlKind::Edit, kPasswordBox, nullptr, nullptr, {18, 27, 123, 15}, {18, 27, 123, 15}},
    {IDC_RETYPE, ControlKind::Edit, kPasswordBox, nullptr, nullptr, {18, 62, 123, 15}, {18, 62, 123, 15}},
    {IDC_STATIC, ControlKind::Static, 0, u"Password for File Encrypt", u"ファイル暗号のﾊﾟｽﾜｰﾄﾞを入力してください",
     {20, 11, 120, 10}, {20, 11, 120, 10}},
    {IDC_STATIC, ControlKind::Static, 0, u"Retype", u"同じﾊﾟｽﾜｰﾄﾞをもう一度", {20, 47, 120, 10}, {20, 47, 120, 10}},
    {IDC_VISIBLE, ControlKind::PushButton, WS_TABSTOP, u"Visible", u"可視化", {21, 88, 50, 14}, {21, 88, 50, 14}},
    {IDC_INVISIBLE, ControlKind::PushButton, WS_TABSTOP, u"Invisible", u"不可視化",
     {88, 88, 50, 14}, {88, 88, 50, 14}},
};

constexpr DialogTemplate kPasswd2 = {
    IDD_PASSWD2, kDialogStyle, u"VanuVanu", u"VanuVanu", u"MS UI Gothic", 9, 163, 141, 163, 141, kPasswd2Controls};

// SecureZeroMemory is used so that the zeroing is not dropped as a dead store when the buffer is
// not read again.
void Wipe(WCHAR* buffer, size_t units) { SecureZeroMemory(buffer, units * sizeof(WCHAR)); }

}  // namespace

const DialogTemplate& PasswdTemplate() { return kPasswd; }
const DialogTemplate& Passwd2Template() { return kPasswd2; }

// ---------------------------------------------------------------- Passwd

Passwd::Passwd(CWnd* parent) : CDialog(kPasswd, parent) {}

void Passwd::OnOK() {
  CWnd* box = GetDlgItem(IDC_PASSWORD);
  // A missing box counts as empty, so it gets the input-password message instead of a null
  // dereference.
  const int length = box != nullptr ? box->GetWindowTextLengthW() : 0;
  if (length == 0) {
    ShowMessage(kMsgInputPassword);
    return;
  }
  // The length is checked before the read, so the read below with room for 33 units (32 plus the
  // terminator) never cuts the text.
  if (length > kMaxPasswordLength) {
    ShowMessage(kMsgPasswordTooLong);
    return;
  }
  // Wiping first leaves zeros after the terminator, which the "zeros to the end" rule in the
  // header relies on.
  Wipe(m_password, kPasswordBufferUnits);
  // A read of zero units stops here and the dialog stays open.
  if (GetDlgItemTextW(IDC_PASSWORD, m_password, kMaxPasswordLength + 1) == 0) {
    AfxMessageBox(u"INVALID PASSWORD");
    return;
  }
  EndDialog(IDOK);
}

// ---------------------------------------------------------------- Passwd2

Passwd2::Passwd2(CWnd* parent) : CDialog(kPasswd2, parent) {}

BOOL Passwd2::OnInitDialog() {
  CDialog::OnInitDialog();
  GotoDlgCtrl(GetDlgItem(IDC_PASSWORD));
  // FALSE tells the dialog manager not to apply its default focus, so the focus stays where
  // GotoDlgCtrl put it.
  return FALSE;  // the focus is set
}

void Passwd2::OnCommand(int id) {
  switch (id) {
    case IDC_VISIBLE:
      OnVisible();
      break;
    case IDC_INVISIBLE:
      OnInvisible();
      break;
    default:
      // Every other id, IDOK and IDCANCEL included, goes to CDialog::OnCommand.
      CDialog::OnCommand(id);
      break;
  }
}

void Passwd2::OnOK() {
  CWnd* password = GetDlgItem(IDC_PASSWORD);
  CWnd* retype = GetDlgItem(IDC_RETYPE);
  const int a = password != nullptr ? password->GetWindowTextLengthW() : 0;
  const int b = retype != nullptr ? retype->GetWindowTextLengthW() : 0;
  if (a == 0 || b == 0) {
    ShowMessage(kMsgInputPassword);
    return;
  }
  if (a > kMaxPasswordLength || b > kMaxPasswordLength) {
    ShowMessage(kMsgPasswordTooLong);
    return;
  }
  // Equal lengths are only a first test; the contents are compared below.
  if (a != b) {
    ShowMessage(kMsgPasswordUnmatch);
    return;
  }
  Wipe(m_password, kPasswordBufferUnits);
  if (GetDlgItemTextW(IDC_PASSWORD, m_password, kMaxPasswordLength + 1) == 0) {
    AfxMessageBox(u"INVALID PASSWORD");
    return;
  }
  Wipe(m_retype, kPasswordBufferUnits);
  if (GetDlgItemTextW(IDC_RETYPE, m_retype, kMaxPasswordLength + 1) == 0) {
    AfxMessageBox(u"INVALID PASSWORD");
    return;
  }
  // Both buffers were wiped before the reads, so the units past each terminator are zero. The loop
  // ends at the first shared terminator, because equality there means both texts ended. For
  // example, "ab" and "ac" differ at i = 1 and are refused.
  for (int i = 0; i < kPasswordBufferUnits; ++i) {
    if (m_password[i] != m_retype[i]) {
      ShowMessage(kMsgPasswordUnmatch);
      return;
    }
    if (m_password[i] == 0) break;
  }
  EndDialog(IDOK);
}

// A password character of 0 shows the typed text plainly; '*' masks it again.
void Passwd2::OnVisible() { ShowTypedAs(0); }
void Passwd2::OnInvisible() { ShowTypedAs(u'*'); }

// Sets the password character of both boxes and writes each box's text back
// so that it is redrawn (a text of more than 63 units keeps its first 63).
void Passwd2::ShowTypedAs(WCHAR password_char) {
  WCHAR text[kPasswordBufferUnits];
  for (int id : {IDC_PASSWORD, IDC_RETYPE}) {
    CWnd* box = GetDlgItem(id);
    if (box == nullptr) continue;
    box->SetPasswordChar(password_char);
    if (GetDlgItemTextW(id, text, kPasswordBufferUnits) != 0) SetDlgItemTextW(id, text);
  }
  // The scratch copy held the typed password, so it is zeroed whichever boxes were found.
  Wipe(text, kPasswordBufferUnits);
}

}  // namespace vanu
