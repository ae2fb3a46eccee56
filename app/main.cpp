// The VanuVanu program: the main window on the Qt backend of the dialog
// layer. An optional argument names a file or folder to put into the input
// box, as if it had been dropped onto the window.
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "platform/base/wstr.h"
#include "platform/ui/qt_ui.h"

namespace {

vanu::CVanuVanuApp theApp;

}  // namespace

int main(int argc, char** argv) {
  win::QtUi ui(argc, argv);
  vanu::RegisterProgramResources();
  if (argc >= 2 && argv[1][0] != 0) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(argv[1], error);
    theApp.initialInput = win::Utf8ToUtf16(error ? std::string(argv[1]) : path.lexically_normal().string());
  }
  return win::AfxWinMain();
}
