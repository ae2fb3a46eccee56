// The archiver's console window under the Qt backend (offscreen): it shows
// 7zr's own output while the dialog's thread waits, takes typed answers,
// closes after success and stays readable after a failure.
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <fstream>
#include <thread>

#include "archive/archiver.h"
#include "archive_fixture.h"
#include "platform/ui/qt_ui.h"

namespace vanu::test {
namespace {

// Finds the first top-level widget that is both visible and named "console", or returns nullptr.
// Because a hidden window does not match, the tests can take nullptr to mean the window has
// closed.
QWidget* ConsoleWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "console" && w->isVisible()) return w;
  }
  return nullptr;
}

class ConsoleWindowTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // The console window and the callbacks posted with PostToGuiAfter are Qt widgets and
    // GUI-thread work, so every test here must start on the GUI thread.
    ASSERT_TRUE(win::IsGuiThread());
  }
  void TearDown() override {
    // Closes any console a failed test left open, then processes events so the close takes effect.
    // Without this, the next test's ConsoleWindow() could find the old window.
    win::CloseConsoleWindows();
    QApplication::processEvents();
    ArchiveTest::TearDown();
  }
};

TEST_F(ConsoleWindowTest, ShowsTheArchiverWhileTheDialogThreadWaits) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  // Four random parts of 1 << 20 bytes each make the packing run long enough for the callback
  // posted 200 ms later to still find the window open.
  for (int i = 0; i < 4; ++i) WriteBytes(source / ("part" + std::to_string(i)), RandomBytes(1 << 20, i));
  SetPath(g_job.inputPath, source);
  bool seen_modal = false;
  std::u16string seen_text;
  // This callback runs on the GUI thread while PackFolder waits. It records whether the console
  // was the active modal widget at that moment and what text it held.
  win::PostToGuiAfter(200, [&] {
    QWidget* w = ConsoleWindow();
    seen_modal = w != nullptr && QApplication::activeModalWidget() == w;
    seen_text = win::ConsoleWindowText();
  });
  WCHAR archive[MAX_PATH] = {};
  // If the pack fails, the message boxes it showed are printed.
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 1) << ::testing::PrintToString(Boxes());
  EXPECT_TRUE(seen_modal);
  EXPECT_NE(U8(seen_text).find("7-Zip"), std::string::npos) << U8(seen_text);
  // Success closes the window before the wait ends.
  EXPECT_EQ(ConsoleWindow(), nullptr);
  // The headless consoles saw nothing: the window had the archiver.
  EXPECT_TRUE(Consoles().empty());
  DeleteTempArchive(archive);
}

// Counts the consoles opened through the backend in use, so that a console
// that comes and goes between two looks of the test is still counted.
class CountingConsoles final : public win::ConsoleBackend {
 public:
  // Only a reference to the wrapped backend is kept, so that backend must outlive this object.
  explicit CountingConsoles(win::ConsoleBackend& inner) : inner_(inner) {}
  win::ConsoleKind Kind() override { return inner_.Kind(); }
  std::shared_ptr<win::ConsoleSession> Open(const win::ConsoleRequest& request,
                                            std::shared_ptr<win::ConsoleInput> input) override {
    // The count goes up before the call is passed on, so an open is counted even if its window
    // closes before the test looks.
    ++opened;
    return inner_.Open(request, std::move(input));
  }
  std::atomic<int> opened{0};

 private:
  win::ConsoleBackend& inner_;
};

TEST_F(ConsoleWindowTest, AJobThreadsArchiverGetsAWindowThatDoesNotBlock) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "data", RandomBytes(300000, 9));
  SetPath(g_job.inputPath, source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 1);
  // The packing's own (modal) window may still be closing.
  for (int i = 0; i < 250 && ConsoleWindow() != nullptr; ++i) QTest::qWait(20);
  ASSERT_EQ(ConsoleWindow(), nullptr);
  win::ConsoleBackend& windows = win::GetConsoleBackend();
  CountingConsoles counting(windows);
  // The counting wrapper replaces the backend only for the TestArchive run below. The original is
  // put back once the job has joined.
  win::SetConsoleBackend(&counting);
  // Whether any console window is modal when it is shown.
  struct ShowWatch final : QObject {
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::Show && object->objectName() == "console") {
        // `modal` stays true once any shown console was modal, so a later non-modal show cannot
        // hide an earlier modal one.
        modal = modal || static_cast<QWidget*>(object)->windowModality() != Qt::NonModal;
      }
      // Returns false so the Show event still reaches the widget.
      return false;
    }
    bool modal = false;
  } watch;
  qApp->installEventFilter(&watch);
  std::atomic<int> result{-1};
  // TestArchive runs off the GUI thread. The -1 sentinel lasts until it returns, and the qWait
  // loop keeps the GUI event loop running so the job's window can be shown.
  std::thread job([&] { result = TestArchive(archive); });
  while (result == -1) QTest::qWait(5);
  job.join();
  qApp->removeEventFilter(&watch);
  const bool modal = watch.modal;
  win::SetConsoleBackend(&windows);
  EXPECT_EQ(result, 1);
  // Exactly one console must have been opened for this run.
  EXPECT_EQ(counting.opened, 1);
  EXPECT_EQ(counting.Kind(), win::ConsoleKind::kWindow);
  EXPECT_FALSE(modal);
  for (int i = 0; i < 250 && ConsoleWindow() != nullptr; ++i) QTest::qWait(20);
  EXPECT_EQ(ConsoleWindow(), nullptr);
  DeleteTempArchive(archive);
}

TEST_F(ConsoleWindowTest, AFailureStaysReadableUntilClosed) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "data", RandomBytes(100000, 5));
  SetPath(g_job.inputPath, source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, FALSE, FALSE), 1);
  {
    // Opening with in|out does not truncate the file, so 31 bytes at offset 3000 are overwritten
    // in place. The scope closes the stream before TestArchive reads the file.
    std::fstream f(U8(archive), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3000);
    f.write("garbage garbage garbage garbage", 31);
  }
  EXPECT_EQ(TestArchive(archive), 0);
  // 7zr's exit code 2 is reported as eight hex digits.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"7zr Exit Code 00000002"});
  QTest::qWait(100);
  QWidget* w = ConsoleWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowModality(), Qt::NonModal);
  const std::string text = U8(win::ConsoleWindowText());
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_TRUE(w->windowTitle().endsWith(" - exit code 2")) << w->windowTitle().toStdString();
  w->close();
  // Gives the close time to take effect before the window is looked up again.
  QTest::qWait(20);
  EXPECT_EQ(ConsoleWindow(), nullptr);
  DeleteTempArchive(archive);
  // The failed test leaves no files behind in tmp_.
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(ConsoleWindowTest, TypedAnswersReachTheArchiver) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "a.txt", {'n', 'e', 'w'});
  SetPath(g_job.inputPath, source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, TRUE), 1);
  fs::create_directory(scratch_ / "into");
  // The archive holds a.txt with "new" while the target folder already holds a.txt with "old", so
  // extracting makes 7zr ask before overwriting.
  WriteBytes(scratch_ / "into" / "a.txt", {'o', 'l', 'd'});
  SetPath(g_job.outputPath, U8(archive));
  SetPath(g_job.inputPath, scratch_ / "S.vanu");
  SetPath(g_job.extractFolder, scratch_ / "into");
  g_job.noMakeDirectory = 1;
  // The user reads the question and types y.
  std::function<void()> answer = [&] {
    QWidget* w = ConsoleWindow();
    if (w == nullptr || U8(win::ConsoleWindowText()).find("(Q)uit?") == std::string::npos) {
      win::PostToGuiAfter(20, answer);
      return;
    }
    auto* line = w->findChild<QLineEdit*>();
    QTest::keyClicks(line, "y");
    QTest::keyClick(line, Qt::Key_Return);
  };
  win::PostToGuiAfter(20, answer);
  EXPECT_EQ(UnpackArchive(nullptr), 1) << ::testing::PrintToString(Boxes());
  // The file now holds "new" only if the typed y reached the archiver.
  EXPECT_EQ(ReadBytes(scratch_ / "into" / "a.txt"), (std::vector<unsigned char>{'n', 'e', 'w'}));
  DeleteTempArchive(archive);
}

// A console opened while the last one's end is still on its way to its
// window (the next archiver run straight after a successful one) is not
// taken down when that window closes.
TEST_F(ConsoleWindowTest, AConsoleOutlivesTheEndedOneBeforeIt) {
  struct Input final : win::ConsoleInput {
    void Type(std::string_view) override {}
    // Counts hang-ups only; typed text is ignored.
    void HangUp() override { ++hangups; }
    int hangups = 0;
  };
  auto first_input = std::make_shared<Input>();
  auto second_input = std::make_shared<Input>();
  win::ConsoleBackend& consoles = win::GetConsoleBackend();
  auto first = consoles.Open(win::ConsoleRequest{nullptr, u"first", {}, u""}, first_input);
  // No events run between Ended and the second Open, so the first console's end is still pending
  // when the second opens.
  first->Ended(0);
  auto second = consoles.Open(win::ConsoleRequest{nullptr, u"second", {}, u""}, second_input);
  // Lets the pending end reach its window; the visible window must then be the second one.
  QTest::qWait(50);
  QWidget* w = ConsoleWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle().toStdString(), "second");
  EXPECT_EQ(first_input->hangups, 0);
  EXPECT_EQ(second_input->hangups, 0);
  // Once the second console has ended too, no console window is left.
  second->Ended(0);
  QTest::qWait(50);
  EXPECT_EQ(ConsoleWindow(), nullptr);
}

TEST_F(ConsoleWindowTest, ClosingTheWindowEndsTheArchiver) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  // Eight parts of 4 << 20 bytes keep 7zr busy past the 150 ms close.
  for (int i = 0; i < 8; ++i) WriteBytes(source / ("part" + std::to_string(i)), RandomBytes(4 << 20, i));
  SetPath(g_job.inputPath, source);
  win::PostToGuiAfter(150, [] { win::CloseConsoleWindows(); });
  WCHAR archive[MAX_PATH] = {};
  EXPECT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 0);
  // 0x81 is 129, which is 128 plus SIGHUP's number, 1.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"7zr Exit Code 00000081"});  // hung up: SIGHUP
  DeleteTempArchive(archive);
  // Ending the archiver leaves no files behind in tmp_.
  EXPECT_TRUE(Names(tmp_).empty());
}

}  // namespace
}  // namespace vanu::test
