/*
 * Builds the smart-card PIN prompt from a fixed template, writes its text from the notice and the
 * language, and hands the typed PIN back through m_pin. AskCardPin runs the dialog modally. OnOK
 * checks the length, copies the text into m_pin and overwrites the edit box before closing. The
 * destructor wipes m_pin, so AskCardPin copies it out while the dialog is still alive.
 */
#include "platform/ui/pin_dialog.h"

#include "platform/system/memory.h"
#include "platform/ui/msgbox.h"

namespace win {
namespace {

constexpr DWORD kDialogStyle = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU;

// Each control carries an English and a Japanese caption.
constexpr ControlTemplate kPinControls[] = {
    {IDC_PIN_PROMPT, ControlKind::Static, 0, u"", u"", {12, 9, 176, 34}, {12, 9, 176, 34}},
    {IDC_PIN, ControlKind::Edit, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, nullptr, nullptr,
     {12, 46, 176, 14}, {12, 46, 176, 14}},
    {IDOK, ControlKind::DefPushButton, WS_TABSTOP, u"OK", u"OK", {82, 68, 50, 14}, {82, 68, 50, 14}},
    {IDCANCEL, ControlKind::PushButton, WS_TABSTOP, u"Cancel", u"キャンセル", {138, 68, 50, 14},
     {138, 68, 50, 14}},
};

constexpr DialogTemplate kCardPin = {IDD_CARD_PIN, kDialogStyle, u"Smart Card PIN", u"ICカードのPIN",
                                     u"MS UI Gothic", 9, 200, 90, 200, 90, kPinControls};

}  // namespace

const DialogTemplate& CardPinTemplate() { return kCardPin; }

CardPinDialog::CardPinDialog(LPCWSTR token_label, PinNotice notice, CWnd* parent)
    : CDialog(kCardPin, parent), label_(token_label != nullptr ? token_label : u""), notice_(notice) {}

// The PIN left in the dialog is wiped whether the dialog was confirmed or not.
CardPinDialog::~CardPinDialog() { SecureZeroMemory(m_pin, sizeof m_pin); }

std::u16string CardPinDialog::PromptText(LPCWSTR token_label, PinNotice notice, LANGID language) {
  const bool ja = language == LANG_JAPANESE_JP;
  std::u16string text;
  // For example, kWrongFinalTry in English gives "Wrong PIN. This is the final try: one more wrong
  // PIN locks the card." then a newline and the request naming the token.
  if (notice == PinNotice::kWrong || notice == PinNotice::kWrongFinalTry) {
    text += ja ? u"PINが違います。" : u"Wrong PIN. ";
  }
  if (notice == PinNotice::kFinalTry || notice == PinNotice::kWrongFinalTry) {
    text += ja ? u"最後の試行です。次に間違えるとPINがロックされます。\n"
               : u"This is the final try: one more wrong PIN locks the card.\n";
  } else if (notice == PinNotice::kWrong) {
    text += ja ? u"もう一度入力してください。\n" : u"Try again.\n";
  }
  const std::u16string label = token_label != nullptr ? token_label : u"";
  text += ja ? u"ICカード「" + label + u"」のPINを入力してください"
             : u"Enter the PIN of the smart card \u201C" + label + u"\u201D";
  return text;
}

BOOL CardPinDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemTextW(IDC_PIN_PROMPT, PromptText(label_.c_str(), notice_, Language()).c_str());
  GotoDlgCtrl(GetDlgItem(IDC_PIN));
  return FALSE;  // the focus is set
}

void CardPinDialog::OnOK() {
  CWnd* box = GetDlgItem(IDC_PIN);
  // A missing box counts as empty, so it is rejected.
  const int length = box != nullptr ? box->GetWindowTextLengthW() : 0;
  if (length == 0 || length > kMaxPinLength) {
    // An empty or overlong PIN is never sent to the token; the box stays open.
    if (box != nullptr) box->SetFocus();
    return;
  }
  SecureZeroMemory(m_pin, sizeof m_pin);
  // A count of 65 allows 64 units plus the terminator inside the 72-unit buffer; the remaining
  // units stay zero from the wipe above. A failed read leaves the dialog open.
  if (GetDlgItemTextW(IDC_PIN, m_pin, kMaxPinLength + 1) == 0) return;
  // The box's own copy is overwritten before the window goes.
  WCHAR blank[kPinBufferUnits];
  // The blank matches the PIN's length; for example, 6 units give six spaces with the terminator
  // at index 6.
  for (int i = 0; i < length && i < kPinBufferUnits - 1; ++i) blank[i] = u' ';
  blank[length < kPinBufferUnits - 1 ? length : kPinBufferUnits - 1] = 0;
  SetDlgItemTextW(IDC_PIN, blank);
  SetDlgItemTextW(IDC_PIN, u"");
  EndDialog(IDOK);
}

int AskCardPin(LPCWSTR token_label, PinNotice notice, WCHAR* pin) {
  CardPinDialog dialog(token_label, notice, AfxGetMainWnd());
  const INT_PTR result = dialog.DoModal();
  // Any result other than IDOK, including the close box, wipes the caller's buffer.
  if (result != IDOK) {
    SecureZeroMemory(pin, kPinBufferUnits * sizeof(WCHAR));
    return IDCANCEL;
  }
  // All 72 units are copied, trailing zeros included, before the dialog's destructor wipes its own
  // copy.
  for (int i = 0; i < kPinBufferUnits; ++i) pin[i] = dialog.m_pin[i];
  return IDOK;
}

}  // namespace win
