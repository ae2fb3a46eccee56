// The Qt 6 Widgets backend of the dialog framework, in library vanu_gui.
// Program code creates one QtUi at the start of main; from then on dialogs,
// message boxes, the save-file dialog and the folder browser are real
// windows. Calls made on another thread (progress bars, message boxes) are
// carried to the GUI thread, and the caller waits for their result there.
#pragma once

#include <memory>

namespace win {

class QtUi {
 public:
  // Creates the GUI application object unless one exists, and installs the
  // backend. `argc` must outlive this object.
  QtUi(int& argc, char** argv);
  ~QtUi();
  QtUi(const QtUi&) = delete;
  QtUi& operator=(const QtUi&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True on the thread that runs the GUI (false when no QtUi exists).
bool IsGuiThread();

}  // namespace win

#include <functional>
#include <string>

namespace win {

// Runs `task` on the GUI thread once its event loop (a modal dialog's, for
// instance) next runs. Safe from any thread.
void PostToGui(std::function<void()> task);

// Saves a picture of the window on top (the active modal dialog or message
// box), with a drawn caption bar, as a PNG file. False when there is no such
// window or the file cannot be written.
bool SaveActiveWindowPicture(const std::string& png_path);

// Closes the window on top as its close box would.
void CloseActiveWindow();

// Runs `task` on the GUI thread `milliseconds` from now, in whichever event
// loop runs then (a modal window's, or the one that keeps a console window
// alive while its program is waited for).
void PostToGuiAfter(int milliseconds, std::function<void()> task);
// True when a message box is the window on top.
bool MessageBoxOnTop();

// Saves a picture of the newest console window (platform/ui/console.h).
bool SaveConsoleWindowPicture(const std::string& png_path);
// The text the newest console window shows.
std::u16string ConsoleWindowText();
// Closes every console window that is still open, as its close box would.
void CloseConsoleWindows();

}  // namespace win
