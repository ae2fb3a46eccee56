// The dialog layer: controls by id, Enter and Esc, radio groups, progress
// bars and message boxes reached from another thread, and the headless
// answers to dialogs, file dialogs, the folder browser and dropped files,
// and lines read from the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/msgbox.h"
#include "platform/base/wstr.h"
#include "support/qt_driver.h"
#include "support/test_support.h"

namespace win {
namespace {

using vanu::test::BoxRecorder;
using vanu::test::QtDriver;

enum class Backend { Headless, Qt };

constexpr int kApply = 1010, kCheck = 1020, kRadioA = 1031, kRadioB = 1032, kRadioC = 1033, kEdit = 1040,
              kBar = 1050, kActivity = 1051;

// A window with one control of every kind; the third radio button belongs
// to the first two's group although it comes later in tab order.
constexpr ControlTemplate kControls[] = {
    {IDOK, ControlKind::DefPushButton, WS_TABSTOP, u"Quit", u"終了", {150, 7, 40, 14}, {150, 7, 40, 14}},
    {kApply, ControlKind::PushButton, WS_TABSTOP, u"Apply", u"設定", {100, 7, 40, 14}, {100, 7, 40, 14}},
    {kEdit, ControlKind::Edit, WS_TABSTOP | ES_AUTOHSCROLL, nullptr, nullptr, {7, 28, 183, 14}, {7, 28, 183, 14}},
    {kRadioA, ControlKind::RadioButton, 0, u"Passwd", u"ﾊﾟｽﾜｰﾄﾞ", {12, 56, 40, 12}, {12, 56, 40, 12}, 1},
    {kRadioB, ControlKind::RadioButton, 0, u"IC Card", u"ICカード", {56, 56, 40, 12}, {56, 56, 40, 12}, 1},
    {IDC_STATIC, ControlKind::GroupBox, 0, u"Options", u"オプション", {7, 46, 183, 40}, {7, 46, 183, 40}},
    {kCheck, ControlKind::CheckBox, WS_TABSTOP, u"Verify", u"ﾍﾞﾘﾌｧｲ", {12, 70, 50, 12}, {12, 70, 50, 12}},
    {kBar, ControlKind::Progress, 0, nullptr, nullptr, {7, 92, 160, 12}, {7, 92, 160, 12}},
    {kActivity, ControlKind::Progress, PBS_VERTICAL | PBS_SMOOTH, nullptr, nullptr, {172, 92, 18, 12},
     {172, 92, 18, 12}},
    {kRadioC, ControlKind::RadioButton, 0, u"Dual", u"併用", {100, 56, 40, 12}, {100, 56, 40, 12}, 1},
};
constexpr DialogTemplate kTemplate = {
    501, WS_MINIMIZEBOX, u"Layer", u"レイヤー", u"MS UI Gothic", 9, 200, 112, 200, 112, kControls};

class RecordingDialog : public CDialog {
 public:
  RecordingDialog() : CDialog(kTemplate) {}
  std::vector<int> commands;
  std::vector<std::u16string> dropped;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetDlgItemTextW(kEdit, u"start");
    CheckDlgButton(kRadioA, BST_CHECKED);
    DragAcceptFiles();
    return TRUE;
  }
  void OnCommand(int id) override {
    commands.push_back(id);
    CDialog::OnCommand(id);
  }
  void OnDropFiles(HDROP drop) override {
    const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      WCHAR name[MAX_PATH];
      EXPECT_EQ(DragQueryFileW(drop, i, name, MAX_PATH), DragQueryFileW(drop, i, nullptr, 0));
      dropped.emplace_back(name);
    }
    DragFinish(drop);
  }
};

class DialogLayer : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { SetUILanguageOverride(LANG_ENGLISH_US); }
  void TearDown() override { SetUILanguageOverride(0); }
  INT_PTR Run(CDialog& dialog, const DialogScript& script) {
    return GetParam() == Backend::Qt ? vanu::test::RunWithQt(dialog, script)
                                     : vanu::test::RunHeadless(dialog, script);
  }
};

TEST_P(DialogLayer, ControlsByIdAndCommands) {
  RecordingDialog dialog;
  const INT_PTR result = Run(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.FocusedId(), IDOK);  // the first tab stop
    EXPECT_EQ(d.Text(kEdit), u"start");
    EXPECT_TRUE(d.Checked(kRadioA));

    // Radio buttons: a click selects one and clears the rest of its group,
    // wherever they are in tab order; a second click keeps it selected.
    d.Click(kRadioC);
    EXPECT_FALSE(d.Checked(kRadioA));
    EXPECT_TRUE(d.Checked(kRadioC));
    d.Click(kRadioC);
    EXPECT_TRUE(d.Checked(kRadioC));
    EXPECT_EQ(dialog.IsDlgButtonChecked(kRadioC), BST_CHECKED);
    // Setting a button by program touches that button only.
    dialog.CheckDlgButton(kRadioB, BST_CHECKED);
    EXPECT_TRUE(d.Checked(kRadioC));
    EXPECT_TRUE(d.Checked(kRadioB));

    d.Click(kCheck);
    EXPECT_EQ(dialog.IsDlgButtonChecked(kCheck), BST_CHECKED);
    d.Click(kCheck);
    EXPECT_EQ(dialog.IsDlgButtonChecked(kCheck), BST_UNCHECKED);

    d.Type(kEdit, u"/tmp/ファイル");
    WCHAR text[8];
    EXPECT_EQ(dialog.GetDlgItemTextW(kEdit, text, 8), 7u);  // cut to the capacity
    EXPECT_EQ(std::u16string(text), u"/tmp/ファ");
    EXPECT_EQ(dialog.GetDlgItem(kEdit)->GetWindowTextLengthW(), 9);
    EXPECT_EQ(dialog.GetDlgItem(9999), nullptr);

    // Enter: the focused push button, else the default button.
    d.Click(kApply);
    d.PressEnter();
    d.Type(kEdit, u"x");
    d.PressEnter();
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dialog.commands, (std::vector<int>{kRadioC, kRadioC, kCheck, kCheck, kApply, kApply, IDOK}));
  EXPECT_EQ(dialog.GetDlgItem(kEdit), nullptr);  // the controls go with the window
}

TEST_P(DialogLayer, EscAndCloseBoxSendCancel) {
  for (const bool escape : {true, false}) {
    RecordingDialog dialog;
    const INT_PTR result = Run(dialog, [&](DialogDriver& d) {
      if (escape) {
        d.PressEscape();
      } else {
        d.CloseBox();
      }
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dialog.commands, std::vector<int>{IDCANCEL});
  }
}

TEST_P(DialogLayer, JapaneseTemplate) {
  SetUILanguageOverride(LANG_JAPANESE_JP);
  RecordingDialog dialog;
  Run(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.Text(kApply), u"設定");
    EXPECT_EQ(d.Text(kRadioB), u"ICカード");
    WCHAR title[32];
    dialog.GetWindowTextW(title, 32);
    EXPECT_EQ(std::u16string(title), u"レイヤー");
  });
}

// The job thread moves the bars while the dialog's thread runs its loop.
TEST_P(DialogLayer, ProgressBarsFromAnotherThread) {
  RecordingDialog dialog;
  Run(dialog, [&](DialogDriver&) {
    HWND bar = dialog.GetDlgItem(kBar);
    HWND activity = dialog.GetDlgItem(kActivity);
    std::vector<LRESULT> answers;
    std::atomic<bool> done{false};
    std::thread job([&] {
      answers.push_back(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100)));
      answers.push_back(SendMessageW(bar, PBM_SETPOS, 40, 0));
      answers.push_back(SendMessageW(bar, PBM_SETPOS, 250, 0));  // beyond the range
      answers.push_back(SendMessageW(bar, PBM_GETPOS, 0, 0));
      answers.push_back(SendMessageW(bar, PBM_SETBARCOLOR, 0, 0x0000FF00));
      answers.push_back(SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(CLR_DEFAULT)));
      answers.push_back(SendMessageW(activity, PBM_SETRANGE, 0, MAKELPARAM(0, 18)));
      answers.push_back(SendMessageW(activity, PBM_SETPOS, 7, 0));
      done = true;
    });
    // The job thread never waits for the dialog's thread to move a bar: it
    // is through while this thread handles no events.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load());
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    job.join();
    EXPECT_EQ(answers, (std::vector<LRESULT>{MAKELPARAM(0, 100), 0, 40, 100, static_cast<LRESULT>(CLR_DEFAULT),
                                             0x0000FF00, MAKELPARAM(0, 100), 0}));
    EXPECT_EQ(SendMessageW(activity, PBM_GETPOS, 0, 0), 7);
    if (GetParam() == Backend::Qt) {
      QWidget* window = QApplication::activeModalWidget();
      auto* qbar = window->findChild<QProgressBar*>(QString::number(kBar));
      auto* qactivity = window->findChild<QProgressBar*>(QString::number(kActivity));
      // The bars show the last state soon after.
      const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while ((qbar->value() != 100 || qactivity->value() != 7) && std::chrono::steady_clock::now() < shown) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      EXPECT_EQ(qbar->value(), 100);
      EXPECT_EQ(qactivity->maximum(), 18);
      EXPECT_EQ(qactivity->value(), 7);
      EXPECT_EQ(qactivity->orientation(), Qt::Vertical);
      // A colour set from the job thread reaches the bar too.
      std::thread([&] { SendMessageW(bar, PBM_SETBARCOLOR, 0, 0x0000FF00); }).join();
      while (qbar->palette().color(QPalette::Highlight) != QColor(0, 0xFF, 0) &&
             std::chrono::steady_clock::now() < shown + std::chrono::seconds(5)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      EXPECT_EQ(qbar->palette().color(QPalette::Highlight), QColor(0, 0xFF, 0));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, DialogLayer, testing::Values(Backend::Headless, Backend::Qt),
                         [](const auto& info) { return info.param == Backend::Qt ? "Qt" : "Headless"; });

// Polls the GUI thread's loops (including a box's own) for the message box
// on top and hands it to `act` once.
class BoxWatcher {
 public:
  explicit BoxWatcher(std::function<void(QMessageBox*)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box != nullptr && !seen_) {
        seen_ = true;
        timer_.stop();
        act_(box);
      }
    });
    timer_.start(5);
  }
  bool seen() const { return seen_; }

 private:
  QTimer timer_;
  std::function<void(QMessageBox*)> act_;
  bool seen_ = false;
};

TEST(QtMessageBox, ShownFromAnotherThreadOnTheGuiThreadWhileTheCallerWaits) {
  SetAppName(u"VanuVanu");
  std::atomic<bool> returned{false};
  std::atomic<int> answer{0};
  BoxWatcher watcher([&](QMessageBox* box) {
    EXPECT_EQ(box->thread(), QApplication::instance()->thread());
    EXPECT_FALSE(returned.load());  // the job thread is still waiting
    EXPECT_EQ(box->windowTitle(), QStringLiteral("VanuVanu"));
    EXPECT_EQ(box->text(), QStringLiteral("Are you OK?"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    ASSERT_NE(box->button(QMessageBox::Yes), nullptr);
    box->button(QMessageBox::Yes)->click();
  });
  std::thread job([&] {
    answer = AfxMessageBox(u"Are you OK?", MB_YESNO | MB_ICONQUESTION);
    returned = true;
  });
  QElapsedTimer guard;
  guard.start();
  while (!returned && guard.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  job.join();
  EXPECT_TRUE(watcher.seen());
  EXPECT_EQ(answer, IDYES);
}

TEST(QtMessageBox, OwnedByTheDialogOnTop) {
  SetUILanguageOverride(LANG_ENGLISH_US);
  RecordingDialog dialog;
  vanu::test::RunWithQt(dialog, [&](DialogDriver& d) {
    QWidget* window = static_cast<QtDriver&>(d).window();
    struct Case {
      UINT type;
      QMessageBox::Icon icon;
      std::vector<QMessageBox::StandardButton> buttons;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONEXCLAMATION, QMessageBox::Warning, {QMessageBox::Ok}},
        {MB_OK | MB_ICONINFORMATION, QMessageBox::Information, {QMessageBox::Ok}},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Question, {QMessageBox::Yes, QMessageBox::No}},
    };
    for (const Case& c : cases) {
      BoxWatcher watcher([&](QMessageBox* box) {
        EXPECT_EQ(box->parentWidget(), window);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->icon(), c.icon);
        QList<QMessageBox::StandardButton> shown;
        for (QAbstractButton* b : box->buttons()) shown.push_back(box->standardButton(b));
        EXPECT_EQ(shown.size(), static_cast<qsizetype>(c.buttons.size()));
        for (auto b : c.buttons) EXPECT_TRUE(shown.contains(b));
        box->button(c.buttons.back())->click();
      });
      const int answer = AfxMessageBox(u"text", c.type);
      EXPECT_TRUE(watcher.seen());
      EXPECT_EQ(answer, (c.type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK);
    }
  });
  SetUILanguageOverride(0);
}

TEST(QtLayout, GroupBoxesLetClicksThroughToTheirControls) {
  RecordingDialog dialog;
  vanu::test::RunWithQt(dialog, [&](DialogDriver& d) {
    auto& qt = static_cast<QtDriver&>(d);
    QWidget* check = qt.Control(kCheck);
    EXPECT_EQ(qt.window()->childAt(check->geometry().center()), check);
  });
}

TEST(HeadlessUi, ScriptsFileDialogsFolderBrowserAndDrops) {
  HeadlessUi ui;
  UiBackend& previous = GetUiBackend();
  SetUiBackend(&ui);

  // Save-file dialog.
  ui.ScriptFileDialog(u"/tmp/out.vanu");
  ui.ScriptFileDialog(std::nullopt);
  CFileDialog save(FALSE, nullptr, u"/tmp/in.txt.vanu", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  EXPECT_EQ(save.DoModal(), IDOK);
  EXPECT_EQ(save.GetPathName(), u"/tmp/out.vanu");
  CFileDialog again(FALSE, u"7z", u"/tmp/in");
  EXPECT_EQ(again.DoModal(), IDCANCEL);
  ASSERT_EQ(ui.FileDialogs().size(), 2u);
  EXPECT_EQ(ui.FileDialogs()[0].fileName, u"/tmp/in.txt.vanu");
  EXPECT_EQ(ui.FileDialogs()[1].defaultExt, u"7z");

  // Folder browser: the display name, the path, a path too long, cancel.
  const std::u16string long_path = u"/" + std::u16string(300, u'd');
  ui.ScriptFolder(u"/home/user/作業");
  ui.ScriptFolder(long_path);
  ui.ScriptFolder(std::nullopt);
  WCHAR display[MAX_PATH];
  WCHAR path[MAX_PATH];
  BROWSEINFOW info{nullptr, nullptr, display, u"Select Folder", BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE,
                   nullptr, 0, 0};
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(std::u16string(display), u"作業");
  EXPECT_TRUE(SHGetPathFromIDListW(item, path));
  EXPECT_EQ(std::u16string(path), u"/home/user/作業");
  CoTaskMemFree(item);
  item = SHBrowseForFolderW(&info);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(SHGetPathFromIDListW(item, path));
  CoTaskMemFree(item);
  EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
  EXPECT_EQ(ui.Folders().at(0).title, u"Select Folder");

  // Dropped files reach the dialog that accepts them; a script waits for
  // its own dialog, and an unscripted dialog is cancelled.
  RecordingDialog dialog;
  ui.ScriptDialog(999, [](DialogDriver& d) { d.PressEnter(); });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ui.Clear();
  ui.ScriptDialog(kTemplate.id, [](DialogDriver& d) {
    d.Drop({u"/tmp/a b.txt", u"/tmp/second"});
    d.PressEnter();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.dropped, (std::vector<std::u16string>{u"/tmp/a b.txt", u"/tmp/second"}));

  SetUiBackend(&previous);
}

// Standard input taken from another descriptor for the object's life.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) { EXPECT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO); }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(HeadlessTerminal, ReadsOneLineAtATimeAndLeavesTheRestUnread) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string input = "one\r\nzwei \xC3\xA9\n\nrest\nlast";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  {
    StdinFrom in(p[0]);
    std::u16string line = u"an earlier, longer text";
    ASSERT_TRUE(ReadTerminalLine("> ", true, &line));  // a pipe: nothing to hide
    EXPECT_EQ(line, u"one");
    ASSERT_TRUE(ReadTerminalLine("> ", false, &line));
    EXPECT_EQ(line, u"zwei é");
    ASSERT_TRUE(ReadTerminalLine("> ", false, &line));
    EXPECT_EQ(line, u"");
    // Nothing beyond a line's end was consumed: the next reader of the
    // descriptor gets the rest.
    char rest[5] = {};
    ASSERT_EQ(::read(STDIN_FILENO, rest, 5), 5);
    EXPECT_EQ(std::string(rest, 5), "rest\n");
    ASSERT_TRUE(ReadTerminalLine("> ", false, &line));
    EXPECT_EQ(line, u"last");  // the end of the input ends the last line
    EXPECT_FALSE(ReadTerminalLine("> ", false, &line));
  }
  ::close(p[0]);
}

// A hidden line is read with the echo off and the echo comes back after it;
// a visible one is echoed.
TEST(HeadlessTerminal, HiddenLinesAreNotEchoedOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto echo_on = [&] {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  auto echoed = [&] {
    std::string out;
    char buffer[256];
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::fcntl(master, F_SETFL, flags);
    return out;
  };
  ASSERT_TRUE(echo_on());
  {
    StdinFrom in(slave);
    std::u16string line;
    // The answer is typed once the echo is off, as a user would type it
    // after the prompt.
    std::thread typist([&] {
      for (int i = 0; i < 5000 && echo_on(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
    });
    ASSERT_TRUE(ReadTerminalLine("Password: ", true, &line));
    typist.join();
    EXPECT_EQ(line, u"hunter2");
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(echoed().find("hunter2"), std::string::npos);

    ASSERT_EQ(::write(master, "shown\n", 6), 6);
    ASSERT_TRUE(ReadTerminalLine("Name: ", false, &line));
    EXPECT_EQ(line, u"shown");
    EXPECT_NE(echoed().find("shown"), std::string::npos);
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace win
