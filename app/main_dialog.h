// The main window (dialog 102): the input box, the key mode and option
// controls, the Encrypt, Decrypt and Cancel buttons that hand over to the
// operations, the two progress bars, the options dialogs, Help and dropped
// files.
#pragma once

#include <string>
#include <utility>

#include "core/operations.h"
#include "platform/base/types.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"

namespace vanu {

using namespace win;

inline constexpr UINT IDD_VANUVANU_DIALOG = 102;
inline constexpr UINT IDR_MAINFRAME = 128;  // the program icon

inline constexpr int IDC_ENCRYPT = 1000;
inline constexpr int IDC_DECRYPT = 1001;
inline constexpr int IDC_CANCEL_JOB = 1002;
inline constexpr int IDC_ARCHIVER_DETAIL = 1003;
inline constexpr int IDC_DEFAULTS_DETAIL = 1004;
inline constexpr int IDC_HELP_BUTTON = 1024;

inline constexpr WCHAR kHelpFileName[] = u"VanuVanu.html";
inline constexpr WCHAR kArchiverAddress[] = u"https://www.7-zip.org/";

const DialogTemplate& MainDialogTemplate();

class CVanuVanuDlg : public CDialog {
 public:
  explicit CVanuVanuDlg(CWnd* parent = nullptr);

  HICON m_hIcon = nullptr;

  // A name put into the input box when the window opens, as a dropped name
  // would be (the program's command-line argument).
  void SetInitialInput(std::u16string name) { initial_input_ = std::move(name); }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;      // Quit and Enter
  void OnCancel() override;  // close box, Alt+F4, Esc
  void OnCommand(int id) override;
  void OnDropFiles(HDROP drop) override;

 private:
  void OnDefaultsDetail();
  void OnArchiverDetail();

  std::u16string initial_input_;
};

// Opens VanuVanu.html beside the program with the desktop's viewer.
void OpenHelpFile(CWnd* owner);

}  // namespace vanu
