// The headless backend of the dialog framework: dialogs whose controls live
// in memory, run by a script (tests) or from the terminal (a command-line
// front end). Save-file dialogs and the folder browser are answered the same
// way. It is the backend in use until another one is installed.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/msgbox.h"
#include "platform/ui/ui_backend.h"

namespace win {

// What a user does with an open dialog. Each action runs the dialog's
// handlers before it returns; actions on a closed dialog do nothing.
class DialogDriver {
 public:
  virtual ~DialogDriver() = default;
  virtual UINT DialogId() = 0;
  virtual bool IsOpen() = 0;
  // Focuses the edit box and replaces its text with what the user types.
  virtual void Type(int id, std::u16string_view text) = 0;
  virtual void Click(int id) = 0;  // push button, check box or radio button
  virtual void PressEnter() = 0;
  virtual void PressEscape() = 0;
  virtual void CloseBox() = 0;
  virtual void Drop(const std::vector<std::u16string>& names) = 0;
  // What the user sees.
  virtual std::u16string Text(int id) = 0;
  virtual WCHAR PasswordChar(int id) = 0;  // 0: the text is shown
  virtual bool Checked(int id) = 0;
  virtual int FocusedId() = 0;  // 0 when no control has the focus
};

using DialogScript = std::function<void(DialogDriver&)>;

class HeadlessUi final : public UiBackend {
 public:
  // The next dialog with template id `dialog_id` (0: whichever opens next)
  // is run by `script`; a dialog still open when its script returns gets
  // IDCANCEL, as from its close box.
  void ScriptDialog(UINT dialog_id, DialogScript script);
  // Answers for the next save-file dialogs and folder browsers, in order;
  // nothing means the user cancelled.
  void ScriptFileDialog(std::optional<std::u16string> answer);
  void ScriptFolder(std::optional<std::u16string> answer);
  // Unscripted dialogs, file dialogs and folder browsers are asked on the
  // terminal (standard input and standard error) instead of being cancelled.
  void SetTerminal(bool terminal);
  void Clear();

  std::vector<FileDialogRequest> FileDialogs() const;
  std::vector<FolderRequest> Folders() const;
  std::vector<UINT> DialogsRun() const;

  std::unique_ptr<DialogPeer> CreateDialogPeer(CDialog& dialog) override;
  std::optional<std::u16string> FileDialog(const FileDialogRequest& request) override;
  std::optional<std::u16string> BrowseForFolder(const FolderRequest& request) override;

  // Used by the headless dialogs.
  std::optional<DialogScript> TakeScript(UINT dialog_id);
  bool Terminal() const;

 private:
  struct Scripted {
    UINT dialogId;
    DialogScript script;
  };
  mutable std::mutex mutex_;
  std::deque<Scripted> scripts_;
  std::deque<std::optional<std::u16string>> file_answers_;
  std::deque<std::optional<std::u16string>> folder_answers_;
  std::vector<FileDialogRequest> file_requests_;
  std::vector<FolderRequest> folder_requests_;
  std::vector<UINT> dialogs_run_;
  bool terminal_ = false;
};

HeadlessUi& DefaultHeadlessUi();

// Message boxes on the terminal: the text on standard error, questions
// answered with y or n on standard input (anything else, or the end of the
// input, is No).
class TerminalMessageBoxes final : public MessageBoxBackend {
 public:
  int Show(const MessageBoxRequest& request) override;

 private:
  std::mutex mutex_;
};

// Reads one line from standard input after printing `prompt` on standard
// error; `hidden` turns off the echo when the input is a terminal. False at
// the end of the input. The line is read with read(2), a byte at a time, so
// nothing after it is consumed and no stream buffer keeps it; the bytes are
// wiped once converted, and `line` (wiped before it is filled) is the only
// copy left: a caller reading a password wipes it after use.
bool ReadTerminalLine(std::string_view prompt, bool hidden, std::u16string* line);

}  // namespace win
