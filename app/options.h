// The two options dialogs opened by the main window's Detail buttons:
// DefOption (dialog 105) writes the start-up defaults dwDefOption, UnlhaDlg
// (dialog 104) the work directory, its start-up state and the read-access
// check mode.
#pragma once

#include "platform/base/types.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"

namespace vanu {

using namespace win;

inline constexpr UINT IDD_UNLHA = 104;
inline constexpr UINT IDD_DEFOPTION = 105;

// DefOption
inline constexpr int IDC_DEF_APPLY = 1000;
// Control ids belong to their own dialog, so values repeat across dialogs. 1000 is both
// IDC_DEF_APPLY and IDC_UNLHA_SET_DIRECTORY, and 1007 is both IDC_DEF_PASSWD and
// IDC_UNLHA_SYSTEM_DEFAULT.
inline constexpr int IDC_DEF_PASSWD = 1007;
inline constexpr int IDC_DEF_CARD = 1008;
inline constexpr int IDC_DEF_DUAL = 1009;
inline constexpr int IDC_DEF_VERIFY = 1014;
inline constexpr int IDC_DEF_COMPRESS = 1015;
inline constexpr int IDC_DEF_VERIFY_ONLY = 1016;
inline constexpr int IDC_DEF_7Z = 1017;
inline constexpr int IDC_DEF_NO_DIR = 1018;
inline constexpr int IDC_DEF_NO_MAKE_DIRECTORY = 1019;
inline constexpr int IDC_DEF_AES_PLUS = 1020;
inline constexpr int IDC_DEF_MULTITHREAD = 1021;

// UnlhaDlg
inline constexpr int IDC_UNLHA_DIRECTORY = 1005;
inline constexpr int IDC_UNLHA_SET_DIRECTORY = 1000;
inline constexpr int IDC_UNLHA_SET_INITIAL = 1001;
inline constexpr int IDC_UNLHA_SET_CHECK = 1002;
inline constexpr int IDC_UNLHA_SYSTEM_DEFAULT = 1007;
inline constexpr int IDC_UNLHA_USER_DIRECTORY = 1008;
// These are three check-mode choices. dwUnlhaOption holds the mode in two bits, kUnlhaCheck and
// kUnlhaSkipSystem, and both bits are set by default.
inline constexpr int IDC_UNLHA_CHECK_ON = 1009;
inline constexpr int IDC_UNLHA_CHECK_NO_SYSTEM = 1010;
inline constexpr int IDC_UNLHA_CHECK_OFF = 1011;

inline constexpr UINT kMsgSetFolderHint = 160;

const DialogTemplate& DefOptionTemplate();
const DialogTemplate& UnlhaDlgTemplate();

// Each dialog overrides OnCommand to take the ids of its own buttons, and OnInitDialog to fill its
// controls before the dialog is shown.
class DefOption : public CDialog {
 public:
  explicit DefOption(CWnd* parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnCommand(int id) override;

 private:
  // OnApply is private, so only the class's own members, such as OnCommand, can reach it.
  void OnApply();
};

class UnlhaDlg : public CDialog {
 public:
  explicit UnlhaDlg(CWnd* parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnCommand(int id) override;

 private:
  void OnSetDirectory();
  void OnSetInitial();
  void OnSetCheck();
  void ShowDirectory(LPCWSTR directory);
};

}  // namespace vanu
