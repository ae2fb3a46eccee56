// Console windows: a child started shown runs on a pseudo-terminal; its
// window shows the terminal's screen as output comes and types what the
// user enters into it. While the dialog's thread waits for the child, the
// window's events run in a loop of their own and the window is modal, so
// the main window stays unresponsive. A child that fails leaves its window
// open, with its last output and the exit code, until the user closes it.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/base/wstr.h"
#include "platform/ui/qt/qt_internal.h"
#include "platform/ui/qt_ui.h"
#include "platform/ui/resource.h"

namespace win {
namespace {

QString ToQ(std::u16string_view s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

class ConsoleWindow;
QPointer<ConsoleWindow> g_newest;

// Output on its way from the process's reader thread to the window; the
// reader never touches the window itself.
struct PendingOutput {
  std::mutex mutex;
  std::string bytes;
};

class ConsoleWindow final : public QDialog {
 public:
  ConsoleWindow(QWidget* parent, const QString& title, std::shared_ptr<ConsoleInput> input,
                std::shared_ptr<PendingOutput> pending)
      : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                            Qt::WindowMinimizeButtonHint),
        input_(std::move(input)),
        pending_(std::move(pending)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("console"));
    setWindowTitle(title);
    const bool japanese = IsJapaneseUI();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    screen_view_ = new QPlainTextEdit(this);
    screen_view_->setReadOnly(true);
    screen_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    screen_view_->setFocusPolicy(Qt::NoFocus);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    screen_view_->setFont(font);
    QPalette palette = screen_view_->palette();
    palette.setColor(QPalette::Base, QColor(0x0C, 0x0C, 0x0C));
    palette.setColor(QPalette::Text, QColor(0xCC, 0xCC, 0xCC));
    screen_view_->setPalette(palette);
    const QFontMetrics metrics(font);
    screen_view_->setMinimumSize(metrics.horizontalAdvance(QLatin1Char('M')) * 80 + 24, metrics.lineSpacing() * 25 + 12);
    layout->addWidget(screen_view_, 1);
    status_ = new QLabel(this);
    status_->setContentsMargins(8, 4, 8, 4);
    status_->hide();
    layout->addWidget(status_);
    input_line_ = new QLineEdit(this);
    input_line_->setPlaceholderText(japanese ? QStringLiteral("応答を入力して Enter キーを押してください")
                                            : QStringLiteral("Type an answer and press Enter"));
    input_line_->setTextMargins(4, 0, 0, 0);
    input_line_->setEnabled(input_ != nullptr);
    layout->addWidget(input_line_);
    close_button_ = new QPushButton(japanese ? QStringLiteral("閉じる") : QStringLiteral("Close"), this);
    close_button_->hide();
    layout->addWidget(close_button_);
    QObject::connect(close_button_, &QPushButton::clicked, this, [this] { close(); });
    QObject::connect(input_line_, &QLineEdit::returnPressed, this, [this] {
      if (input_ == nullptr || ended_) return;
      const std::string typed = Utf16ToUtf8(std::u16string_view(
          reinterpret_cast<const char16_t*>(input_line_->text().constData()), static_cast<size_t>(input_line_->text().size())));
      input_->Type(typed + "\n");
      input_line_->clear();
    });
    refresh_.setSingleShot(true);
    refresh_.setInterval(30);
    QObject::connect(&refresh_, &QTimer::timeout, this, [this] { Show(); });
    input_line_->setFocus();
  }

  // New output waits in the pending buffer; shown within a few hundredths
  // of a second.
  void Refresh() {
    if (!refresh_.isActive()) refresh_.start();
  }

  // On the GUI thread: the child has ended.
  void Ended(DWORD exit_code) {
    if (ended_) return;
    Show();
    ended_ = true;
    if (exit_code == 0) {
      done_ = true;
      close();
      return;
    }
    // Keep the last output readable; the window no longer blocks the others.
    const bool japanese = IsJapaneseUI();
    status_->setText(japanese ? QStringLiteral("終了コード %1 で終了しました。確認したらこのウィンドウを閉じてください。")
                                    .arg(exit_code)
                              : QStringLiteral("Ended with exit code %1. Close this window when you have read it.")
                                    .arg(exit_code));
    status_->show();
    input_line_->hide();
    close_button_->show();
    setWindowTitle(windowTitle() + (japanese ? QStringLiteral(" - 終了コード %1") : QStringLiteral(" - exit code %1")).arg(exit_code));
    if (windowModality() != Qt::NonModal) {
      hide();
      setWindowModality(Qt::NonModal);
      show();
    }
  }

  QString Text() {
    Show();
    return screen_view_->toPlainText();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Closing a console while its program runs ends the program, as
    // closing a terminal does.
    if (!ended_ && input_ != nullptr) input_->HangUp();
    done_ = true;
    event->accept();
  }
  void reject() override { close(); }

 private:
  void Show() {
    std::string bytes;
    {
      std::lock_guard lock(pending_->mutex);
      bytes.swap(pending_->bytes);
    }
    if (bytes.empty()) return;
    screen_.Feed(bytes);
    const std::u16string text = screen_.Text();
    screen_view_->setPlainText(ToQ(text));
    screen_view_->verticalScrollBar()->setValue(screen_view_->verticalScrollBar()->maximum());
    screen_view_->horizontalScrollBar()->setValue(0);
  }

  std::shared_ptr<ConsoleInput> input_;
  QPlainTextEdit* screen_view_;
  QLabel* status_;
  QLineEdit* input_line_;
  QPushButton* close_button_;
  QTimer refresh_;
  std::shared_ptr<PendingOutput> pending_;
  ConsoleScreen screen_;
  bool ended_ = false;
  bool done_ = false;
};

class Session final : public ConsoleSession {
 public:
  Session(QPointer<ConsoleWindow> window, std::shared_ptr<PendingOutput> pending)
      : window_(std::move(window)), pending_(std::move(pending)) {}

  void Output(std::string_view bytes) override {
    {
      std::lock_guard lock(pending_->mutex);
      pending_->bytes.append(bytes);
    }
    PostToGui([window = window_] {
      if (window) window->Refresh();
    });
  }
  void Ended(DWORD exit_code) override {
    exit_code_.store(exit_code);
    PostToGui([window = window_, exit_code] {
      if (window) window->Ended(exit_code);
    });
  }
  bool WaitHere(DWORD milliseconds, const std::function<bool()>& done) override {
    if (!IsGuiThread()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (done() || (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)) loop.quit();
    });
    poll.start(15);
    if (!done()) loop.exec();
    // The program has ended and told this session so before the wait saw
    // it: the window takes the end now rather than when its posted news
    // arrives, so that a successful run's window is closed before the
    // waiter goes on (and opens, say, the next console).
    if (done() && window_) window_->Ended(exit_code_.load());
    return true;
  }

 private:
  std::atomic<DWORD> exit_code_{0};
  QPointer<ConsoleWindow> window_;  // touched on the GUI thread only
  std::shared_ptr<PendingOutput> pending_;
};

class QtConsoles final : public ConsoleBackend {
 public:
  ConsoleKind Kind() override { return ConsoleKind::kWindow; }
  std::shared_ptr<ConsoleSession> Open(const ConsoleRequest& request, std::shared_ptr<ConsoleInput> input) override {
    // Waited for on the dialog's thread: modal, so that only this window
    // answers while the program runs.
    const bool modal = IsGuiThread();
    QPointer<ConsoleWindow> window;
    auto pending = std::make_shared<PendingOutput>();
    qt_internal::RunOnGui([&]() -> LRESULT {
      // Never owned by another console: one that has ended is deleted as
      // it closes, and would take this window with it.
      QWidget* owner = qt_internal::OwnerWidget(request.owner);
      while (dynamic_cast<ConsoleWindow*>(owner) != nullptr) owner = owner->parentWidget();
      auto* w = new ConsoleWindow(owner, ToQ(request.program), input, pending);
      if (modal) w->setWindowModality(Qt::ApplicationModal);
      w->show();
      w->raise();
      w->activateWindow();
      window = w;
      g_newest = w;
      return 0;
    });
    return std::make_shared<Session>(window, pending);
  }
};

}  // namespace

std::unique_ptr<ConsoleBackend> qt_internal::MakeConsoles() { return std::make_unique<QtConsoles>(); }

bool SaveConsoleWindowPicture(const std::string& png_path) {
  return qt_internal::RunOnGui([&]() -> LRESULT {
           ConsoleWindow* w = g_newest.data();
           if (w == nullptr) return 0;
           w->Text();  // bring the screen up to date
           return qt_internal::SaveWindowPicture(w, png_path) ? 1 : 0;
         }) != 0;
}

std::u16string ConsoleWindowText() {
  std::u16string text;
  qt_internal::RunOnGui([&]() -> LRESULT {
    if (ConsoleWindow* w = g_newest.data()) {
      const QString t = w->Text();
      text.assign(reinterpret_cast<const char16_t*>(t.constData()), static_cast<size_t>(t.size()));
    }
    return 0;
  });
  return text;
}

void CloseConsoleWindows() {
  qt_internal::RunOnGui([]() -> LRESULT {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* console = dynamic_cast<ConsoleWindow*>(w); console != nullptr && console->isVisible()) console->close();
    }
    return 0;
  });
}

}  // namespace win
