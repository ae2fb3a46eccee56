// Drives the real Qt dialogs the way a user does, with QTest key and mouse
// events, through the same DialogDriver interface as the headless backend.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/ui/dialog.h"
#include "platform/ui/headless_ui.h"

namespace vanu::test {

class QtDriver final : public win::DialogDriver {
 public:
  explicit QtDriver(QWidget* dialog);
  win::UINT DialogId() override;
  bool IsOpen() override;
  void Type(int id, std::u16string_view text) override;
  void Click(int id) override;
  void PressEnter() override;
  void PressEscape() override;
  void CloseBox() override;
  void Drop(const std::vector<std::u16string>& names) override;
  std::u16string Text(int id) override;
  win::WCHAR PasswordChar(int id) override;
  bool Checked(int id) override;
  int FocusedId() override;

  QWidget* Control(int id);
  QWidget* window() { return dialog_; }

 private:
  QPointer<QWidget> dialog_;
};

// Runs `dialog` modally under the Qt backend; once it is shown, `script`
// gets a driver for it. A dialog still open afterwards is closed with its
// close box. Returns what DoModal returned.
win::INT_PTR RunWithQt(win::CDialog& dialog, const win::DialogScript& script);

// Runs `dialog` under a fresh headless backend with `script`, then puts the
// backend that was in use back.
win::INT_PTR RunHeadless(win::CDialog& dialog, const win::DialogScript& script);

}  // namespace vanu::test
