// The program's own windows as real Qt widgets, offscreen: every caption
// fits its control in both languages, the tab order, the title and icon,
// and the progress bars' verify colour.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>
#include <functional>
#include <memory>

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "platform/ui/resource.h"
#include "support/qt_driver.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace vanu {
namespace {

// Each test registers the program's resources and writes the default settings into config_, the
// scratch configuration built before SetUp runs.
class ProgramQt : public testing::Test {
 protected:
  void SetUp() override {
    RegisterProgramResources();
    ASSERT_EQ(RD_CreateDefaults(), 1);
  }
  void TearDown() override { SetUILanguageOverride(0); }
  test::ScratchConfig config_;
};

// Builds one of three dialogs by template id; any id other than the main window and IDD_DEFOPTION
// gives an UnlhaDlg.
std::unique_ptr<CDialog> Make(UINT id) {
  if (id == IDD_VANUVANU_DIALOG) {
    auto main = std::make_unique<CVanuVanuDlg>();
    // The main window gets its icon here, so the title-bar test can check that it is set.
    main->m_hIcon = LoadIconW(IDR_MAINFRAME);
    return main;
  }
  if (id == IDD_DEFOPTION) return std::make_unique<DefOption>();
  return std::make_unique<UnlhaDlg>();
}

TEST_F(ProgramQt, EveryCaptionFitsItsControlAndEveryControlIsInside) {
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    for (const UINT id : {IDD_VANUVANU_DIALOG, IDD_DEFOPTION, IDD_UNLHA}) {
      SCOPED_TRACE(testing::Message() << "dialog " << id << " in " << language);
      auto dialog = Make(id);
      test::RunWithQt(*dialog, [](DialogDriver& d) {
        QWidget* window = static_cast<test::QtDriver&>(d).window();
        // Only direct children are checked, for position and for caption width.
        for (QWidget* w : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
          EXPECT_TRUE(window->rect().contains(w->geometry())) << w->metaObject()->className();
          // Widths are measured with each widget's own font.
          const QFontMetrics metrics(w->font());
          // QPushButton is checked first because it is also a QAbstractButton; other buttons such
          // as check and radio boxes fall through to the size-hint check.
          if (auto* push = qobject_cast<QPushButton*>(w)) {
            // A push button's size hint has a minimum width of its own; its
            // caption must fit inside the frame.
            EXPECT_LE(metrics.horizontalAdvance(push->text()) + 6, push->width()) << push->text().toStdString();
          } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
          } else if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && !label->text().isEmpty()) {
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
          } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            EXPECT_LE(metrics.horizontalAdvance(group->title()) + metrics.height(), group->width())
                << group->title().toStdString();
          }
        }
      });
    }
  }
}

TEST_F(ProgramQt, MainWindowTitleIconTabOrderAndVerifyColour) {
  CVanuVanuDlg window;
  window.m_hIcon = LoadIconW(IDR_MAINFRAME);
  test::RunWithQt(window, [](DialogDriver& d) {
    auto& qt = static_cast<test::QtDriver&>(d);
    EXPECT_EQ(qt.window()->windowTitle(), QString("VanuVanu"));
    EXPECT_FALSE(qt.window()->windowIcon().isNull());
    // Focus starts on OK, and sixteen Tabs visit every stop in the expected order before returning
    // to OK.
    EXPECT_EQ(d.FocusedId(), IDOK);
    const std::vector<int> expected = {IDC_ENCRYPT, IDC_DECRYPT, IDC_CANCEL_JOB, IDC_INPUT, IDC_WORK_DIRECTORY,
                                       IDC_ARCHIVER_DETAIL, IDC_VERIFY, IDC_COMPRESS, IDC_VERIFY_ONLY, IDC_7Z,
                                       IDC_DEFAULTS_DETAIL, IDC_NO_DIR, IDC_NO_MAKE_DIRECTORY, IDC_HELP_BUTTON,
                                       IDC_AES_PLUS, IDOK};
    std::vector<int> seen;
    for (size_t i = 0; i < expected.size(); ++i) {
      QTest::keyClick(qt.window()->focusWidget(), Qt::Key_Tab);
      seen.push_back(d.FocusedId());
    }
    EXPECT_EQ(seen, expected);

    // Verify mode colours the main bar's highlight 0x33FFCC and puts the vertical small bar at 18.
    ProgressStartVerify();
    auto* bar = qobject_cast<QProgressBar*>(qt.Control(IDC_PROGRESS_MAIN));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->palette().color(QPalette::Highlight), QColor(0x33, 0xFF, 0xCC));
    EXPECT_EQ(bar->maximum(), 100);
    auto* small = qobject_cast<QProgressBar*>(qt.Control(IDC_PROGRESS_SMALL));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->orientation(), Qt::Vertical);
    EXPECT_EQ(small->value(), 18);
    // Reset returns the main bar to 0 and its highlight to the application palette's colour.
    ProgressReset();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(bar->palette().color(QPalette::Highlight), QApplication::palette(bar).color(QPalette::Highlight));
  });
}

}  // namespace
}  // namespace vanu
