// Renders every dialog of the program in English and Japanese, and a few
// message boxes, to PNG files, so that their layout can be looked at:
//   QT_QPA_PLATFORM=offscreen vanu_dialog_pictures <output directory>
#include <cstdio>
#include <functional>
#include <string>

#include "app/messages.h"
#include "app/passwd.h"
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

  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    const std::string suffix = language == LANG_JAPANESE_JP ? "_ja" : "_en";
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
