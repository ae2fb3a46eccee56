/*
 * Runs one parsed command by driving the program's own main window on the headless backend.
 * RunCommand installs CliMessageBoxes as the message box backend and CliUi as the UI backend,
 * restoring both through guard objects on every return. It then runs start-up and scripts the main
 * dialog: SetControls sets the controls from the options, follow-up dialogs are handed to
 * KeyEntry, Encrypt or Decrypt is clicked, the job is waited for and the window is closed. The
 * backends are installed before StartUp and the scripts registered before DoModal. The exit code
 * comes from the message ids the boxes recorded; `info` skips the window and reads the header in
 * RunInfo.
 */
#include "cli/front_end.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/passwd.h"
#include "app/startup.h"
#include "cli/boxes.h"
#include "cli/progress.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"
#include "platform/system/memory.h"
#include "platform/ui/console.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/pin_dialog.h"
#include "platform/ui/terminal.h"

namespace vanu::cli {
namespace {

namespace fs = std::filesystem;
using win::PrintError;
using win::ReadLine;
using win::ReadResult;
using win::SecretLine;

constexpr int kStdin = 0;
constexpr UINT kMsgNotVanuVanu = 149;
constexpr UINT kMsgFileNotFound = 170;
constexpr int kTerminalTries = 3;

// An absolute, normalised path without a trailing separator (a folder named
// "dir/" must give "dir.vanu", not "dir/.vanu").
std::string Absolute(const std::string& name) {
  std::error_code error;
  fs::path p = fs::absolute(name, error);
  if (error) p = name;
  // If fs::absolute failed, the name is used as given. lexically_normal keeps a trailing
  // separator, so "/home/u/dir/" is trimmed below to "/home/u/dir"; the size check keeps the root
  // "/" intact.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool AskOnTerminal(const std::string& question) { return AskYesNo(question); }

// The save-file dialog and the folder browser answered from the arguments;
// the dialogs themselves run on the headless backend.
class CliUi final : public win::UiBackend {
 public:
  CliUi(const Options& options, bool terminal) : options_(options), terminal_(terminal) {}

  win::HeadlessUi& headless() { return headless_; }
  bool usageError() const { return usage_error_; }

  std::unique_ptr<win::DialogPeer> CreateDialogPeer(win::CDialog& dialog) override {
    return headless_.CreateDialogPeer(dialog);
  }

  // Picks the name without a dialog: -o as given, else the proposed file name placed in -d, else
  // the program's proposed path. E.g. proposed "/in/report.pdf.vanu" with -d out gives
  // "out/report.pdf.vanu", made absolute below.
  std::optional<std::u16string> FileDialog(const win::FileDialogRequest& request) override {
    const std::string proposed = win::Utf16ToUtf8(request.fileName);
    std::string chosen;
    if (options_.output) {
      chosen = *options_.output;
    } else if (options_.directory) {
      chosen = (fs::path(*options_.directory) / fs::path(proposed).filename()).string();
    } else {
      chosen = proposed;
    }
    // As the save-file dialog does, a name without an extension gets the
    // default one.
    if (!request.defaultExt.empty() && fs::path(chosen).extension().empty()) {
      // E.g. -o secret with default extension "vanu" becomes "secret.vanu"; a name that already
      // has any extension keeps it.
      chosen.push_back('.');
      chosen += win::Utf16ToUtf8(request.defaultExt);
    }
    chosen = Absolute(chosen);
    std::error_code error;
    // symlink_status describes a link itself rather than its target. A folder at the chosen path
    // is refused, since -o must name a file.
    const fs::file_status status = fs::symlink_status(chosen, error);
    if (fs::is_directory(status)) {
      PrintError("vanuvanu: " + chosen + " is a folder; -o names the file to write\n");
      return std::nullopt;
    }
    // An existing file is replaced only when the request asks for no overwrite prompt, with
    // --force, or after a Yes on the terminal; without a terminal it is left alone and no name is
    // returned.
    if (fs::exists(status) && (request.flags & win::OFN_OVERWRITEPROMPT) != 0 && !options_.force) {
      const std::string question = "vanuvanu: " + chosen + " already exists. Replace it?";
      if (!terminal_) {
        PrintError("vanuvanu: " + chosen + " already exists; it is left alone (--force replaces it)\n");
        return std::nullopt;
      }
      if (!AskOnTerminal(question)) return std::nullopt;
    }
    return win::Utf8ToUtf16(chosen);
  }

  // Chooses the folder a folder archive is unpacked into: -d if given, otherwise the folder
  // holding the input. -o alone cannot name that folder, so it is recorded as a usage error, which
  // RunCommand turns into kExitUsage after shutdown.
  std::optional<std::u16string> BrowseForFolder(const win::FolderRequest&) override {
    if (options_.output && !options_.directory) {
      PrintError("vanuvanu: " + options_.input +
                 " holds a folder: -d DIR names the folder to unpack it into (or --7z writes its archive to -o)\n");
      usage_error_ = true;
      return std::nullopt;
    }
    const std::string folder =
        options_.directory ? Absolute(*options_.directory) : fs::path(Absolute(options_.input)).parent_path().string();
    std::error_code error;
    // The folder must already exist; it is not created here.
    if (!fs::is_directory(folder, error)) {
      PrintError("vanuvanu: " + folder + " is not a folder\n");
      return std::nullopt;
    }
    return win::Utf8ToUtf16(folder);
  }

 private:
  const Options& options_;
  const bool terminal_;
  win::HeadlessUi headless_;
  bool usage_error_ = false;
};

// Answers the password dialogs and the card's PIN prompt: one line from
// --password-fd / --pin-fd, else from the terminal with the echo off.
class KeyEntry {
 public:
  KeyEntry(const Options& options, bool terminal) : options_(options), terminal_(terminal) {}

  // The PIN from the descriptor was asked for again: the card refused it.
  bool pinRefused() const { return pin_refused_; }

  // Dispatches on the dialog id: the retype dialog fills both password boxes, the single password
  // dialog one, and the PIN dialog its PIN box. Any other dialog gets no input.
  void Answer(win::DialogDriver& d) {
    switch (d.DialogId()) {
      case IDD_PASSWD2:
        Password(d, true);
        return;
      case IDD_PASSWD:
        Password(d, false);
        return;
      case win::IDD_CARD_PIN:
        Pin(d);
        return;
      default:
        return;  // anything else is cancelled
    }
  }

 private:
  // Types `text` into the boxes and wipes the copy.
  static void TypeSecret(win::DialogDriver& d, std::initializer_list<int> boxes, const SecretLine& line) {
    std::u16string text = line.ToUtf16();
    for (int id : boxes) d.Type(id, text);
    // The UTF-16 copy is overwritten byte for byte (size × 2) before it goes out of scope.
    win::SecureZeroMemory(text.data(), text.size() * sizeof(char16_t));
  }

  // One line from `fd`, once per run: a line the dialog refused is not
  // offered again (a wrong PIN must not be repeated until the card locks).
  bool FromFd(int fd, bool* used, const char* what, SecretLine* line) {
    // `used` is set before the read, so even a failed or empty read uses up the descriptor for
    // this run. A cancelled read returns false without a message.
    if (*used) return false;
    *used = true;
    const ReadResult r = ReadLine(fd, "", false, line);
    if (r == ReadResult::kLine) return true;
    if (r != ReadResult::kCancelled) {
      PrintError("vanuvanu: no " + std::string(what) + " could be read from file descriptor " +
                 std::to_string(fd) + "\n");
    }
    return false;
  }

  void Password(win::DialogDriver& d, bool retype) {
    const std::initializer_list<int> both = {IDC_PASSWORD, IDC_RETYPE};
    const std::initializer_list<int> one = {IDC_PASSWORD};
    // From a descriptor, the same line goes into both boxes when a retype is asked, followed by a
    // single Enter; there is no second try.
    if (options_.passwordFd >= 0) {
      SecretLine line;
      if (!FromFd(options_.passwordFd, &password_fd_used_, "password", &line)) return;
      TypeSecret(d, retype ? both : one, line);
      d.PressEnter();
      return;
    }
    if (!terminal_) {
      PrintError("vanuvanu: a password is needed: give it on a terminal or with --password-fd N\n");
      return;
    }
    // Up to three terminal attempts while the dialog stays open; after an accepted entry the
    // dialog closes and the loop ends. Any read that does not yield a line stops asking and leaves
    // the dialog unanswered.
    for (int i = 0; i < kTerminalTries && d.IsOpen(); ++i) {
      SecretLine line;
      if (ReadLine(kStdin, "Password: ", true, &line) != ReadResult::kLine) return;
      TypeSecret(d, one, line);
      if (retype) {
        SecretLine again;
        if (ReadLine(kStdin, "Retype password: ", true, &again) != ReadResult::kLine) return;
        TypeSecret(d, {IDC_RETYPE}, again);
      }
      d.PressEnter();  // a refused entry has shown its message; ask again
    }
  }

  void Pin(win::DialogDriver& d) {
    if (options_.pinFd >= 0) {
      // A second PIN prompt after the descriptor's PIN was typed means the card refused it. The
      // prompt is printed, the refusal is recorded and nothing is typed, so the prompt ends
      // unanswered.
      if (pin_fd_used_) {
        PrintError("vanuvanu: " + win::Utf16ToUtf8(d.Text(win::IDC_PIN_PROMPT)) +
                   "\nvanuvanu: the PIN read from file descriptor " + std::to_string(options_.pinFd) +
                   " was refused; it is not tried again\n");
        pin_refused_ = true;
        return;
      }
      SecretLine line;
      if (!FromFd(options_.pinFd, &pin_fd_used_, "PIN", &line)) return;
      TypeSecret(d, {win::IDC_PIN}, line);
      d.PressEnter();
      return;
    }
    if (!terminal_) {
      PrintError("vanuvanu: the smart card's PIN is needed: give it on a terminal or with --pin-fd N\n");
      return;
    }
    // On a terminal the card's prompt text is printed first, then one PIN is read per prompt; a
    // further prompt after a refusal reaches Answer again through another of the scripts
    // RunCommand registers.
    PrintError("vanuvanu: " + win::Utf16ToUtf8(d.Text(win::IDC_PIN_PROMPT)) + "\n");
    SecretLine line;
    if (ReadLine(kStdin, "PIN: ", true, &line) != ReadResult::kLine) return;
    TypeSecret(d, {win::IDC_PIN}, line);
    d.PressEnter();
  }

  const Options& options_;
  const bool terminal_;
  bool password_fd_used_ = false;
  bool pin_fd_used_ = false;
  bool pin_refused_ = false;
};

// Clicking only when the state differs leaves a box that already has the wanted state untouched.
void SetBox(win::DialogDriver& d, int id, bool ticked) {
  if (d.Checked(id) != ticked) d.Click(id);
}

// Sets the main window's controls as a user would for `o`.
void SetControls(win::DialogDriver& d, const Options& o, const std::string& input) {
  // The key mode radio button is set only for encrypt. `verify` ticks the verify-only box and is
  // then run with the Decrypt button.
  d.Type(IDC_INPUT, win::Utf8ToUtf16(input));
  if (o.command == Command::kEncrypt) {
    d.Click(o.keyMode == KeyMode::kCard ? IDC_MODE_CARD : o.keyMode == KeyMode::kDual ? IDC_MODE_DUAL
                                                                                      : IDC_MODE_PASSWD);
  }
  SetBox(d, IDC_VERIFY, o.verify);
  SetBox(d, IDC_COMPRESS, o.compress);
  SetBox(d, IDC_NO_DIR, o.noDir);
  SetBox(d, IDC_AES_PLUS, o.aesPlus);
  SetBox(d, IDC_VERIFY_ONLY, o.command == Command::kVerify);
  SetBox(d, IDC_7Z, o.sevenZip);
  SetBox(d, IDC_NO_MAKE_DIRECTORY, o.noMakeDir);
  SetBox(d, IDC_WORK_DIRECTORY, o.workDirectory);
}

// Any mode byte other than the password and card values is named "dual".
const char* KeyModeName(BYTE mode) {
  switch (mode) {
    case kKeyModePassword:
      return "password";
    case kKeyModeCard:
      return "card";
    default:
      return "dual";
  }
}

// `info`: what the header says, on standard output.
int RunInfo(const Options& o, const CliMessageBoxes& boxes) {
  const std::u16string path = win::Utf8ToUtf16(Absolute(o.input));
  HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                 win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) {
    const DWORD error = win::GetLastError();
    // A missing file or path is shown as the program's file-not-found message; other open errors
    // are printed with their code.
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) {
      ShowMessage(kMsgFileNotFound);
    } else {
      PrintError("vanuvanu: " + o.input + ": cannot be opened (error " + std::to_string(error) + ")\n");
    }
    return kExitFailure;
  }
  BYTE header[kHeaderSize] = {};
  DWORD read = 0;
  const BOOL ok = win::ReadFile(file, header, kHeaderSize, &read, nullptr);
  // Taken right after ReadFile, before CloseHandle can change it; only the first kHeaderSize bytes
  // are read.
  const DWORD error = win::GetLastError();
  win::CloseHandle(file);
  if (!ok) {
    PrintError("vanuvanu: " + o.input + ": cannot be read (error " + std::to_string(error) + ")\n");
    return kExitFailure;
  }
  // A short file is reported as not a VanuVanu file; otherwise CheckHeaderFormat's non-zero result
  // is shown as a message id.
  if (read < kHeaderSize) {
    ShowMessage(kMsgNotVanuVanu);
  } else if (const int message = CheckHeaderFormat(header); message != 0) {
    ShowMessage(static_cast<UINT>(message));
  }
  // A recognised message decides the code and stops here, e.g. kMsgNotVanuVanu gives
  // kExitNotVanuVanu. kExitFailure, which an empty record gives, lets the fields be printed.
  if (const int code = ExitCodeFor(boxes.Shown(), false); code != kExitFailure) return code;
  const BYTE mode = KeyModeOf(header);
  std::printf("file: %s\n", Absolute(o.input).c_str());
  std::printf("contents: %s\n", IsFolderArchive(header) ? "folder" : "file");
  std::printf("key: %s\n", KeyModeName(mode));
  std::printf("aes-plus: %s\n", IsAesPlus(header) ? "yes" : "no");
  // Only card and dual files get the certificate and RSA lines.
  if (mode != kKeyModePassword) {
    const FileHeader& h = AsFileHeader(header);
    std::printf("certificate-sha1: %02X %02X\n", h.CertHashPrefix[0], h.CertHashPrefix[1]);
    // Block length in bytes times 8, e.g. 256 bytes prints 2048.
    std::printf("rsa-bits: %u\n", static_cast<unsigned>(RsaBlockLengthOf(header)) * 8);
  }
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace

int RunCommand(const Options& o) {
  // Called before the boxes are built, whose constructor loads the message texts.
  RegisterProgramResources();
  const bool terminal = win::InteractiveTerminal();
  CliMessageBoxes boxes(BoxPolicy{o.quiet, o.yes, terminal});
  win::SetMessageBoxBackend(&boxes);
  // Declared after `boxes`, so on every return path the backend is reset to none before `boxes` is
  // destroyed.
  struct RestoreBoxes {
    ~RestoreBoxes() { win::SetMessageBoxBackend(nullptr); }
  } restore_boxes;

  if (o.command == Command::kInfo) return RunInfo(o, boxes);

  const std::string input = Absolute(o.input);
  std::error_code error;
  // Whether the input is a folder, passed to the progress monitor; an error reads as not a folder.
  const bool folder_input = fs::is_directory(input, error);
  CliUi ui(o, terminal);
  // The previous UI backend is kept and put back when RunCommand returns, again before `ui` is
  // destroyed.
  win::UiBackend* previous_ui = &win::GetUiBackend();
  win::SetUiBackend(&ui);
  struct RestoreUi {
    win::UiBackend* previous;
    ~RestoreUi() { win::SetUiBackend(previous); }
  } restore_ui{previous_ui};
  win::InstallSignalHandlers(&g_job.cancelRequested);

  if (!StartUp()) return kExitFailure;  // start-up has said why

  KeyEntry keys(o, terminal);
  // The archiver runs on this terminal when there is one (its questions
  // reach the user); -q keeps its output unless it fails.
  win::HeadlessConsoles& consoles = win::DefaultHeadlessConsoles();
  // With --quiet the archiver's console output is not passed through; archiver_shown tells the
  // monitor whether it is.
  if (o.quiet) consoles.SetPassThrough(false);
  const bool archiver_shown = consoles.Kind() == win::ConsoleKind::kPassThrough;
  // Progress is drawn only when standard error is a terminal and --quiet is off.
  JobMonitor monitor(o.command, folder_input, win::StderrIsTerminal() && !o.quiet, archiver_shown);
  // The script runs once the main window is open: set controls, register answers for follow-up
  // dialogs, start the job, wait for it, stop the monitor and close the window with OK.
  ui.headless().ScriptDialog(IDD_VANUVANU_DIALOG, [&](win::DialogDriver& d) {
    SetControls(d, o, input);
    // The dialogs the operation opens (password, retype, PIN, retries).
    for (int i = 0; i < 8; ++i) {
      // Eight scripts, each passing its dialog to KeyEntry::Answer; the single `keys` object keeps
      // state across them, such as whether a descriptor was already used.
      ui.headless().ScriptDialog(0, [&keys](win::DialogDriver& dialog) { keys.Answer(dialog); });
    }
    monitor.Start();
    d.Click(o.command == Command::kEncrypt ? IDC_ENCRYPT : IDC_DECRYPT);
    WaitForLastJob();  // the job clears busy just before its thread ends
    monitor.Stop();
    d.Click(IDOK);
  });
  {
    // The window lives in its own block so it is destroyed before ShutDown.
    CVanuVanuDlg window;
    window.DoModal();
  }
  // Stopped again after the window closes, for runs where the script did not reach its own Stop.
  monitor.Stop();
  ShutDown();
  // A usage error from the folder browser takes precedence over the recorded messages.
  if (ui.usageError()) return kExitUsage;
  const int code = ExitCodeFor(boxes.Shown(), win::SignalReceived());
  // The card layer ends a PIN prompt that was not answered as a cancel; a
  // refused PIN is a failure, not a cancellation.
  if (code == kExitCancelled && keys.pinRefused() && !win::SignalReceived()) return kExitFailure;
  return code;
}

}  // namespace vanu::cli
