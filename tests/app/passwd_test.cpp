// The password dialogs, driven as a user would through both backends: real
// Qt widgets with QTest key and mouse events, and the headless backend.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>
#include <functional>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/passwd.h"
#include "platform/ui/resource.h"
#include "platform/base/testhooks.h"
#include "support/qt_driver.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;

enum class Backend { Headless, Qt };

// Refusal box texts under the English UI language that SetUp forces; each case lists them in the
// order the boxes must appear.
const char* const kEmpty = "Input File Encrypt Password";
const char* const kTooLong = "Too long password.";
const char* const kUnmatch = "Password Unmatch!";
const char* const kInvalid = "INVALID PASSWORD";

// Builds a password of n copies of one unit, for the length tests.
std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// The buffer holds `text` and then only zeros up to its last unit.
void ExpectBuffer(const WCHAR (&buffer)[kPasswordBufferUnits], const std::u16string& text) {
  // Caps the expected text at 63 units before the comparison below reads that many units from the
  // buffer.
  ASSERT_LE(text.size(), 63u);
  EXPECT_EQ(std::u16string(buffer, text.size()), text);
  // Every unit after the text, up to kPasswordBufferUnits, must be zero; ASSERT stops at the first
  // nonzero unit, so a stale tail is reported once.
  for (int i = static_cast<int>(text.size()); i < kPasswordBufferUnits; ++i) {
    ASSERT_EQ(buffer[i], 0) << "unit " << i;
  }
}

class PasswordDialogs : public testing::TestWithParam<Backend> {
 protected:
  // Captions and box texts are compared in English, so each test starts with that language forced;
  // TearDown clears the override with 0 and disarms every failure hook so neither carries into the
  // next test.
  void SetUp() override { SetUILanguageOverride(LANG_ENGLISH_US); }
  void TearDown() override {
    SetUILanguageOverride(0);
    testhooks::DisarmAll();
  }

  // Picks the runner from the test parameter; both return the dialog's end code, such as IDOK or
  // IDCANCEL.
  INT_PTR Run(CDialog& dialog, const DialogScript& script) {
    return GetParam() == Backend::Qt ? test::RunWithQt(dialog, script) : test::RunHeadless(dialog, script);
  }
};

// One scripted run of Passwd: script plays the user, boxes lists every message box text in the
// order shown, and result is the expected end code.
struct Case {
  const char* name;
  std::function<void(DialogDriver&)> script;
  std::vector<std::string> boxes;
  INT_PTR result;
  std::u16string password;  // what the buffer holds afterwards
};

TEST_P(PasswordDialogs, PasswdChecksAndAccepts) {
  // Exactly 32 units, the longest password Passwd accepts, as the next case shows by refusing 33.
  const std::u16string thirty_two = u"0123456789abcdefghijklmnopqrstuv";
  const Case cases[] = {
      {"empty refused, then Enter in the box accepts",
       [](DialogDriver& d) {
         // On open the password box has focus and masks its text.
         EXPECT_EQ(d.FocusedId(), IDC_PASSWORD);
         EXPECT_NE(d.PasswordChar(IDC_PASSWORD), 0);
         // Enter on the empty box shows kEmpty and leaves the dialog open.
         d.PressEnter();
         EXPECT_TRUE(d.IsOpen());
         d.Type(IDC_PASSWORD, u"secret");
         d.PressEnter();
       },
       {kEmpty}, IDOK, u"secret"},
      {"33 units refused, 32 accepted",
       [&](DialogDriver& d) {
         // 32 units plus one makes 33, which shows kTooLong.
         d.Type(IDC_PASSWORD, thirty_two + u"w");
         d.Click(IDOK);
         EXPECT_TRUE(d.IsOpen());
         EXPECT_EQ(d.Text(IDC_PASSWORD), thirty_two + u"w");  // left as typed
         d.Type(IDC_PASSWORD, thirty_two);
         d.Click(IDOK);
       },
       {kTooLong}, IDOK, thirty_two},
      {"spaces and Japanese taken as typed", [](DialogDriver& d) {
         // Leading, inner and trailing spaces and non-ASCII units are all kept; nothing is
         // trimmed.
         d.Type(IDC_PASSWORD, u"  パス ワード  ");
         d.PressEnter();
       },
       {}, IDOK, u"  パス ワード  "},
      {"text that cannot be read",
       [](DialogDriver& d) {
         d.Type(IDC_PASSWORD, u"abc");
         // Fails the first coming GetWindowText call, so reading the password box fails once,
         // shows kInvalid and keeps the dialog open; the second Enter reads normally and accepts
         // abc.
         testhooks::ArmFailure("GetWindowText", 1, 0);
         d.PressEnter();
         EXPECT_TRUE(d.IsOpen());
         d.PressEnter();
       },
       {kInvalid}, IDOK, u"abc"},
      {"Cancel button", [](DialogDriver& d) {
         // Each cancel path ends with IDCANCEL, shows no box and leaves the buffer all zeros
         // although text was typed.
         d.Type(IDC_PASSWORD, u"abc");
         d.Click(IDCANCEL);
       },
       {}, IDCANCEL, u""},
      {"Esc", [](DialogDriver& d) {
         d.Type(IDC_PASSWORD, u"abc");
         d.PressEscape();
       },
       {}, IDCANCEL, u""},
      {"close box", [](DialogDriver& d) {
         d.Type(IDC_PASSWORD, u"abc");
         d.CloseBox();
       },
       {}, IDCANCEL, u""},
  };
  // A new BoxRecorder and Passwd for each case keep boxes and buffer contents from carrying over;
  // SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxRecorder boxes;
    Passwd dialog;
    EXPECT_EQ(Run(dialog, c.script), c.result);
    EXPECT_EQ(boxes.texts(), c.boxes);
    // Checks the buffer after the dialog has closed: the accepted text, or all zeros after a
    // cancel.
    ExpectBuffer(dialog.m_password, c.password);
  }
}

TEST_P(PasswordDialogs, Passwd2RunsItsChecksInOrder) {
  BoxRecorder boxes;
  Passwd2 dialog;
  // One dialog run walks through every refusal in turn; the expected box list after it fixes their
  // order.
  const auto result = Run(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.FocusedId(), IDC_PASSWORD);
    // An empty box comes before a box that is too long.
    d.Type(IDC_RETYPE, Repeat(u'x', 40));
    d.PressEnter();
    // Both boxes now hold 40 units, which is refused as too long.
    d.Type(IDC_PASSWORD, Repeat(u'x', 40));
    d.PressEnter();
    // Different lengths: refused without copying anything.
    d.Type(IDC_PASSWORD, u"abc");
    d.Type(IDC_RETYPE, u"abcd");
    d.PressEnter();
    EXPECT_EQ(dialog.m_password[0], 0);
    EXPECT_EQ(dialog.m_retype[0], 0);
    // Same length, one unit apart: refused after both were copied.
    d.Type(IDC_PASSWORD, u"abcd");
    d.Type(IDC_RETYPE, u"abce");
    d.PressEnter();
    EXPECT_EQ(std::u16string(dialog.m_password), u"abcd");
    EXPECT_EQ(std::u16string(dialog.m_retype), u"abce");
    // A box whose text cannot be read: the password box, then the retype box.
    d.Type(IDC_RETYPE, u"abcd");
    // Each armed failure makes one box unreadable and shows kInvalid; the typed text stays in both
    // boxes.
    testhooks::ArmFailure("GetWindowText", 1, 0);
    d.PressEnter();
    testhooks::ArmFailure("GetWindowText", 2, 0);
    d.PressEnter();
    EXPECT_TRUE(d.IsOpen());
    EXPECT_EQ(d.Text(IDC_PASSWORD), u"abcd");
    EXPECT_EQ(d.Text(IDC_RETYPE), u"abcd");
    // Enter in the retype box accepts.
    d.Type(IDC_PASSWORD, u"hunter2");
    d.Type(IDC_RETYPE, u"hunter2");
    d.PressEnter();
  });
  EXPECT_EQ(result, IDOK);
  // Six boxes in the order the script triggers them: empty, too long, two unmatches, two
  // unreadable boxes.
  EXPECT_EQ(boxes.texts(), (std::vector<std::string>{kEmpty, kTooLong, kUnmatch, kUnmatch, kInvalid, kInvalid}));
  // Every refusal uses an OK button with an exclamation icon.
  for (const auto& box : boxes.boxes()) EXPECT_EQ(box.type, MB_OK | MB_ICONEXCLAMATION);
  // Both buffers must end with zeros after the seven units of hunter2.
  ExpectBuffer(dialog.m_password, u"hunter2");
  ExpectBuffer(dialog.m_retype, u"hunter2");
}

TEST_P(PasswordDialogs, Passwd2VisibleAndInvisible) {
  BoxRecorder boxes;
  Passwd2 dialog;
  const auto result = Run(dialog, [&](DialogDriver& d) {
    EXPECT_NE(d.PasswordChar(IDC_PASSWORD), 0);  // every run starts hidden
    EXPECT_NE(d.PasswordChar(IDC_RETYPE), 0);
    d.Type(IDC_PASSWORD, u"p@ss word");
    d.Type(IDC_RETYPE, u"p@ss word");
    // Visible clears the password character on both boxes at once, and Invisible sets it to '*' on
    // both.
    d.Click(IDC_VISIBLE);
    EXPECT_EQ(d.PasswordChar(IDC_PASSWORD), 0);
    EXPECT_EQ(d.PasswordChar(IDC_RETYPE), 0);
    d.Click(IDC_INVISIBLE);
    EXPECT_EQ(d.PasswordChar(IDC_PASSWORD), u'*');
    EXPECT_EQ(d.PasswordChar(IDC_RETYPE), u'*');
    // Toggling leaves the typed text untouched, spaces included.
    EXPECT_EQ(d.Text(IDC_PASSWORD), u"p@ss word");
    EXPECT_EQ(d.Text(IDC_RETYPE), u"p@ss word");
    // Enter on the focused Invisible button presses that button, not OK.
    d.PressEnter();
    EXPECT_TRUE(d.IsOpen());
    // The write-back keeps at most 63 units.
    d.Type(IDC_PASSWORD, Repeat(u'z', 70));
    d.Click(IDC_VISIBLE);
    EXPECT_EQ(d.Text(IDC_PASSWORD), Repeat(u'z', 63));
    d.Type(IDC_PASSWORD, u"p@ss word");
    d.Click(IDOK);
  });
  EXPECT_EQ(result, IDOK);
  // No box at all: the toggles refuse nothing, and the final OK has matching boxes.
  EXPECT_TRUE(boxes.texts().empty());
  ExpectBuffer(dialog.m_password, u"p@ss word");
}

TEST_P(PasswordDialogs, Passwd2CancelPaths) {
  // The three ways out: the Cancel button, Esc and the close box.
  const std::function<void(DialogDriver&)> cancels[] = {
      [](DialogDriver& d) { d.Click(IDCANCEL); },
      [](DialogDriver& d) { d.PressEscape(); },
      [](DialogDriver& d) { d.CloseBox(); },
  };
  for (const auto& cancel : cancels) {
    BoxRecorder boxes;
    Passwd2 dialog;
    const auto result = Run(dialog, [&](DialogDriver& d) {
      d.Type(IDC_PASSWORD, u"secret");
      d.Type(IDC_RETYPE, u"secret");
      cancel(d);
      // The cancel alone has closed the dialog by the time the script returns.
      EXPECT_FALSE(d.IsOpen());
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(boxes.texts().empty());
    // A cancel leaves the password buffer all zeros.
    ExpectBuffer(dialog.m_password, u"");
  }
}

TEST_P(PasswordDialogs, JapaneseCaptions) {
  // Set after SetUp's English override, so this test runs in Japanese; TearDown clears it.
  SetUILanguageOverride(LANG_JAPANESE_JP);
  BoxRecorder boxes;
  Passwd2 dialog;
  Run(dialog, [](DialogDriver& d) {
    EXPECT_EQ(d.Text(IDCANCEL), u"キャンセル");
    EXPECT_EQ(d.Text(IDC_VISIBLE), u"可視化");
    EXPECT_EQ(d.Text(IDC_INVISIBLE), u"不可視化");
    // Enter on the empty box shows the Japanese form of kEmpty, the one box recorded; Esc then
    // closes the dialog.
    d.PressEnter();
    d.PressEscape();
  });
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{"ファイル暗号のパスワードを入力してください。"});
}

// The name lambda gives the test names the suffixes Headless and Qt.
INSTANTIATE_TEST_SUITE_P(Backends, PasswordDialogs, testing::Values(Backend::Headless, Backend::Qt),
                         [](const auto& info) { return info.param == Backend::Qt ? "Qt" : "Headless"; });

// What only real windows show: the drawn characters, the tab order and the
// layout of both languages.
TEST(PasswordDialogsQt, TypedCharactersAreDrawnAsChosen) {
  // This test is not in the fixture, so it sets and clears the language override itself.
  SetUILanguageOverride(LANG_ENGLISH_US);
  BoxRecorder boxes;
  Passwd2 dialog;
  test::RunWithQt(dialog, [](DialogDriver& d) {
    // The cast relies on RunWithQt handing the script a test::QtDriver, which maps control ids to
    // widgets.
    auto& qt = static_cast<test::QtDriver&>(d);
    auto* password = qobject_cast<QLineEdit*>(qt.Control(IDC_PASSWORD));
    ASSERT_NE(password, nullptr);
    d.Type(IDC_PASSWORD, u"abc");
    // Hidden text is drawn as one kDefaultPasswordChar per typed unit, three for abc.
    EXPECT_EQ(password->displayText(), QString(3, QChar(kDefaultPasswordChar)));
    d.Click(IDC_VISIBLE);
    EXPECT_EQ(password->displayText(), QStringLiteral("abc"));
    d.Click(IDC_INVISIBLE);
    EXPECT_EQ(password->displayText(), QStringLiteral("***"));
  });
  SetUILanguageOverride(0);
}

TEST(PasswordDialogsQt, TabVisitsOnlyTheTabStopsInOrder) {
  struct Case {
    std::function<std::unique_ptr<CDialog>()> make;
    std::vector<int> order;  // focus after each Tab, starting from the password box
  };
  // Passwd has one tab stop, so both Tabs land on the password box again; Passwd2 cycles through
  // six stops and back to the password box.
  const Case cases[] = {
      {[] { return std::make_unique<Passwd>(); }, {IDC_PASSWORD, IDC_PASSWORD}},
      {[] { return std::make_unique<Passwd2>(); },
       {IDC_RETYPE, IDC_VISIBLE, IDC_INVISIBLE, IDOK, IDCANCEL, IDC_PASSWORD}},
  };
  for (const Case& c : cases) {
    auto dialog = c.make();
    test::RunWithQt(*dialog, [&](DialogDriver& d) {
      auto& qt = static_cast<test::QtDriver&>(d);
      std::vector<int> seen;
      for (size_t i = 0; i < c.order.size(); ++i) {
        // Tab goes to whichever widget holds focus, as from a keyboard.
        QTest::keyClick(qt.window()->focusWidget(), Qt::Key_Tab);
        seen.push_back(d.FocusedId());
      }
      EXPECT_EQ(seen, c.order);
    });
  }
}

TEST(PasswordDialogsQt, EveryTextFitsAndEveryControlIsInside) {
  // Every combination of the two languages and two dialogs; which selects the dialog type.
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    for (int which = 0; which < 2; ++which) {
      std::unique_ptr<CDialog> dialog;
      if (which == 0) dialog = std::make_unique<Passwd>();
      if (which == 1) dialog = std::make_unique<Passwd2>();
      SCOPED_TRACE(testing::Message() << dialog->TemplateId() << " in " << language);
      test::RunWithQt(*dialog, [](DialogDriver& d) {
        QWidget* window = static_cast<test::QtDriver&>(d).window();
        const auto children = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* w : children) {
          // Each direct child must lie inside the window's rectangle.
          EXPECT_TRUE(window->rect().contains(w->geometry())) << w->metaObject()->className();
          if (auto* label = qobject_cast<QLabel*>(w)) {
            // A label is too short if its text, wrapped at its current width, needs more height
            // than the label has.
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
          }
          // Every pair of direct children is compared, each pair twice, and no two may overlap.
          for (QWidget* other : children) {
            if (other != w) {
              EXPECT_FALSE(w->geometry().intersects(other->geometry()));
            }
          }
        }
      });
    }
  }
  SetUILanguageOverride(0);
}

}  // namespace
}  // namespace vanu
