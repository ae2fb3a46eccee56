/*
 * Implements DialogDriver over a live Qt dialog whose controls are found by an objectName that is
 * their decimal id. It acts on them with QTest key and mouse events, or with input-method events.
 * The QPointer becomes null once the dialog is destroyed, so the methods check it or go through
 * Control or IsOpen.
 */
#include "qt_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTimer>
#include <QtTest/QTest>

#include "platform/ui/ui_backend.h"

namespace vanu::test {

QtDriver::QtDriver(QWidget* dialog) : dialog_(dialog) {}

win::UINT QtDriver::DialogId() {
  // The name is "dialog" followed by the id, so "dialog105" yields 105; a name that does not parse
  // gives 0.
  return dialog_ ? dialog_->objectName().mid(QStringLiteral("dialog").size()).toUInt() : 0;
}

bool QtDriver::IsOpen() { return dialog_ && dialog_->isVisible(); }

QWidget* QtDriver::Control(int id) {
  return dialog_ ? dialog_->findChild<QWidget*>(QString::number(id)) : nullptr;
}

void QtDriver::Type(int id, std::u16string_view text) {
  auto* edit = qobject_cast<QLineEdit*>(Control(id));
  if (!IsOpen() || edit == nullptr) return;
  edit->setFocus();
  // Select-all then Delete clears the old text, so typing replaces it.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  for (char16_t ch : text) {
    // Printable ASCII goes as key clicks. Every other UTF-16 unit, each half of a surrogate pair
    // included, is committed by its own input-method event.
    if (ch >= 0x20 && ch < 0x7F) {
      QTest::keyClick(edit, static_cast<char>(ch));
    } else {
      // What an input method hands over for characters not on the keyboard.
      QInputMethodEvent event;
      event.setCommitString(QString(QChar(ch)));
      QApplication::sendEvent(edit, &event);
    }
  }
}

void QtDriver::Click(int id) {
  if (auto* button = qobject_cast<QAbstractButton*>(Control(id)); button != nullptr && IsOpen()) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  }
}

void QtDriver::PressEnter() {
  if (!IsOpen()) return;
  QWidget* target = dialog_->focusWidget() != nullptr ? dialog_->focusWidget() : dialog_.data();
  QTest::keyClick(target, Qt::Key_Return);
}

void QtDriver::PressEscape() {
  if (!IsOpen()) return;
  QWidget* target = dialog_->focusWidget() != nullptr ? dialog_->focusWidget() : dialog_.data();
  QTest::keyClick(target, Qt::Key_Escape);
}

void QtDriver::CloseBox() {
  if (IsOpen()) dialog_->close();
}

void QtDriver::Drop(const std::vector<std::u16string>&) { ADD_FAILURE() << "dropping is not driven through Qt"; }

std::u16string QtDriver::Text(int id) {
  QWidget* w = Control(id);
  QString text;
  // When more than one cast succeeds the last one wins, and a missing control gives empty text.
  if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
  if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
  return text.toStdU16String();
}

win::WCHAR QtDriver::PasswordChar(int id) {
  auto* edit = qobject_cast<QLineEdit*>(Control(id));
  // 0 means no masking: the control is not a line edit, or its echo mode is Normal.
  if (edit == nullptr || edit->echoMode() == QLineEdit::Normal) return 0;
  return static_cast<win::WCHAR>(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
}

bool QtDriver::Checked(int id) {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  return button != nullptr && button->isChecked();
}

int QtDriver::FocusedId() {
  QWidget* focus = dialog_ ? dialog_->focusWidget() : nullptr;
  // No focus, or a focused widget whose name is not a number, gives 0.
  return focus != nullptr ? focus->objectName().toInt() : 0;
}

win::INT_PTR RunWithQt(win::CDialog& dialog, const win::DialogScript& script) {
  bool ran = false;
  // The zero-delay timer fires from the event loop that DoModal runs, so the script sees the shown
  // dialog and DoModal is still waiting.
  QTimer::singleShot(0, [&] {
    QtDriver driver(QApplication::activeModalWidget());
    EXPECT_EQ(driver.DialogId(), dialog.TemplateId());
    script(driver);
    ran = true;
    driver.CloseBox();
    if (driver.IsOpen()) {
      ADD_FAILURE() << "the dialog did not close from its close box";
      // Ending with -2 keeps DoModal from waiting forever.
      dialog.EndDialog(-2);
    }
  });
  const win::INT_PTR result = dialog.DoModal();
  EXPECT_TRUE(ran);
  return result;
}

win::INT_PTR RunHeadless(win::CDialog& dialog, const win::DialogScript& script) {
  win::UiBackend& previous = win::GetUiBackend();
  win::HeadlessUi headless;
  win::SetUiBackend(&headless);
  headless.ScriptDialog(dialog.TemplateId(), script);
  const win::INT_PTR result = dialog.DoModal();
  // Restoring here, before headless goes out of scope, keeps the global backend from pointing at a
  // destroyed object.
  win::SetUiBackend(&previous);
  return result;
}

}  // namespace vanu::test
