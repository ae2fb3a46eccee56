// The card prompt: a small modal dialog that names the token and asks for
// its PIN in a masked box, with OK and Cancel. Shown by the smart-card
// services when a token needs its PIN; through the headless backend it is
// answered by a script or on the terminal with the echo off.
#pragma once

#include "platform/base/types.h"
#include "platform/ui/dialog.h"

namespace win {

inline constexpr UINT IDD_CARD_PIN = 220;
inline constexpr int IDC_PIN_PROMPT = 1201;  // names the token; says when the last PIN was wrong
inline constexpr int IDC_PIN = 1202;

inline constexpr int kPinBufferUnits = 72;
inline constexpr int kMaxPinLength = 64;

// What the prompt says besides naming the token.
enum class PinNotice {
  kNone,
  kWrong,          // the PIN typed before was wrong
  kFinalTry,       // the token allows one more try
  kWrongFinalTry,  // both
};

const DialogTemplate& CardPinTemplate();

class CardPinDialog : public CDialog {
 public:
  CardPinDialog(LPCWSTR token_label, PinNotice notice, CWnd* parent = nullptr);
  ~CardPinDialog() override;

  // After OK: the typed PIN (1 to 64 units), then zeros to the end. The
  // owner wipes it once it is used.
  WCHAR m_pin[kPinBufferUnits] = {};

  // The prompt's text for a token and a notice, in the dialog's language.
  static std::u16string PromptText(LPCWSTR token_label, PinNotice notice, LANGID language);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::u16string label_;
  PinNotice notice_;
};

// Runs the prompt. IDOK with the PIN in `pin` (a buffer of kPinBufferUnits),
// else IDCANCEL; the buffer is wiped when the prompt is cancelled.
int AskCardPin(LPCWSTR token_label, PinNotice notice, WCHAR* pin);

}  // namespace win
