/*
 * Provides the headless dialog backend, whose dialogs run on in-memory controls and are driven by
 * a queued test script, by prompts on the terminal, or by nothing, in which case they close as
 * cancelled. HeadlessUi keeps, under one mutex, the script queue, queued file and folder answers,
 * the terminal flag and records of every request. CreateDialogPeer builds a HeadlessPeer for each
 * dialog run; the peer owns the HeadlessControls and acts both as the dialog's peer and as the
 * script's driver. ReadTerminalLine reads prompts from standard input one byte at a time into
 * wiped storage, and TerminalMessageBoxes uses it for yes/no and OK/cancel questions.
 */
#include "platform/ui/headless_ui.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/ui/filedlg.h"
#include "platform/base/wstr.h"
#include "platform/system/memory.h"

namespace win {
namespace {

class HeadlessPeer;

// Overwrites everything a string's storage holds, up to its capacity, and
// empties it; the storage is kept for the next text.
void WipeText(std::u16string& text) {
  // Wipes up to the capacity, not the size, so a shorter new text leaves no bytes of a longer
  // earlier one behind.
  SecureZeroMemory(text.data(), text.capacity() * sizeof(char16_t));
  text.clear();
}

// A control in memory. Its own lock makes it safe to reach from any thread.
class HeadlessControl final : public CWnd {
 public:
  // The starting state comes from the template: an edit box of ES_PASSWORD style starts with
  // kDefaultPasswordChar, the style bits give read-only, disabled and tab stop, and the caption is
  // taken in the dialog's language.
  HeadlessControl(HeadlessPeer& peer, const ControlTemplate& t, LANGID language)
      : CWnd(t.id),
        peer_(peer),
        kind_(t.kind),
        style_(t.style),
        radio_group_(t.radioGroup),
        text_(CaptionOf(t, language)),
        password_char_((t.kind == ControlKind::Edit && (t.style & ES_PASSWORD)) ? kDefaultPasswordChar : 0),
        read_only_((t.style & ES_READONLY) != 0),
        enabled_((t.style & WS_DISABLED) == 0),
        tab_stop_((t.style & WS_TABSTOP) != 0) {}
  // The text may be a password.
  ~HeadlessControl() override { WipeText(text_); }

  // The focus messages go to the peer without taking this control's lock; all other messages run
  // under it.
  LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) override;

  ControlKind kind() const { return kind_; }
  int radio_group() const { return radio_group_; }
  bool tab_stop() const { return tab_stop_; }
  // The lock is needed because Send can change this state from another thread; kind, group and tab
  // stop are const and are read without it.
  bool read_only() {
    std::lock_guard lock(mutex_);
    return read_only_;
  }
  bool enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  std::u16string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set_text(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    SetText(text);
  }

 private:
  // Replaces the text; the old one is wiped first (a box may hold a
  // password). Called with the lock held.
  void SetText(std::u16string_view text) {
    WipeText(text_);
    text_ = text;
  }

  HeadlessPeer& peer_;
  const ControlKind kind_;
  const DWORD style_;
  const int radio_group_;
  std::mutex mutex_;
  std::u16string text_;
  WCHAR password_char_;
  bool read_only_;
  bool enabled_;
  const bool tab_stop_;
  // Changed only for check boxes and radio buttons; other kinds always report 0.
  int check_ = 0;
  // Offered each message first in Send, so the progress bar messages it handles never reach the
  // switch below.
  ProgressState progress_;
};

class HeadlessPeer final : public DialogPeer, public DialogDriver {
 public:
  HeadlessPeer(HeadlessUi& ui, CDialog& dialog) : ui_(ui), dialog_(dialog) {
    const LANGID language = dialog.Language();
    title_ = dialog.Template().Title(language) != nullptr ? dialog.Template().Title(language) : u"";
    for (const ControlTemplate& t : dialog.Template().controls) {
      controls_.push_back(std::make_unique<HeadlessControl>(*this, t, language));
      // The first DefPushButton of the template becomes the button Enter presses when no push
      // button has the focus; 0 when there is none.
      if (t.kind == ControlKind::DefPushButton && default_id_ == 0) default_id_ = t.id;
    }
  }

  // DialogPeer
  void RunModal() override {
    if (ended_) return;
    // A queued script takes precedence, then the terminal; with neither, the dialog goes straight
    // on to being closed as cancelled.
    if (std::optional<DialogScript> script = ui_.TakeScript(dialog_.TemplateId())) {
      (*script)(*this);
    } else if (ui_.Terminal()) {
      RunOnTerminal();
    }
    // Still open afterwards: the close box is tried first, which an OnCancel override may refuse,
    // and then EndDialog(IDCANCEL) forces the end so that RunModal always returns with the dialog
    // ended.
    if (!ended_) CloseBox();
    if (!ended_) dialog_.EndDialog(IDCANCEL);
  }
  // Only marks the end; the script or terminal loop sees ended_ and stops.
  void End(INT_PTR) override { ended_ = true; }
  CWnd* Item(int id) override { return Find(id); }
  // The first control that is both a tab stop and enabled gets the focus; with none, the focus
  // stays unchanged.
  void FocusFirstTabStop() override {
    for (auto& c : controls_) {
      if (c->tab_stop() && c->enabled()) {
        focused_ = c->GetDlgCtrlID();
        return;
      }
    }
  }
  void AcceptFiles(bool accept) override { accept_files_ = accept; }
  LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) override {
    std::lock_guard lock(mutex_);
    switch (message) {
      case WM_SETTEXT:
        title_ = lparam != 0 ? reinterpret_cast<LPCWSTR>(lparam) : u"";
        return TRUE;
      case WM_GETTEXT:
        return CopyWindowText(title_, wparam, lparam);
      case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(title_.size());
      case WM_SETICON: {
        // Any wparam other than ICON_BIG uses the small slot; the icon replaced there is returned.
        const LPARAM previous = icons_[wparam == ICON_BIG ? 1 : 0];
        icons_[wparam == ICON_BIG ? 1 : 0] = lparam;
        return previous;
      }
      default:
        return 0;
    }
  }

  // DialogDriver
  UINT DialogId() override { return dialog_.TemplateId(); }
  bool IsOpen() override { return !ended_; }
  void Type(int id, std::u16string_view text) override {
    HeadlessControl* c = Find(id);
    // Only enabled edit boxes take typed text; a read-only one is focused, but its text stays as
    // it is.
    if (ended_ || c == nullptr || c->kind() != ControlKind::Edit || !c->enabled()) return;
    focused_ = id;
    if (!c->read_only()) c->set_text(text);
  }
  void Click(int id) override {
    HeadlessControl* c = Find(id);
    if (ended_ || c == nullptr || !c->enabled()) return;
    switch (c->kind()) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton:
        focused_ = id;
        dialog_.HandleCommand(id);
        return;
      case ControlKind::CheckBox:
        focused_ = id;
        // The check box toggles before the handler runs, so OnCommand already sees the new state.
        c->SetCheck(c->GetCheck() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
        dialog_.HandleCommand(id);
        return;
      case ControlKind::RadioButton:
        focused_ = id;
        SelectRadio(*c);
        dialog_.HandleCommand(id);
        return;
      default:
        return;
    }
  }
  // Enter goes to the focused push button if there is one, else to the default button, else to
  // IDOK.
  void PressEnter() override {
    if (ended_) return;
    HeadlessControl* focused = Find(focused_);
    if (focused != nullptr &&
        (focused->kind() == ControlKind::PushButton || focused->kind() == ControlKind::DefPushButton)) {
      dialog_.HandleCommand(focused_);
    } else {
      dialog_.HandleCommand(default_id_ != 0 ? default_id_ : IDOK);
    }
  }
  // Escape and the close box both arrive as IDCANCEL through OnCommand, so a dialog can refuse to
  // close.
  void PressEscape() override {
    if (!ended_) dialog_.HandleCommand(IDCANCEL);
  }
  void CloseBox() override {
    if (!ended_) dialog_.HandleCommand(IDCANCEL);
  }
  void Drop(const std::vector<std::u16string>& names) override {
    // Names are dropped silently unless DragAcceptFiles turned dropping on; the drop data lives on
    // the stack and is gone once the handler returns.
    if (ended_ || !accept_files_) return;
    DropFiles drop{names};
    dialog_.HandleDropFiles(&drop);
  }
  std::u16string Text(int id) override {
    HeadlessControl* c = Find(id);
    return c != nullptr ? c->text() : std::u16string();
  }
  WCHAR PasswordChar(int id) override {
    HeadlessControl* c = Find(id);
    return c != nullptr ? c->GetPasswordChar() : 0;
  }
  bool Checked(int id) override {
    HeadlessControl* c = Find(id);
    return c != nullptr && c->GetCheck() == BST_CHECKED;
  }
  int FocusedId() override { return focused_; }

  void SetFocusTo(int id) { focused_ = id; }
  bool HasFocus(int id) const { return focused_ == id; }

 private:
  HeadlessControl* Find(int id) {
    // IDC_STATIC never matches, so labels sharing that id cannot be addressed.
    if (id == IDC_STATIC) return nullptr;
    for (auto& c : controls_) {
      if (c->GetDlgCtrlID() == id) return c.get();
    }
    return nullptr;
  }

  // The clicked radio button is selected and the others of its group cleared.
  void SelectRadio(HeadlessControl& selected) {
    selected.SetCheck(BST_CHECKED);
    // In group 0 only the clicked button changes; no other button is cleared.
    if (selected.radio_group() == 0) return;
    for (auto& c : controls_) {
      if (c.get() != &selected && c->kind() == ControlKind::RadioButton &&
          c->radio_group() == selected.radio_group()) {
        c->SetCheck(BST_UNCHECKED);
      }
    }
  }

  // The label of an edit box: the static text that ends closest above it.
  std::u16string LabelOf(const ControlTemplate& edit, LANGID language) {
    // The static whose bottom is highest while still at most 2 units below the edit's top wins:
    // for an edit at y 40, statics ending at 30 and 41 give the one at 41, and one ending at 43 is
    // not taken. Horizontal position is not considered.
    const DialogRect& r = RectOf(edit, language);
    std::u16string label;
    int best = -1;
    for (const ControlTemplate& t : dialog_.Template().controls) {
      if (t.kind != ControlKind::Static) continue;
      const DialogRect& s = RectOf(t, language);
      const int bottom = s.y + s.cy;
      if (bottom <= r.y + 2 && bottom > best) {
        best = bottom;
        label = CaptionOf(t, language);
      }
    }
    return label;
  }

  // Asks for every editable box on the terminal, then presses Enter; again
  // while the dialog refuses. The end of the input cancels.
  void RunOnTerminal() {
    const LANGID language = dialog_.Language();
    std::fprintf(stderr, "== %s ==\n", Utf16ToUtf8(title_).c_str());
    // Repeats the whole round while the dialog refuses Enter, for instance when its OnOK finds a
    // value it rejects.
    while (!ended_) {
      bool asked = false;
      for (const ControlTemplate& t : dialog_.Template().controls) {
        HeadlessControl* c = Find(t.id);
        // Boxes are asked in template order; read-only, disabled and missing ones are skipped.
        if (t.kind != ControlKind::Edit || c == nullptr || c->read_only() || !c->enabled()) continue;
        std::u16string label = LabelOf(t, language);
        if (label.empty()) label = u"Text";
        std::u16string line;
        // A box with a password character is read without echo; the end of the input presses
        // Escape, and RunModal then forces the cancel if the dialog is still open.
        if (!ReadTerminalLine(Utf16ToUtf8(label) + ": ", c->GetPasswordChar() != 0, &line)) {
          PressEscape();
          return;
        }
        Type(t.id, line);
        WipeText(line);  // the box has its own copy
        asked = true;
      }
      // A dialog without editable boxes gets a single confirmation prompt.
      if (!asked) {
        std::u16string line;
        if (!ReadTerminalLine("Press Enter to continue: ", false, &line)) {
          PressEscape();
          return;
        }
      }
      PressEnter();
    }
  }

  HeadlessUi& ui_;
  CDialog& dialog_;
  std::vector<std::unique_ptr<HeadlessControl>> controls_;
  std::mutex mutex_;
  std::u16string title_;
  LPARAM icons_[2] = {0, 0};
  int default_id_ = 0;
  std::atomic<int> focused_{0};
  std::atomic<bool> ended_{false};
  bool accept_files_ = false;
};

LRESULT HeadlessControl::Send(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_APP_SETFOCUS:
      peer_.SetFocusTo(GetDlgCtrlID());
      return 0;
    case WM_APP_HASFOCUS:
      return peer_.HasFocus(GetDlgCtrlID()) ? 1 : 0;
    default:
      break;
  }
  std::lock_guard lock(mutex_);
  LRESULT result = 0;
  if (progress_.Handle(message, wparam, lparam, &result)) return result;
  switch (message) {
    case WM_SETTEXT:
      SetText(lparam != 0 ? reinterpret_cast<LPCWSTR>(lparam) : u"");
      return TRUE;
    case WM_GETTEXT:
      return CopyWindowText(text_, wparam, lparam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(text_.size());
    case WM_ENABLE:
      enabled_ = wparam != 0;
      return 0;
    case WM_APP_ISENABLED:
      return enabled_ ? 1 : 0;
    case EM_SETPASSWORDCHAR:
      if (kind_ == ControlKind::Edit) password_char_ = static_cast<WCHAR>(wparam);
      return 0;
    case EM_GETPASSWORDCHAR:
      return kind_ == ControlKind::Edit ? password_char_ : 0;
    case EM_SETREADONLY:
      if (kind_ == ControlKind::Edit) read_only_ = wparam != 0;
      return TRUE;
    case BM_GETCHECK:
      return check_;
    case BM_SETCHECK:
      if (kind_ == ControlKind::CheckBox || kind_ == ControlKind::RadioButton) check_ = static_cast<int>(wparam);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- HeadlessUi

void HeadlessUi::ScriptDialog(UINT dialog_id, DialogScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Scripted{dialog_id, std::move(script)});
}

void HeadlessUi::ScriptFileDialog(std::optional<std::u16string> answer) {
  std::lock_guard lock(mutex_);
  file_answers_.push_back(std::move(answer));
}

void HeadlessUi::ScriptFolder(std::optional<std::u16string> answer) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(answer));
}

void HeadlessUi::SetTerminal(bool terminal) {
  std::lock_guard lock(mutex_);
  terminal_ = terminal;
}

bool HeadlessUi::Terminal() const {
  std::lock_guard lock(mutex_);
  return terminal_;
}

void HeadlessUi::Clear() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  file_answers_.clear();
  folder_answers_.clear();
  file_requests_.clear();
  folder_requests_.clear();
  dialogs_run_.clear();
}

std::vector<FileDialogRequest> HeadlessUi::FileDialogs() const {
  std::lock_guard lock(mutex_);
  return file_requests_;
}

std::vector<FolderRequest> HeadlessUi::Folders() const {
  std::lock_guard lock(mutex_);
  return folder_requests_;
}

std::vector<UINT> HeadlessUi::DialogsRun() const {
  std::lock_guard lock(mutex_);
  return dialogs_run_;
}

std::optional<DialogScript> HeadlessUi::TakeScript(UINT dialog_id) {
  std::lock_guard lock(mutex_);
  // Every dialog run is recorded, scripted or not.
  dialogs_run_.push_back(dialog_id);
  if (scripts_.empty()) return std::nullopt;
  // Only the front script is considered: one with dialog id 0 fits any dialog, and one for another
  // dialog stays queued while this dialog runs unscripted.
  if (scripts_.front().dialogId != 0 && scripts_.front().dialogId != dialog_id) return std::nullopt;
  DialogScript script = std::move(scripts_.front().script);
  scripts_.pop_front();
  return script;
}

std::unique_ptr<DialogPeer> HeadlessUi::CreateDialogPeer(CDialog& dialog) {
  return std::make_unique<HeadlessPeer>(*this, dialog);
}

std::optional<std::u16string> HeadlessUi::FileDialog(const FileDialogRequest& request) {
  {
    std::lock_guard lock(mutex_);
    file_requests_.push_back(request);
    if (!file_answers_.empty()) {
      std::optional<std::u16string> answer = std::move(file_answers_.front());
      file_answers_.pop_front();
      return answer;
    }
    // No queued answer and no terminal counts as a cancel. The lock is released before any
    // terminal read, so other threads are not held up while the user types.
    if (!terminal_) return std::nullopt;
  }
  std::u16string line;
  const std::string prompt = "Save as [" + Utf16ToUtf8(request.fileName) + "]: ";
  if (!ReadTerminalLine(prompt, false, &line)) return std::nullopt;
  // An empty line accepts the suggested name: after "Save as [out.txt]: " a bare Enter gives
  // "out.txt"; with no suggestion either, the result is a cancel.
  if (line.empty()) line = request.fileName;
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::u16string> HeadlessUi::BrowseForFolder(const FolderRequest& request) {
  {
    std::lock_guard lock(mutex_);
    folder_requests_.push_back(request);
    if (!folder_answers_.empty()) {
      std::optional<std::u16string> answer = std::move(folder_answers_.front());
      folder_answers_.pop_front();
      return answer;
    }
    if (!terminal_) return std::nullopt;
  }
  std::u16string line;
  // The end of input or an empty line cancels the folder choice.
  if (!ReadTerminalLine(Utf16ToUtf8(request.title) + ": ", false, &line) || line.empty()) return std::nullopt;
  return line;
}

HeadlessUi& DefaultHeadlessUi() {
  static HeadlessUi ui;
  return ui;
}

// ---------------------------------------------------------------- terminal

namespace {

// The bytes of one line read from the terminal, in storage that is wiped
// whenever it is given up (growing, or at the end).
class LineBytes {
 public:
  LineBytes() = default;
  LineBytes(const LineBytes&) = delete;
  LineBytes& operator=(const LineBytes&) = delete;
  ~LineBytes() { Release(); }

  // Where the next byte goes.
  char* Next() {
    // Next grows the storage only when it is full and does not count the byte; only Commit makes
    // it part of the line.
    if (size_ == capacity_) Grow();
    return data_.get() + size_;
  }
  void Commit() { ++size_; }
  void DropLast() { --size_; }
  size_t size() const { return size_; }
  char back() const { return data_[size_ - 1]; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void Grow() {
    // Starts at 128 bytes and doubles: 128, 256, 512.
    const size_t capacity = capacity_ == 0 ? 128 : capacity_ * 2;
    auto data = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    // The old storage is wiped before it is freed, so no copy of the line stays in freed memory.
    Release();
    data_ = std::move(data);
    capacity_ = capacity;
  }
  void Release() {
    if (data_ != nullptr) SecureZeroMemory(data_.get(), capacity_);
    data_.reset();
    capacity_ = 0;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

bool ReadTerminalLine(std::string_view prompt, bool hidden, std::u16string* line) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  termios saved{};
  // Echo is turned off only when hiding was asked for, standard input is a terminal and its
  // settings could be read.
  const bool hide = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // One byte per read, straight into wiped storage: nothing is buffered
  // beyond the line's end (what follows stays for the next reader) and no
  // stream keeps a copy of a password.
  LineBytes bytes;
  bool ended = false;  // by the end of the input or an error
  for (;;) {
    char* const next = bytes.Next();
    const ssize_t n = ::read(STDIN_FILENO, next, 1);
    // A read interrupted by a signal is retried; 0 bytes or any other error ends the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    // The newline is overwritten and never committed, so it is not part of the line.
    if (*next == '\n') {
      *next = 0;
      break;
    }
    bytes.Commit();
  }
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  // False only when the input ended before any byte; an unterminated last line still counts as
  // read.
  if (ended && bytes.size() == 0) return false;
  // Removes the carriage return of a CRLF line ending.
  if (bytes.size() > 0 && bytes.back() == '\r') bytes.DropLast();
  // The previous contents are wiped first, since the conversion appends to the string.
  WipeText(*line);
  AppendUtf8AsUtf16(bytes.view(), line);
  return true;
}

int TerminalMessageBoxes::Show(const MessageBoxRequest& request) {
  // The lock keeps boxes shown from several threads from interleaving their prompts and answers.
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "[%s] %s\n", Utf16ToUtf8(request.caption).c_str(), Utf16ToUtf8(request.text).c_str());
  const UINT buttons = request.type & MB_TYPEMASK;
  // Any other button set is only printed and answered IDOK.
  if (buttons != MB_YESNO && buttons != MB_OKCANCEL) return IDOK;
  std::u16string line;
  const bool yes_no = buttons == MB_YESNO;
  // The end of input or an empty answer picks the negative choice: IDNO, or IDCANCEL.
  if (!ReadTerminalLine(yes_no ? "[y/N] " : "[o/C] ", false, &line) || line.empty()) {
    return yes_no ? IDNO : IDCANCEL;
  }
  // Only the first character decides: "yes" gives IDYES, and "nope" gives IDNO.
  if (yes_no) return (line[0] == u'y' || line[0] == u'Y') ? IDYES : IDNO;
  return (line[0] == u'o' || line[0] == u'O') ? IDOK : IDCANCEL;
}

}  // namespace win
