// The password dialogs: Passwd (dialog 103) asks once when a file is
// decrypted or verified, Passwd2 (dialog 106) asks twice when a file is
// encrypted. On OK the typed text is in the dialog's buffers; the caller
// derives the key and wipes them.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/base/types.h"

namespace vanu {

using namespace win;

inline constexpr UINT IDD_PASSWD = 103;
inline constexpr UINT IDD_PASSWD2 = 106;
inline constexpr int IDC_PASSWORD = 1005;
inline constexpr int IDC_RETYPE = 1006;
inline constexpr int IDC_VISIBLE = 1000;
inline constexpr int IDC_INVISIBLE = 1001;

inline constexpr int kPasswordBufferUnits = 64;
inline constexpr int kMaxPasswordLength = 32;

const DialogTemplate& PasswdTemplate();
const DialogTemplate& Passwd2Template();

class Passwd : public CDialog {
 public:
  explicit Passwd(CWnd* parent = nullptr);

  // After OK: the typed text (1 to 32 units), then zeros to the end.
  WCHAR m_password[kPasswordBufferUnits] = {};

 protected:
  void OnOK() override;
};

class Passwd2 : public CDialog {
 public:
  explicit Passwd2(CWnd* parent = nullptr);

  // After OK: the typed text in both, then zeros to the end of each.
  WCHAR m_password[kPasswordBufferUnits] = {};
  WCHAR m_retype[kPasswordBufferUnits] = {};

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCommand(int id) override;

 private:
  void OnVisible();
  void OnInvisible();
  void ShowTypedAs(WCHAR password_char);
};

}  // namespace vanu
