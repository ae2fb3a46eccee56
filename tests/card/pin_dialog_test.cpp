// The card PIN prompt, driven as a user would through both backends: real
// Qt widgets with QTest events, and the headless backend.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <memory>

#include "platform/ui/pin_dialog.h"
#include "platform/ui/resource.h"
#include "support/qt_driver.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using namespace win;

// The backend a parameterized test uses to drive the dialog: the headless driver or real Qt
// widgets fed QTest events.
enum class Backend { Headless, Qt };

// Each TEST_P below runs once per value given to INSTANTIATE_TEST_SUITE_P, so every expectation
// must hold for both backends.
class PinDialog : public testing::TestWithParam<Backend> {
 protected:
  // Clears the language override after every test, including failed ones, so a language set inside
  // a test cannot change the texts later tests see.
  void TearDown() override { SetUILanguageOverride(0); }
  // Runs `script` against the open dialog with the chosen backend and returns the dialog's result
  // (IDOK, IDCANCEL).
  INT_PTR Run(CDialog& dialog, const DialogScript& script) {
    return GetParam() == Backend::Qt ? test::RunWithQt(dialog, script) : test::RunHeadless(dialog, script);
  }
};

// The cases bound the accepted length: 64 characters are taken and 65 are refused, as is an empty
// PIN.
TEST_P(PinDialog, TakesAMaskedPinAndRefusesNoneOrTooLong) {
  SetUILanguageOverride(LANG_ENGLISH_US);
  struct Case {
    std::u16string typed;
    INT_PTR result;
  };
  // For a refused PIN, Enter leaves the dialog open, so the script presses Escape, and the result
  // is IDCANCEL.
  for (const Case& c : {Case{u"123456", IDOK}, Case{u"", IDCANCEL}, Case{std::u16string(65, u'7'), IDCANCEL},
                        Case{std::u16string(64, u'7'), IDOK}}) {
    SCOPED_TRACE(test::U8(c.typed));
    CardPinDialog dialog(u"Card A", PinNotice::kNone);
    std::u16string prompt;
    // Starts at 0 so that EXPECT_NE(mask, 0) below proves the driver reported a password character
    // for the field.
    WCHAR mask = 0;
    bool open_after_enter = false;
    const INT_PTR result = Run(dialog, [&](DialogDriver& d) {
      prompt = d.Text(IDC_PIN_PROMPT);
      mask = d.PasswordChar(IDC_PIN);
      // The PIN field must hold the focus when the dialog opens, so typing reaches it without a
      // click.
      EXPECT_EQ(d.FocusedId(), IDC_PIN);
      d.Type(IDC_PIN, c.typed);
      d.PressEnter();
      // Whether Enter closed the dialog tells an accepted PIN from a refused one; a refused PIN
      // keeps the dialog open.
      open_after_enter = d.IsOpen();
      if (open_after_enter) d.PressEscape();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(open_after_enter, c.result != IDOK);
    EXPECT_NE(mask, 0);
    EXPECT_EQ(prompt, u"Enter the PIN of the smart card \u201CCard A\u201D");
    // m_pin is read as a null-terminated string: it holds the typed PIN only when the dialog ended
    // with IDOK, and is empty for every refused case, the 65-character one included.
    EXPECT_EQ(std::u16string(dialog.m_pin), c.result == IDOK ? c.typed : u"");
  }
}

// Every notice is checked in both languages against PromptText, then two fixed strings pin down
// how a notice and the base prompt are joined.
TEST_P(PinDialog, SaysWhenThePinWasWrongAndWhenItIsTheFinalTry) {
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    for (const PinNotice notice : {PinNotice::kWrong, PinNotice::kFinalTry, PinNotice::kWrongFinalTry}) {
      CardPinDialog dialog(u"Card A", notice);
      std::u16string prompt;
      Run(dialog, [&](DialogDriver& d) { prompt = d.Text(IDC_PIN_PROMPT); });
      // Comparing with PromptText rather than a literal keeps this loop valid for each language
      // and notice.
      EXPECT_EQ(prompt, CardPinDialog::PromptText(u"Card A", notice, language));
    }
  }
  // The notice sentence comes first, then "\n", then the base prompt with the label in curly
  // quotes.
  EXPECT_EQ(CardPinDialog::PromptText(u"X", PinNotice::kWrongFinalTry, LANG_ENGLISH_US),
            u"Wrong PIN. This is the final try: one more wrong PIN locks the card.\n"
            u"Enter the PIN of the smart card \u201CX\u201D");
  EXPECT_EQ(CardPinDialog::PromptText(u"X", PinNotice::kWrong, LANG_JAPANESE_JP),
            u"PINが違います。もう一度入力してください。\nICカード「X」のPINを入力してください");
}

// The name generator gives the instances readable suffixes, "Headless" and "Qt", instead of
// numeric indexes.
INSTANTIATE_TEST_SUITE_P(Backends, PinDialog, testing::Values(Backend::Headless, Backend::Qt),
                         [](const testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::Qt ? std::string("Qt") : std::string("Headless");
                         });

// Qt only, because real widget geometry is needed: in both languages, with no notice and with the
// combined notice, and with a long token label, each direct child must lie inside the window, no
// two may overlap, and no label may need more height than it has.
TEST(PinDialogQt, EveryTextFitsAndEveryControlIsInside) {
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    for (const PinNotice notice : {PinNotice::kNone, PinNotice::kWrongFinalTry}) {
      SCOPED_TRACE(testing::Message() << language << " notice " << static_cast<int>(notice));
      CardPinDialog dialog(u"A token label of thirty-two chars", notice);
      test::RunWithQt(dialog, [](DialogDriver& d) {
        // window() exists only on QtDriver; the cast is valid because RunWithQt hands the script a
        // QtDriver.
        QWidget* window = static_cast<test::QtDriver&>(d).window();
        // Only direct children are taken, because their geometry is in the window's own
        // coordinates, which the rect and intersection checks rely on.
        const auto children = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* w : children) {
          EXPECT_TRUE(window->rect().contains(w->geometry())) << w->metaObject()->className();
          if (auto* label = qobject_cast<QLabel*>(w)) {
            // The height a label needs at its present width must not exceed its height; otherwise
            // its wrapped text would be cut off.
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
          }
          // Every ordered pair is compared, so each overlap is reported twice.
          for (QWidget* other : children) {
            if (other != w) {
              EXPECT_FALSE(w->geometry().intersects(other->geometry()));
            }
          }
        }
        // findChild searches recursively; ASSERT_NE ends the lambda if there is no line edit, so
        // edit is never dereferenced as null.
        auto* edit = window->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      });
    }
  }
  // This test is not in the fixture, so TearDown does not run for it and it clears the override
  // itself.
  SetUILanguageOverride(0);
}

}  // namespace
}  // namespace vanu
