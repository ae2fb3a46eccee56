// Renders every dialog of the program in English and Japanese, and a few
// message boxes, to PNG files, so that their layout can be looked at:
//   QT_QPA_PLATFORM=offscreen vanu_dialog_pictures <output directory>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/messages.h"
#include "app/passwd.h"
#ifdef VANU_WITH_PROGRAM
#include "app/main_dialog.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/job_state.h"
#include "core/operations.h"
#endif
#include "platform/ui/msgbox.h"
#include "platform/ui/qt_ui.h"
#include "platform/ui/resource.h"

namespace {

using namespace vanu;

std::string g_directory;
int g_failures = 0;

void Save(const std::string& name) {
  const std::string path = g_directory + "/" + name + ".png";
  if (SaveActiveWindowPicture(path)) {
    std::printf("%s\n", path.c_str());
  } else {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++g_failures;
  }
}

// Opens the dialog, lets `prepare` fill it once it is shown, saves the
// picture and closes the dialog.
void Picture(CDialog& dialog, const std::string& name, std::function<void()> prepare = {}) {
  PostToGui([&dialog, name, prepare] {
    if (prepare) prepare();
    Save(name);
    dialog.EndDialog(IDCANCEL);
  });
  dialog.DoModal();
}

// Shows message `id` and saves the picture of its box.
void MessagePicture(UINT id, UINT type, const std::string& name) {
  PostToGui([name] {
    Save(name);
    CloseActiveWindow();
  });
  ShowMessage(id, type);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  g_directory = argv[1];
  QtUi ui(argc, argv);
  SetAppName(u"VanuVanu");

#ifdef VANU_WITH_PROGRAM
  // The dialogs read the settings: give them a settings file of their own.
  const std::string config = g_directory + "/config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  RegisterProgramResources();
  RD_CreateDefaults();
#endif
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    const std::string suffix = language == LANG_JAPANESE_JP ? "_ja" : "_en";
#ifdef VANU_WITH_PROGRAM
    {
      CVanuVanuDlg dialog;
      dialog.m_hIcon = LoadIconW(IDR_MAINFRAME);
      Picture(dialog, "main_102" + suffix);
    }
    {
      // During a verification: both bars moving in the verify colour.
      CVanuVanuDlg dialog;
      dialog.m_hIcon = LoadIconW(IDR_MAINFRAME);
      Picture(dialog, "main_102_job" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_INPUT, u"/home/user/Documents/report 2026.pdf");
        ProgressStartVerify();
        SendMessageW(g_job.progressMain, PBM_SETPOS, 62, 0);
        SendMessageW(g_job.progressSmall, PBM_SETPOS, 7, 0);
      });
      g_job.progressMain = g_job.progressSmall = nullptr;
    }
    {
      DefOption dialog;
      Picture(dialog, "defoption_105" + suffix);
    }
    {
      UnlhaDlg dialog;
      Picture(dialog, "unlha_104" + suffix);
    }
#endif
    {
      Passwd dialog;
      Picture(dialog, "passwd_103" + suffix);
    }
    {
      Passwd dialog;
      Picture(dialog, "passwd_103_typed" + suffix, [&dialog] { dialog.SetDlgItemTextW(IDC_PASSWORD, u"secret"); });
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106" + suffix);
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106_visible" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_PASSWORD, u"correct horse");
        dialog.SetDlgItemTextW(IDC_RETYPE, u"correct horse");
        dialog.HandleCommand(IDC_VISIBLE);
      });
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106_invisible" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_PASSWORD, u"correct horse");
        dialog.SetDlgItemTextW(IDC_RETYPE, u"correct horse");
        dialog.HandleCommand(IDC_INVISIBLE);
      });
    }
    MessagePicture(kMsgPasswordUnmatch, MB_OK | MB_ICONEXCLAMATION, "message_164" + suffix);
    MessagePicture(kMsgEncryptionSuccess, MB_OK | MB_ICONINFORMATION, "message_134" + suffix);
    MessagePicture(148, MB_YESNO | MB_ICONQUESTION, "message_148" + suffix);
  }
  SetUILanguageOverride(0);
  return g_failures == 0 ? 0 : 1;
}
