// Dialogs, controls, message boxes and shell dialogs on Qt 6 Widgets.
#include "platform/ui/qt_ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/ui/filedlg.h"
#include "platform/system/memory.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/qt/qt_internal.h"

#if defined(__SANITIZE_THREAD__)
// Qt passes posted events between threads inside its own, uninstrumented
// code; these tell ThreadSanitizer about that hand-off.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define VANU_HANDOFF_RELEASE(p) __tsan_release(p)
#define VANU_HANDOFF_ACQUIRE(p) __tsan_acquire(p)
#else
#define VANU_HANDOFF_RELEASE(p) ((void)(p))
#define VANU_HANDOFF_ACQUIRE(p) ((void)(p))
#endif

namespace win {
namespace {

QString ToQ(std::u16string_view s) { return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size())); }
QString ToQ(LPCWSTR s) { return s != nullptr ? QString::fromUtf16(s) : QString(); }
std::u16string_view View(const QString& s) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(s.constData()), static_cast<size_t>(s.size()));
}

// Overwrites the whole allocation behind a string with zeros, whoever
// shares it: a copy of a widget's text reaches the widget's own storage.
// Static data (literals) has no allocation and is left alone.
void WipeStorage(const QString& s) {
  const QString::DataPointer& d = s.data_ptr();
  if (!d.isMutable() || d.constAllocatedCapacity() == 0) return;
  char16_t* const start = const_cast<char16_t*>(d.data()) - d.freeSpaceAtBegin();
  SecureZeroMemory(start, static_cast<SIZE_T>(d.constAllocatedCapacity()) * sizeof(char16_t));
}

// Replaces the text of an edit box after wiping the old one where Qt keeps
// it: the text itself and the copy laid out for display (the plain text
// when the characters are shown). Setting the text also drops the undo
// history.
void ReplaceEditText(QLineEdit* edit, const QString& text) {
  WipeStorage(edit->text());
  WipeStorage(edit->displayText());
  edit->setText(text);
}

// A call carried to the GUI thread. The calling thread holds `mutex` from
// before the event is posted until it waits, and the GUI thread takes it
// before running the call and again to hand back the result, so everything
// the caller prepared is seen by the call and the result by the caller.
struct GuiCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  LRESULT result = 0;
  std::function<LRESULT()> function;
};

class GuiCallEvent final : public QEvent {
 public:
  explicit GuiCallEvent(GuiCall* call) : QEvent(EventType()), call_(call) {}
  static QEvent::Type EventType() {
    static const int type = QEvent::registerEventType();
    return static_cast<QEvent::Type>(type);
  }
  void Run() {
    GuiCall* call = call_;
    { std::lock_guard lock(call->mutex); }
    const LRESULT result = call->function();
    std::lock_guard lock(call->mutex);
    call->result = result;
    call->done = true;
    call->finished.notify_one();
  }

 private:
  GuiCall* call_;
};

// The state behind a progress bar, shared between the control (any thread
// sets it) and the refreshes that show it on the GUI thread. A job thread
// moves its bars once per block: it changes the state and asks for one
// refresh, without waiting for the GUI thread, so a busy GUI thread never
// holds the job up. Messages that read the bar answer from the state.
struct SharedProgress {
  std::mutex mutex;
  ProgressState state;
  bool refreshPending = false;
  // GUI thread only.
  QPointer<QProgressBar> bar;
  COLORREF shownColour = CLR_DEFAULT;
  std::chrono::steady_clock::time_point lastRefresh;

  // A refresh asked for from another thread: at most one in kInterval, so
  // that a fast job does not spend a core on repainting its bars. Later
  // changes wait in the state for the refresh that is due.
  static constexpr std::chrono::milliseconds kInterval{30};
  static void RefreshSoon(const std::shared_ptr<SharedProgress>& self, QObject* context) {
    const auto due = self->lastRefresh + kInterval;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      self->Refresh();
      return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    QTimer::singleShot(wait, context, [self] { self->Refresh(); });
  }

  // Shows the current state on the bar (GUI thread).
  void Refresh() {
    ProgressState now;
    {
      std::lock_guard lock(mutex);
      refreshPending = false;
      now = state;
    }
    lastRefresh = std::chrono::steady_clock::now();
    if (bar.isNull()) return;
    if (now.colour != shownColour) {
      QPalette palette = QApplication::palette(bar);
      if (now.colour != CLR_DEFAULT) {
        palette.setColor(QPalette::Highlight,
                         QColor(now.colour & 0xFF, (now.colour >> 8) & 0xFF, (now.colour >> 16) & 0xFF));
      }
      bar->setPalette(palette);
      shownColour = now.colour;
    }
    if (now.high > now.low) {
      bar->setRange(now.low, now.high);
      bar->setValue(now.position);
    } else {
      bar->setRange(0, 1);  // an empty range shows an empty bar
      bar->setValue(0);
    }
  }
};

class ProgressRefreshEvent final : public QEvent {
 public:
  explicit ProgressRefreshEvent(std::shared_ptr<SharedProgress> progress)
      : QEvent(EventType()), progress_(std::move(progress)) {}
  static QEvent::Type EventType() {
    static const int type = QEvent::registerEventType();
    return static_cast<QEvent::Type>(type);
  }
  void Run(QObject* receiver) { SharedProgress::RefreshSoon(progress_, receiver); }

 private:
  std::shared_ptr<SharedProgress> progress_;
};

// Receives the carried calls and the bar refreshes on the GUI thread.
class GuiCallReceiver final : public QObject {
 public:
  bool event(QEvent* event) override {
    VANU_HANDOFF_ACQUIRE(event);
    if (event->type() == GuiCallEvent::EventType()) {
      static_cast<GuiCallEvent*>(event)->Run();
      return true;
    }
    if (event->type() == ProgressRefreshEvent::EventType()) {
      static_cast<ProgressRefreshEvent*>(event)->Run(this);
      return true;
    }
    return QObject::event(event);
  }
};

std::atomic<GuiCallReceiver*> g_receiver{nullptr};

// Runs `f` on the GUI thread and waits there for its result.
template <typename F>
LRESULT OnGui(F&& f) {
  GuiCallReceiver* receiver = g_receiver.load();
  if (IsGuiThread() || receiver == nullptr) return f();
  GuiCall call;
  call.function = [&f]() -> LRESULT { return f(); };
  std::unique_lock lock(call.mutex);
  auto* event = new GuiCallEvent(&call);
  VANU_HANDOFF_RELEASE(event);
  QCoreApplication::postEvent(receiver, event, Qt::HighEventPriority);
  call.finished.wait(lock, [&] { return call.done; });
  return call.result;
}

// The font of a dialog: the template's face when the system has it, else a
// Japanese-capable sans font of the same size.
QFont DialogFont(const DialogTemplate& t) {
  static std::mutex mutex;
  static std::unordered_map<std::u16string, QString> resolved;
  const std::u16string face = t.fontFace != nullptr ? t.fontFace : u"";
  QString family;
  {
    std::lock_guard lock(mutex);
    auto it = resolved.find(face);
    if (it == resolved.end()) {
      QString chosen;
      for (const QString& candidate : {ToQ(face), QString("Noto Sans CJK JP"), QString("Noto Sans JP")}) {
        if (!candidate.isEmpty() && QFontDatabase::hasFamily(candidate)) {
          chosen = candidate;
          break;
        }
      }
      it = resolved.emplace(face, chosen).first;
    }
    family = it->second;
  }
  QFont font = family.isEmpty() ? QApplication::font() : QFont(family);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(t.pointSize > 0 ? t.pointSize : 9);
  return font;
}

// Dialog units: a quarter of the font's average character width
// horizontally, an eighth of its height vertically.
struct BaseUnits {
  int cx;
  int cy;
  int X(int units) const { return (units * cx + 2) / 4; }
  int Y(int units) const { return (units * cy + 4) / 8; }
};

BaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return BaseUnits{(width / 26 + 1) / 2, fm.height()};
}

QPixmap IconPixmap(HICON icon) {
  QPixmap pixmap;
  if (icon != nullptr) pixmap.loadFromData(icon->png, static_cast<uint>(icon->size), "PNG");
  return pixmap;
}

// Shows every character of a password box as one chosen character.
class PasswordCharStyle final : public QProxyStyle {
 public:
  explicit PasswordCharStyle(char16_t ch) : ch_(ch) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return ch_;
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }

 private:
  char16_t ch_;
};

class QtControl final : public CWnd {
 public:
  QtControl(const ControlTemplate& t, QWidget* widget)
      : CWnd(t.id), kind_(t.kind), radio_group_(t.radioGroup), tab_stop_((t.style & WS_TABSTOP) != 0),
        widget_(widget), is_bar_(qobject_cast<QProgressBar*>(widget) != nullptr),
        progress_(std::make_shared<SharedProgress>()) {
    if (!is_bar_) return;
    progress_->bar = static_cast<QProgressBar*>(widget);
    progress_->Refresh();
  }

  LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) override {
    LRESULT result = 0;
    if (SendProgress(message, wparam, lparam, &result)) return result;
    return OnGui([&] { return Handle(message, wparam, lparam); });
  }

  QWidget* widget() const { return widget_; }
  ControlKind kind() const { return kind_; }
  int radio_group() const { return radio_group_; }
  bool tab_stop() const { return tab_stop_; }

  void SetPasswordCharacter(WCHAR ch) {
    auto* edit = qobject_cast<QLineEdit*>(widget_);
    if (edit == nullptr) return;
    password_char_ = ch;
    // While the characters are shown, the text laid out for display is the
    // typed text itself, and every new layout drops the old copy unwiped: it
    // is wiped before the mode changes, and the mask comes before the new
    // style, so that restyling lays out no plain copy.
    WipeStorage(edit->displayText());
    if (ch == 0) {
      edit->setEchoMode(QLineEdit::Normal);
      return;
    }
    edit->setEchoMode(QLineEdit::Password);
    auto* style = new PasswordCharStyle(ch);
    style->setParent(edit);
    edit->setStyle(style);
    if (style_ != nullptr) delete style_;
    style_ = style;
  }

 private:
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

  // The bar messages, from any thread: the state changes at once, the bar
  // is refreshed here on the GUI thread and later from another thread.
  bool SendProgress(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    bool post = false;
    {
      std::lock_guard lock(progress_->mutex);
      if (!progress_->state.Handle(message, wparam, lparam, result)) return false;
      if (message == PBM_GETPOS || message == PBM_GETRANGE || message == PBM_GETBARCOLOR) return true;
      if (!is_bar_) return true;
      if (!IsGuiThread()) {
        post = !progress_->refreshPending;
        progress_->refreshPending = true;
      }
    }
    if (!post) {
      if (IsGuiThread()) progress_->Refresh();
      return true;
    }
    GuiCallReceiver* receiver = g_receiver.load();
    if (receiver == nullptr) {
      OnGui([&] {
        progress_->Refresh();
        return LRESULT{0};
      });
      return true;
    }
    auto* event = new ProgressRefreshEvent(progress_);
    VANU_HANDOFF_RELEASE(event);
    QCoreApplication::postEvent(receiver, event);
    return true;
  }

  const ControlKind kind_;
  const int radio_group_;
  const bool tab_stop_;
  QWidget* widget_;
  PasswordCharStyle* style_ = nullptr;
  WCHAR password_char_ = 0;
  const bool is_bar_;
  std::shared_ptr<SharedProgress> progress_;
};

class DialogWindow final : public QDialog {
 public:
  DialogWindow(CDialog& owner, QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags), owner_(owner) {}

  void Finish(int result) {
    ending_ = true;
    QDialog::done(result);
  }
  bool ending() const { return ending_; }
  void set_default_id(int id) { default_id_ = id; }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      // A focused push button answers Enter itself; anything else sends the default button's id.
      event->accept();
      owner_.HandleCommand(default_id_ != 0 ? default_id_ : IDOK);
      return;
    }
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Escape) {
      event->accept();
      owner_.HandleCommand(IDCANCEL);
      return;
    }
    QDialog::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (ending_) {
      event->accept();
      return;
    }
    event->ignore();
    owner_.HandleCommand(IDCANCEL);
  }
  void reject() override {
    if (!ending_) owner_.HandleCommand(IDCANCEL);
  }
  void accept() override {
    if (!ending_) owner_.HandleCommand(IDOK);
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (acceptDrops() && event->mimeData()->hasUrls()) {
      for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
          event->acceptProposedAction();
          return;
        }
      }
    }
    event->ignore();
  }
  void dropEvent(QDropEvent* event) override {
    DropFiles drop;
    for (const QUrl& url : event->mimeData()->urls()) {
      if (!url.isLocalFile()) continue;
      const QString path = url.toLocalFile();
      drop.names.emplace_back(View(path));
    }
    if (drop.names.empty()) return;
    event->acceptProposedAction();
    owner_.HandleDropFiles(&drop);
  }

 private:
  CDialog& owner_;
  bool ending_ = false;
  int default_id_ = 0;
};

QWidget* WidgetOf(HWND window);

class QtPeer final : public DialogPeer {
 public:
  explicit QtPeer(CDialog& dialog) : dialog_(dialog) {
    const DialogTemplate& t = dialog.Template();
    const LANGID language = dialog.Language();
    QWidget* parent = WidgetOf(dialog.GetParent());
    if (parent == nullptr) parent = QApplication::activeModalWidget();
    if (parent == nullptr) parent = WidgetOf(GetMainWindow());
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint;
    if (t.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    window_ = std::make_unique<DialogWindow>(dialog, parent, flags);
    window_->setObjectName(QStringLiteral("dialog%1").arg(t.id));
    window_->setWindowTitle(ToQ(t.Title(language)));
    const QFont font = DialogFont(t);
    window_->setFont(font);
    const BaseUnits units = BaseUnitsOf(font);
    const bool japanese = language == LANG_JAPANESE_JP;
    window_->setFixedSize(units.X(japanese ? t.japaneseWidth : t.englishWidth),
                          units.Y(japanese ? t.japaneseHeight : t.englishHeight));

    std::vector<QWidget*> group_boxes;
    for (const ControlTemplate& c : t.controls) {
      QWidget* w = CreateWidget(c, language);
      const DialogRect& r = RectOf(c, language);
      w->setGeometry(units.X(r.x), units.Y(r.y), units.X(r.cx), units.Y(r.cy));
      if (c.kind == ControlKind::Icon) {
        // Icons are drawn at the system's icon size (32 pixels), smaller
        // only when the control is.
        auto* label = static_cast<QLabel*>(w);
        const int side = std::min({32, w->width(), w->height()});
        const QPixmap pixmap = IconPixmap(LoadIconW(c.icon));
        if (!pixmap.isNull()) {
          label->setPixmap(pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
      }
      w->setObjectName(QString::number(c.id));
      if (c.kind == ControlKind::GroupBox) group_boxes.push_back(w);
      controls_.push_back(std::make_unique<QtControl>(c, w));
      QtControl& control = *controls_.back();
      if (c.kind == ControlKind::Edit && (c.style & ES_PASSWORD)) control.SetPasswordCharacter(kDefaultPasswordChar);
      Connect(control);
      if (c.kind == ControlKind::DefPushButton && default_id_ == 0) default_id_ = c.id;
    }
    // Group boxes are frames behind the controls they surround.
    for (QWidget* g : group_boxes) g->lower();
    FitStaticTexts(units);
    FitCaptions();
    window_->set_default_id(default_id_);
  }

  ~QtPeer() override {
    // The boxes may hold passwords: wipe them before the widgets go.
    for (auto& c : controls_) {
      if (auto* edit = qobject_cast<QLineEdit*>(c->widget())) ReplaceEditText(edit, QString());
    }
  }

  void RunModal() override {
    if (window_->ending()) return;
    window_->exec();
  }
  void End(INT_PTR result) override {
    OnGui([&] {
      window_->Finish(static_cast<int>(result));
      return LRESULT{0};
    });
  }
  CWnd* Item(int id) override {
    if (id == IDC_STATIC) return nullptr;
    for (auto& c : controls_) {
      if (c->GetDlgCtrlID() == id) return c.get();
    }
    return nullptr;
  }
  void FocusFirstTabStop() override {
    for (auto& c : controls_) {
      if (c->tab_stop() && c->widget()->isEnabled()) {
        c->widget()->setFocus(Qt::TabFocusReason);
        return;
      }
    }
  }
  void AcceptFiles(bool accept) override {
    OnGui([&] {
      window_->setAcceptDrops(accept);
      // Dropped names go to the dialog, not into an edit box as text.
      for (auto& c : controls_) {
        if (c->kind() == ControlKind::Edit) c->widget()->setAcceptDrops(!accept);
      }
      return LRESULT{0};
    });
  }
  LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) override {
    return OnGui([&]() -> LRESULT {
      switch (message) {
        case WM_SETTEXT:
          window_->setWindowTitle(ToQ(reinterpret_cast<LPCWSTR>(lparam)));
          return TRUE;
        case WM_GETTEXT: {
          const QString title = window_->windowTitle();
          return CopyWindowText(View(title), wparam, lparam);
        }
        case WM_GETTEXTLENGTH:
          return window_->windowTitle().size();
        case WM_SETICON: {
          const LPARAM previous = icons_[wparam == ICON_BIG ? 1 : 0];
          icons_[wparam == ICON_BIG ? 1 : 0] = lparam;
          const QPixmap pixmap = IconPixmap(reinterpret_cast<HICON>(lparam));
          if (!pixmap.isNull() && (wparam == ICON_BIG || icons_[1] == 0)) window_->setWindowIcon(QIcon(pixmap));
          return previous;
        }
        default:
          return 0;
      }
    });
  }

  QWidget* window() const { return window_.get(); }

  // A clicked radio button is selected and the others of its group cleared;
  // clicking the selected one keeps it selected.
  void SelectRadio(QtControl& selected) {
    static_cast<QAbstractButton*>(selected.widget())->setChecked(true);
    if (selected.radio_group() == 0) return;
    for (auto& c : controls_) {
      if (c.get() != &selected && c->kind() == ControlKind::RadioButton && c->radio_group() == selected.radio_group()) {
        static_cast<QAbstractButton*>(c->widget())->setChecked(false);
      }
    }
  }

 private:
  QWidget* CreateWidget(const ControlTemplate& c, LANGID language) {
    QWidget* parent = window_.get();
    const QString caption = ToQ(CaptionOf(c, language));
    const Qt::FocusPolicy focus = (c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus;
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton: {
        auto* b = new QPushButton(caption, parent);
        b->setAutoDefault(true);
        b->setDefault(c.kind == ControlKind::DefPushButton);
        w = b;
        break;
      }
      case ControlKind::CheckBox:
        w = new QCheckBox(caption, parent);
        break;
      case ControlKind::RadioButton: {
        auto* b = new QRadioButton(caption, parent);
        b->setAutoExclusive(false);
        w = b;
        break;
      }
      case ControlKind::Edit: {
        auto* e = new QLineEdit(parent);
        e->setReadOnly((c.style & ES_READONLY) != 0);
        w = e;
        break;
      }
      case ControlKind::Static: {
        auto* l = new QLabel(caption, parent);
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setFocusPolicy(Qt::NoFocus);
        return Finish(l, c);
      }
      case ControlKind::GroupBox: {
        auto* g = new QGroupBox(caption, parent);
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
        g->setFocusPolicy(Qt::NoFocus);
        return Finish(g, c);
      }
      case ControlKind::Icon: {
        auto* l = new QLabel(parent);
        l->setPixmap(IconPixmap(LoadIconW(c.icon)));
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setFocusPolicy(Qt::NoFocus);
        return Finish(l, c);
      }
      case ControlKind::Progress: {
        auto* p = new QProgressBar(parent);
        p->setTextVisible(false);
        p->setRange(0, 100);
        p->setValue(0);
        if (c.style & PBS_VERTICAL) p->setOrientation(Qt::Vertical);
        p->setFocusPolicy(Qt::NoFocus);
        return Finish(p, c);
      }
    }
    w->setFocusPolicy(focus);
    return Finish(w, c);
  }

  // A static text that needs more lines than its rectangle holds grows
  // downwards into the free space below it; if that is not enough it is
  // first widened to the dialog's right margin and then moved up into the
  // free space above, so nothing is cut off.
  // The width a caption needs in its control.
  static int CaptionNeed(QWidget* w) {
    const QFontMetrics metrics(w->font());
    if (auto* push = qobject_cast<QPushButton*>(w)) return metrics.horizontalAdvance(push->text()) + 6;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->sizeHint().width();
    if (auto* group = qobject_cast<QGroupBox*>(w)) return metrics.horizontalAdvance(group->title()) + metrics.height();
    if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && !label->text().contains(' ')) {
      return metrics.horizontalAdvance(label->text());  // one word: wrapping cannot help
    }
    return 0;
  }

  // Captions laid out for the designed font can be wider in the fonts Linux
  // has. A caption that does not fit first grows its control into the free
  // space to its right (up to the next control of its row, the end of its
  // group box or the window's margin), then takes a slightly smaller font
  // (down to 80 %), so that no caption is cut.
  void FitCaptions() {
    const QRect client = window_->rect();
    for (auto& c : controls_) {
      QWidget* w = c->widget();
      if (c->kind() == ControlKind::Edit || c->kind() == ControlKind::Progress || c->kind() == ControlKind::Icon) {
        continue;
      }
      int need = CaptionNeed(w);
      QRect g = w->geometry();
      if (need <= g.width()) continue;
      if (c->kind() != ControlKind::GroupBox) {
        int limit = client.right() - 4;
        for (auto& other : controls_) {
          if (other.get() == c.get()) continue;
          const QRect o = other->widget()->geometry();
          if (other->kind() == ControlKind::GroupBox) {
            if (o.contains(g.center())) limit = std::min(limit, o.right() - 4);
            continue;
          }
          if (o.left() > g.left() && o.top() < g.bottom() && o.bottom() > g.top()) limit = std::min(limit, o.left() - 2);
        }
        g.setRight(std::max(g.right(), std::min(limit, g.left() + need - 1)));
        w->setGeometry(g);
      }
      const double nominal = w->font().pointSizeF();
      for (double size = nominal - 0.25; CaptionNeed(w) > w->width() && size >= nominal * 0.8; size -= 0.25) {
        QFont font = w->font();
        font.setPointSizeF(size);
        w->setFont(font);
      }
    }
  }

  void FitStaticTexts(const BaseUnits& units) {
    const QRect client = window_->rect();
    for (auto& c : controls_) {
      auto* label = qobject_cast<QLabel*>(c->widget());
      if (c->kind() != ControlKind::Static || label == nullptr) continue;
      QRect g = label->geometry();
      if (label->heightForWidth(g.width()) <= g.height()) continue;
      int limit = client.bottom() + 1;
      for (auto& other : controls_) {
        if (other.get() == c.get() || other->kind() == ControlKind::GroupBox) continue;
        const QRect o = other->widget()->geometry();
        if (o.top() > g.top() && o.left() < g.right() && o.right() > g.left()) limit = std::min(limit, o.top());
      }
      const int room = limit - g.top() - 1;
      if (label->heightForWidth(g.width()) > room) {
        const int margin = std::min(g.left(), units.X(7));
        g.setWidth(std::max(g.width(), client.width() - g.left() - margin));
      }
      const int need = label->heightForWidth(g.width());
      if (need > room) {
        // Still short: move up into the free space above, keeping a small margin.
        int ceiling = units.Y(3);
        for (auto& other : controls_) {
          if (other.get() == c.get() || other->kind() == ControlKind::GroupBox) continue;
          const QRect o = other->widget()->geometry();
          if (o.bottom() < g.top() && o.left() < g.right() && o.right() > g.left()) {
            ceiling = std::max(ceiling, o.bottom() + 2);
          }
        }
        g.moveTop(g.top() - std::max(0, std::min(need - room, g.top() - ceiling)));
      }
      g.setHeight(std::max(g.height(), std::min(need, limit - g.top() - 1)));
      label->setGeometry(g);
    }
  }

  static QWidget* Finish(QWidget* w, const ControlTemplate& c) {
    if (c.style & WS_DISABLED) w->setEnabled(false);
    return w;
  }

  void Connect(QtControl& control) {
    const int id = control.GetDlgCtrlID();
    switch (control.kind()) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton:
      case ControlKind::CheckBox:
        QObject::connect(static_cast<QAbstractButton*>(control.widget()), &QAbstractButton::clicked,
                         [this, id] { dialog_.HandleCommand(id); });
        break;
      case ControlKind::RadioButton:
        QObject::connect(static_cast<QAbstractButton*>(control.widget()), &QAbstractButton::clicked,
                         [this, &control, id] {
                           SelectRadio(control);
                           dialog_.HandleCommand(id);
                         });
        break;
      default:
        break;
    }
  }

  CDialog& dialog_;
  std::unique_ptr<DialogWindow> window_;
  std::vector<std::unique_ptr<QtControl>> controls_;
  int default_id_ = 0;
  LPARAM icons_[2] = {0, 0};
};

LRESULT QtControl::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  auto* button = qobject_cast<QAbstractButton*>(widget_);
  auto* edit = qobject_cast<QLineEdit*>(widget_);
  switch (message) {
    case WM_SETTEXT: {
      const QString text = ToQ(reinterpret_cast<LPCWSTR>(lparam));
      if (edit != nullptr) {
        ReplaceEditText(edit, text);
      } else if (button != nullptr) {
        button->setText(text);
      } else if (auto* label = qobject_cast<QLabel*>(widget_)) {
        label->setText(text);
      } else if (auto* group = qobject_cast<QGroupBox*>(widget_)) {
        group->setTitle(text);
      }
      return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      QString text;
      if (edit != nullptr) {
        text = edit->text();
      } else if (button != nullptr) {
        text = button->text();
      } else if (auto* label = qobject_cast<QLabel*>(widget_)) {
        text = label->text();
      } else if (auto* group = qobject_cast<QGroupBox*>(widget_)) {
        text = group->title();
      }
      if (message == WM_GETTEXTLENGTH) return text.size();
      return CopyWindowText(View(text), wparam, lparam);
    }
    case WM_ENABLE:
      widget_->setEnabled(wparam != 0);
      return 0;
    case WM_APP_ISENABLED:
      return widget_->isEnabled() ? 1 : 0;
    case WM_APP_SETFOCUS:
      widget_->setFocus(Qt::OtherFocusReason);
      return 0;
    case WM_APP_HASFOCUS:
      return widget_->window()->focusWidget() == widget_ ? 1 : 0;
    case EM_SETPASSWORDCHAR:
      SetPasswordCharacter(static_cast<WCHAR>(wparam));
      return 0;
    case EM_GETPASSWORDCHAR:
      return edit != nullptr && edit->echoMode() != QLineEdit::Normal ? password_char_ : 0;
    case EM_SETREADONLY:
      if (edit != nullptr) edit->setReadOnly(wparam != 0);
      return TRUE;
    case BM_GETCHECK:
      return button != nullptr && button->isCheckable() && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
      if (button != nullptr && button->isCheckable()) button->setChecked(wparam == BST_CHECKED);
      return 0;
    case BM_CLICK:
      if (button != nullptr) button->click();
      return 0;
    default:
      return 0;
  }
}

QWidget* WidgetOf(HWND window) {
  if (window == nullptr) return nullptr;
  if (auto* dialog = dynamic_cast<CDialog*>(window)) {
    if (auto* peer = dynamic_cast<QtPeer*>(dialog->Peer())) return peer->window();
    return nullptr;
  }
  if (auto* control = dynamic_cast<QtControl*>(window)) return control->widget();
  return nullptr;
}

// The owner of a box or shell dialog: the dialog open on top, else the given window.
QWidget* OwnerWidget(HWND owner) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return WidgetOf(owner);
}

int ShowMessageBox(const MessageBoxRequest& request) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (request.type & MB_ICONMASK) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
  }
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  const UINT kind = request.type & MB_TYPEMASK;
  if (kind == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
  if (kind == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
  QWidget* owner = OwnerWidget(request.owner);
  QMessageBox box(icon, ToQ(request.caption), ToQ(request.text), buttons, owner);
  box.setTextFormat(Qt::PlainText);
  if (owner != nullptr) box.setWindowModality(Qt::WindowModal);
  const bool japanese = IsJapaneseUI();
  if (auto* b = box.button(QMessageBox::Yes)) b->setText(japanese ? QStringLiteral("はい(&Y)") : QStringLiteral("&Yes"));
  if (auto* b = box.button(QMessageBox::No)) b->setText(japanese ? QStringLiteral("いいえ(&N)") : QStringLiteral("&No"));
  if (auto* b = box.button(QMessageBox::Cancel)) b->setText(japanese ? QStringLiteral("キャンセル") : QStringLiteral("Cancel"));
  if (auto* b = box.button(QMessageBox::Ok)) b->setText(QStringLiteral("OK"));
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  switch (box.standardButton(clicked)) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Ok: return IDOK;
    default: return kind == MB_YESNO ? IDNO : (kind == MB_OKCANCEL ? IDCANCEL : IDOK);
  }
}

class QtMessageBoxes final : public MessageBoxBackend {
 public:
  int Show(const MessageBoxRequest& request) override {
    return static_cast<int>(OnGui([&] { return static_cast<LRESULT>(ShowMessageBox(request)); }));
  }
};

// "Text files|*.txt|All|*||" to Qt's name filters.
QStringList NameFilters(std::u16string_view filter) {
  QStringList parts = ToQ(filter).split(QLatin1Char('|'));
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    out << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
  }
  return out;
}

class QtBackend final : public UiBackend {
 public:
  std::unique_ptr<DialogPeer> CreateDialogPeer(CDialog& dialog) override {
    if (!IsGuiThread()) return nullptr;
    return std::make_unique<QtPeer>(dialog);
  }

  std::optional<std::u16string> FileDialog(const FileDialogRequest& request) override {
    std::optional<std::u16string> answer;
    OnGui([&] {
      QFileDialog dialog(OwnerWidget(request.owner));
      dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
      dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
      if (!request.defaultExt.empty()) dialog.setDefaultSuffix(ToQ(request.defaultExt));
      if (!(request.flags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
      if (!request.filter.empty()) dialog.setNameFilters(NameFilters(request.filter));
      if (!request.fileName.empty()) {
        const QFileInfo info(ToQ(request.fileName));
        if (info.isAbsolute()) dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
      }
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        answer = std::u16string(View(dialog.selectedFiles().first()));
      }
      return LRESULT{0};
    });
    return answer;
  }

  std::optional<std::u16string> BrowseForFolder(const FolderRequest& request) override {
    std::optional<std::u16string> answer;
    OnGui([&] {
      const QString path = QFileDialog::getExistingDirectory(OwnerWidget(request.owner), ToQ(request.title), QString(),
                                                             QFileDialog::ShowDirsOnly);
      if (!path.isEmpty()) answer = std::u16string(View(path));
      return LRESULT{0};
    });
    return answer;
  }
};

}  // namespace

bool IsGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

namespace {

QWidget* TopWindow() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

}  // namespace

bool SaveActiveWindowPicture(const std::string& png_path) { return qt_internal::SaveWindowPicture(TopWindow(), png_path); }

bool qt_internal::SaveWindowPicture(QWidget* window, const std::string& png_path) {
  if (window == nullptr) return false;
  const QPixmap client = window->grab();
  const QFont caption_font = QApplication::font();
  const int bar = QFontMetrics(caption_font).height() + 12;
  QImage image(client.width() + 2, client.height() + bar + 1, QImage::Format_RGB32);
  image.fill(QColor(0x60, 0x60, 0x60));
  QPainter painter(&image);
  painter.fillRect(1, 1, client.width(), bar - 1, QColor(0xE8, 0xE8, 0xEC));
  painter.setFont(caption_font);
  painter.setPen(Qt::black);
  painter.drawText(QRect(10, 1, client.width() - 40, bar - 1), Qt::AlignVCenter | Qt::AlignLeft, window->windowTitle());
  if (window->windowFlags() & Qt::WindowCloseButtonHint) {
    painter.drawText(QRect(client.width() - 28, 1, 24, bar - 1), Qt::AlignCenter, QStringLiteral("\u2715"));
  }
  painter.drawPixmap(1, bar, client);
  painter.end();
  return image.save(QString::fromStdString(png_path), "PNG");
}

void CloseActiveWindow() {
  if (QWidget* window = TopWindow()) window->close();
}

void PostToGuiAfter(int milliseconds, std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app, [milliseconds, task = std::move(task)] { QTimer::singleShot(milliseconds, QCoreApplication::instance(), task); },
      Qt::QueuedConnection);
}

bool MessageBoxOnTop() { return qobject_cast<QMessageBox*>(TopWindow()) != nullptr; }

namespace qt_internal {

LRESULT RunOnGui(const std::function<LRESULT()>& f) { return OnGui(f); }
QWidget* OwnerWidget(HWND owner) { return win::OwnerWidget(owner); }

}  // namespace qt_internal

struct QtUi::State {
  std::unique_ptr<QApplication> application;
  std::unique_ptr<GuiCallReceiver> receiver;
  QtBackend backend;
  QtMessageBoxes boxes;
  std::unique_ptr<ConsoleBackend> consoles = qt_internal::MakeConsoles();
};

QtUi::QtUi(int& argc, char** argv) : state_(std::make_unique<State>()) {
  if (QCoreApplication::instance() == nullptr) state_->application = std::make_unique<QApplication>(argc, argv);
  state_->receiver = std::make_unique<GuiCallReceiver>();
  g_receiver.store(state_->receiver.get());
  SetUiBackend(&state_->backend);
  SetMessageBoxBackend(&state_->boxes);
  SetConsoleBackend(state_->consoles.get());
}

QtUi::~QtUi() {
  g_receiver.store(nullptr);
  SetUiBackend(nullptr);
  SetMessageBoxBackend(nullptr);
  SetConsoleBackend(nullptr);
}

}  // namespace win
