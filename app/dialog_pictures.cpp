// Renders every dialog of the program in English and Japanese, and a few
// message boxes, to PNG files, so that their layout can be looked at:
//   QT_QPA_PLATFORM=offscreen vanu_dialog_pictures <output directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "app/messages.h"
#include "app/passwd.h"
#include "archive/archiver.h"
#include "core/job_state.h"
#include "platform/base/wstr.h"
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

void SaveConsole(const std::string& name) {
  const std::string path = g_directory + "/" + name + ".png";
  if (SaveConsoleWindowPicture(path)) {
    std::printf("%s\n", path.c_str());
  } else {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++g_failures;
  }
}

void SetPathOf(WCHAR* buffer, const std::filesystem::path& p) {
  CopyStringW(buffer, MAX_PATH, Utf8ToUtf16(p.string()).c_str());
}

// The archiver's console window: while 7zr packs a folder (the dialog's
// thread waiting), and after 7zr has failed to test a damaged archive, with
// the box that reports it.
void ConsolePictures(const std::string& suffix) {
  namespace fs = std::filesystem;
  const fs::path work = fs::path(g_directory) / "console-work";
  fs::remove_all(work);
  const fs::path folder = work / "Photos 2026";
  fs::create_directories(folder);
  std::mt19937 random(7);
  for (int i = 1; i <= 3; ++i) {
    std::string bytes(4 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(folder / ("IMG_000" + std::to_string(i) + ".jpg"), std::ios::binary) << bytes;
  }
  SetPathOf(g_job.inputPath, folder);
  PostToGuiAfter(1200, [suffix] { SaveConsole("console_packing" + suffix); });
  WCHAR archive[MAX_PATH] = {};
  if (PackFolder(nullptr, archive, nullptr, TRUE, FALSE) != 1) ++g_failures;
  {
    std::fstream f(Utf16ToUtf8(archive), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4000);
    f.write("damaged on purpose", 18);
  }
  std::function<void()> when_reported = [&when_reported, suffix] {
    if (!MessageBoxOnTop()) {
      PostToGuiAfter(20, when_reported);
      return;
    }
    SaveConsole("console_failed" + suffix);
    Save("message_7zr_exit_code" + suffix);
    CloseActiveWindow();
  };
  PostToGuiAfter(20, when_reported);
  if (TestArchive(archive) != 0) ++g_failures;
  CloseConsoleWindows();
  DeleteTempArchive(archive);
  fs::remove_all(work);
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
    ConsolePictures(suffix);
  }
  SetUILanguageOverride(0);
  return g_failures == 0 ? 0 : 1;
}
