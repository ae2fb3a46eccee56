// The program through its main window on the headless backend: the window's
// start-up state and refusals, the options dialogs, and the operations end
// to end with real files, the real engines and the real 7zr.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/passwd.h"
#include "app/settings.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "platform/base/testhooks.h"
#include "platform/files/file.h"
#include "platform/system/module.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/resource.h"
#include "card/card_fixture.h"
#include "platform/ui/pin_dialog.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace vanu {
namespace {

namespace fs = std::filesystem;
using test::BoxRecorder;
using test::ScratchConfig;
using test::ScratchDir;
using Texts = std::vector<std::string>;

// The password every operation types, into both boxes of Passwd2 or the one box of Passwd.
constexpr char kPassword[] = "correct horse";

// Polls g_job.busy every 2 ms until the job clears it, then WaitForLastJob so the job's thread has
// also ended.
void AwaitJob() {
  while (g_job.busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  WaitForLastJob();
}

// diff -r compares the two trees; its output goes to stderr only when they differ.
bool SameTree(const fs::path& a, const fs::path& b) {
  std::string out;
  const int rc = test::RunCommand("diff -r " + test::ShellQuote(a.string()) + " " + test::ShellQuote(b.string()), &out);
  if (rc != 0) std::fprintf(stderr, "%s\n", out.c_str());
  return rc == 0;
}

// Sorted names of the entries directly inside dir, so listings compare exactly.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

DWORD StoredValue(LPCWSTR name) {
  // 0xDEAD is kept if RD_Get fails, so a failed read also shows up as a wrong value.
  DWORD value = 0xDEAD;
  EXPECT_EQ(RD_Open(), 1);
  EXPECT_EQ(RD_Get(name, &value), 1);
  RD_Close();
  return value;
}

void StoreValue(LPCWSTR name, DWORD value) {
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_Set(name, value), 1);
  RD_Close();
}

// Stores the work directory string; the work-directory refusal case uses it with
// IDC_WORK_DIRECTORY ticked.
void StoreWorkDirectory(const std::u16string& directory) {
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_SetString(directory.c_str()), 1);
  RD_Close();
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    // Registers the job resources and messages, routes every dialog and box to ui_, and writes
    // default settings into config_.
    test::EnsureJobResources();
    RegisterStringTable(MessageTable());
    previous_ = &GetUiBackend();
    SetUiBackend(&ui_);
    SetUILanguageOverride(LANG_ENGLISH_US);
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
    // TMPDIR has just been pointed at temp_, so the jobs' temporary files land where
    // Listing(temp_) can check that the folder ends up empty.
    ASSERT_EQ(RD_CreateDefaults(), 1);
  }
  void TearDown() override {
    // Waits for any job first, so no job thread is still running while the backend is put back.
    AwaitJob();
    SetUiBackend(previous_);
    SetUILanguageOverride(0);
    testhooks::DisarmAll();
    ::unsetenv("TMPDIR");
  }

  // Runs the main window with `script`; the window is closed afterwards.
  // Dialog scripts are taken in order, so the scripts of the dialogs the
  // window opens are queued by `nested`, after the window's own.
  void RunWindow(const std::function<void(DialogDriver&)>& script, const std::function<void()>& nested = {}) {
    // The window's own script runs first; it then waits for the job it started and checks the bars
    // before OK closes the window.
    ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [script](DialogDriver& d) {
      script(d);
      AwaitJob();
      ExpectBarsReset();
      d.Click(IDOK);
    });
    // Nested scripts are queued only now, after the window's, because dialog scripts are taken in
    // order.
    if (nested) nested();
    CVanuVanuDlg window;
    window.DoModal();
    g_job.progressMain = g_job.progressSmall = nullptr;  // the window's controls are gone
  }

  // After every job both bars are at 0 in the default colour.
  static void ExpectBarsReset() {
    for (HWND bar : {g_job.progressMain, g_job.progressSmall}) {
      EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
      // PBM_SETBARCOLOR returns the previous colour, so setting CLR_DEFAULT and getting
      // CLR_DEFAULT back shows the bar was already in the default colour, and it stays so.
      EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(CLR_DEFAULT))),
                CLR_DEFAULT);
    }
  }

  // Sets the input box and the option boxes as a user would.
  static void Prepare(DialogDriver& d, const fs::path& input, const std::vector<int>& ticks) {
    // The input box takes the path as typed text; each id in ticks is clicked once, which toggles
    // it from its stored default.
    d.Type(IDC_INPUT, test::U16(input.string()));
    for (int id : ticks) d.Click(id);
  }

  // Queues the password answer: Passwd2 gets the password in both boxes, Passwd in its one box,
  // and Enter accepts.
  void AnswerPassword(UINT dialog = IDD_PASSWD2, const std::string& password = kPassword) {
    ui_.ScriptDialog(dialog, [dialog, password](DialogDriver& d) {
      d.Type(IDC_PASSWORD, test::U16(password));
      if (dialog == IDD_PASSWD2) d.Type(IDC_RETYPE, test::U16(password));
      d.PressEnter();
    });
  }

  // Encrypts `input` to `output` through the window; the texts shown.
  Texts Encrypt(const fs::path& input, const fs::path& output, const std::vector<int>& ticks = {}) {
    // The save dialog's answer is queued before the window opens, and the password after the
    // window's script, in the order the job asks for them.
    BoxRecorder boxes;
    ui_.ScriptFileDialog(test::U16(output.string()));
    RunWindow(
        [&](DialogDriver& d) {
          Prepare(d, input, ticks);
          d.Click(IDC_ENCRYPT);
        },
        [&] { AnswerPassword(); });
    ExpectIdle();
    return boxes.texts();
  }

  // Decrypts `input` through the window, answering the save-file dialog or
  // the folder browser with `destination`.
  Texts Decrypt(const fs::path& input, const fs::path& destination, const std::vector<int>& ticks = {},
                bool folder = false, const std::string& password = kPassword) {
    BoxRecorder boxes;
    // An empty destination queues nothing, since Verify Only opens no save dialog or folder
    // browser.
    if (destination.empty()) {
      // Verify Only asks for no destination.
    } else if (folder) {
      ui_.ScriptFolder(test::U16(destination.string()));
    } else {
      ui_.ScriptFileDialog(test::U16(destination.string()));
    }
    RunWindow(
        [&](DialogDriver& d) {
          Prepare(d, input, ticks);
          d.Click(IDC_DECRYPT);
        },
        [&] { AnswerPassword(IDD_PASSWD, password); });
    ExpectIdle();
    return boxes.texts();
  }

  // After every job: no key left and nothing running.
  static void ExpectIdle() {
    // All 64 hex digits must be zero, so the key was wiped after the job.
    EXPECT_EQ(test::Hex(g_job.fileKey(), 32), std::string(64, '0'));
    EXPECT_EQ(g_job.busy, 0);
  }

  ScratchConfig config_;
  ScratchDir dir_;
  ScratchDir temp_;
  HeadlessUi ui_;
  UiBackend* previous_ = nullptr;
};

// ------------------------------------------------------------------ window

TEST_F(Program, FirstStartShowsPasswdClearBoxesAndTheHintInEachLanguage) {
  // Each language has its own hint text, shown in the empty input box.
  for (const auto& [language, hint] : {std::pair{LANG_ENGLISH_US, std::u16string(u"< Drag and Drop Here! >")},
                                       std::pair{LANG_JAPANESE_JP,
                                                 std::u16string(u"ここにファイルやフォルダをドラッグ＆ドロップすることもできます")}}) {
    SetUILanguageOverride(language);
    BoxRecorder boxes;
    ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [&](DialogDriver& d) {
      EXPECT_EQ(d.Text(IDC_INPUT), hint);
      EXPECT_TRUE(d.Checked(IDC_MODE_PASSWD));
      for (int id : {IDC_MODE_CARD, IDC_MODE_DUAL, IDC_VERIFY, IDC_COMPRESS, IDC_VERIFY_ONLY, IDC_7Z, IDC_NO_DIR,
                     IDC_NO_MAKE_DIRECTORY, IDC_AES_PLUS, IDC_WORK_DIRECTORY}) {
        EXPECT_FALSE(d.Checked(id)) << id;
      }
      EXPECT_EQ(d.FocusedId(), IDOK);
      // PBM_GETRANGE with FALSE returns the upper limit: 100 for the main bar, 18 for the small
      // one.
      EXPECT_EQ(SendMessageW(g_job.progressMain, PBM_GETRANGE, FALSE, 0), 100);
      EXPECT_EQ(SendMessageW(g_job.progressSmall, PBM_GETRANGE, FALSE, 0), 18);
      d.PressEnter();  // Enter quits when idle
      EXPECT_FALSE(d.IsOpen());
    });
    CVanuVanuDlg window;
    // Enter closes the idle window with IDOK, and no box is shown on first start.
    EXPECT_EQ(window.DoModal(), IDOK);
    EXPECT_TRUE(boxes.texts().empty());
  }
}

TEST_F(Program, StoredDefaultsSetTheControls) {
  struct Case {
    DWORD defOption;
    DWORD workDirectory;
    std::vector<int> ticked;
  };
  // Each case stores a DefOption value and the work-directory flag and names exactly the controls
  // that must be ticked; every other control in the list must be clear.
  const Case cases[] = {
      {0x80A, 0, {IDC_MODE_CARD, IDC_VERIFY, IDC_AES_PLUS}},
      {0x1F4, 1, {IDC_MODE_DUAL, IDC_COMPRESS, IDC_VERIFY_ONLY, IDC_7Z, IDC_NO_DIR, IDC_NO_MAKE_DIRECTORY,
                  IDC_WORK_DIRECTORY}},
      {0x400, 0, {IDC_MODE_PASSWD}},  // no key mode stored: Passwd
  };
  for (const Case& c : cases) {
    // Stored before the window opens, because the window reads them as it starts.
    StoreValue(kDefOption, c.defOption);
    StoreValue(kWorkDirectoryFlag, c.workDirectory);
    ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [&](DialogDriver& d) {
      for (int id : {IDC_MODE_PASSWD, IDC_MODE_CARD, IDC_MODE_DUAL, IDC_VERIFY, IDC_COMPRESS, IDC_VERIFY_ONLY, IDC_7Z,
                     IDC_NO_DIR, IDC_NO_MAKE_DIRECTORY, IDC_AES_PLUS, IDC_WORK_DIRECTORY}) {
        const bool expected = std::find(c.ticked.begin(), c.ticked.end(), id) != c.ticked.end();
        EXPECT_EQ(d.Checked(id), expected) << std::hex << c.defOption << " control " << std::dec << id;
      }
    });
    CVanuVanuDlg window;
    window.DoModal();
  }
}

TEST_F(Program, KeyModesExcludeEachOtherAndDropsTakeTheFirstName) {
  ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [](DialogDriver& d) {
    d.Click(IDC_MODE_DUAL);
    EXPECT_TRUE(d.Checked(IDC_MODE_DUAL));
    EXPECT_FALSE(d.Checked(IDC_MODE_PASSWD));
    d.Click(IDC_MODE_PASSWD);
    d.Click(IDC_MODE_PASSWD);  // a selected button stays selected
    EXPECT_TRUE(d.Checked(IDC_MODE_PASSWD));
    EXPECT_FALSE(d.Checked(IDC_MODE_DUAL));
    // A drop of three names puts only the first into the input box, with its space kept.
    d.Drop({u"/data/first file", u"/data/second", u"/data/third"});
    EXPECT_EQ(d.Text(IDC_INPUT), u"/data/first file");
    // A folder name keeps its trailing slash.
    d.Drop({u"/data/a folder/"});
    EXPECT_EQ(d.Text(IDC_INPUT), u"/data/a folder/");
  });
  CVanuVanuDlg window;
  window.DoModal();
}

TEST_F(Program, WhileBusyQuitCloseDetailAndNewJobsAnswerBusy) {
  BoxRecorder boxes;
  ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [&](DialogDriver& d) {
    g_job.busy = 1;  // as while a job thread runs
    // Eight attempts while busy; each is answered with one BUSY box, and nothing else opens.
    d.Click(IDOK);
    d.PressEnter();
    d.PressEscape();
    d.CloseBox();
    d.Click(IDC_DEFAULTS_DETAIL);
    d.Click(IDC_ARCHIVER_DETAIL);
    d.Click(IDC_ENCRYPT);
    d.Click(IDC_DECRYPT);
    EXPECT_TRUE(d.IsOpen());
    d.Drop({u"/data/dropped"});  // still allowed
    EXPECT_EQ(d.Text(IDC_INPUT), u"/data/dropped");
    // With busy cleared, Esc closes the window and DoModal returns IDCANCEL.
    g_job.busy = 0;
    d.PressEscape();
    EXPECT_FALSE(d.IsOpen());
  });
  CVanuVanuDlg window;
  EXPECT_EQ(window.DoModal(), IDCANCEL);
  // One BUSY box for each refused action: OK, Enter, Esc, the close box, both detail buttons,
  // Encrypt and Decrypt.
  EXPECT_EQ(boxes.texts(), Texts(8, "BUSY"));
  // Only the main window ran; no options or password dialog was opened.
  EXPECT_EQ(ui_.DialogsRun(), std::vector<UINT>{IDD_VANUVANU_DIALOG});
}

TEST_F(Program, HelpWithoutTheHelpFileSaysSo) {
  WCHAR path[MAX_PATH];
  // Builds the help file's path next to the test program and asserts it is absent, so the box
  // comes from that absence.
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  PathRemoveFileSpecW(path);
  PathAppendW(path, kHelpFileName);
  ASSERT_FALSE(PathFileExistsW(path)) << "the test program's folder holds no help file";
  BoxRecorder boxes;
  RunWindow([](DialogDriver& d) { d.Click(IDC_HELP_BUTTON); });
  EXPECT_EQ(boxes.texts(), Texts{"Help File no exist"});
}

// ------------------------------------------------------------------ options

TEST_F(Program, DefOptionShowsTheStoredBitsAndApplyWritesWhatTheControlsCover) {
  StoreValue(kDefOption, 0xFFFFF6A5);  // bits outside the controls included
  BoxRecorder boxes;
  auto script = [](DialogDriver& d) {
    EXPECT_TRUE(d.Checked(IDC_DEF_PASSWD));
    EXPECT_FALSE(d.Checked(IDC_DEF_CARD));
    EXPECT_TRUE(d.Checked(IDC_DEF_DUAL));
    EXPECT_TRUE(d.Checked(IDC_DEF_VERIFY_ONLY));
    EXPECT_TRUE(d.Checked(IDC_DEF_MULTITHREAD));
    d.Click(IDC_DEF_CARD);
    d.Click(IDC_DEF_AES_PLUS);
    d.Click(IDC_DEF_APPLY);
    d.Click(IDC_DEF_MULTITHREAD);  // changed but not applied
    d.Click(IDOK);
  };
  // The DefOption script is queued after the window's, since the window opens that dialog when the
  // defaults detail button is clicked.
  RunWindow([](DialogDriver& d) { d.Click(IDC_DEFAULTS_DETAIL); },
            [&] { ui_.ScriptDialog(IDD_DEFOPTION, script); });
  // Only Apply wrote and showed Success!; the OK after the later click wrote nothing. The stored
  // value is 0x400|0x800|0x002|0x020|0x080 = 0xCA2, and the other bits stored before are gone.
  ASSERT_EQ(boxes.texts(), Texts{"Success!"});
  EXPECT_EQ(boxes.boxes()[0].type, MB_OK | MB_ICONINFORMATION);
  // The radio group leaves one of Passwd/IC Card/Dual: IC Card.
  EXPECT_EQ(StoredValue(kDefOption), 0x400u | 0x800u | 0x002u | 0x020u | 0x080u);
}

TEST_F(Program, UnlhaDlgDefaultsAndItsThreeSetButtons) {
  struct Case {
    int radio;
    DWORD expected;
  };
  // Each radio choice followed by Set Check stores its value: 1, 3 and 0.
  for (const Case c : {Case{IDC_UNLHA_CHECK_ON, 1}, Case{IDC_UNLHA_CHECK_NO_SYSTEM, 3}, Case{IDC_UNLHA_CHECK_OFF, 0}}) {
    BoxRecorder boxes;
    RunWindow([](DialogDriver& d) { d.Click(IDC_ARCHIVER_DETAIL); }, [&] {
      ui_.ScriptDialog(IDD_UNLHA, [&](DialogDriver& d) {
        d.Click(c.radio);
        d.Click(IDC_UNLHA_SET_CHECK);
      });
    });
    EXPECT_EQ(StoredValue(kUnlhaOption), c.expected);
    EXPECT_EQ(boxes.texts(), Texts{"Success!"});
  }

  // With 3 stored, the dialog opens with the two controls checked below.
  StoreValue(kUnlhaOption, 3);
  const std::u16string work = test::U16(dir_.path().string());
  BoxRecorder boxes;
  // Folder answers are taken in order: the first Set click is cancelled, and the second gets work.
  ui_.ScriptFolder(std::nullopt);  // cancelled: nothing written, nothing shown
  ui_.ScriptFolder(work);
  auto unlha = [&](DialogDriver& d) {
    EXPECT_TRUE(d.Checked(IDC_UNLHA_SYSTEM_DEFAULT));
    EXPECT_TRUE(d.Checked(IDC_UNLHA_CHECK_NO_SYSTEM));
    EXPECT_EQ(d.Text(IDC_UNLHA_DIRECTORY), u"Please 'Set' button and Select Folder.");
    d.Click(IDC_UNLHA_SET_DIRECTORY);
    EXPECT_EQ(d.Text(IDC_UNLHA_DIRECTORY), u"Please 'Set' button and Select Folder.");
    d.Click(IDC_UNLHA_SET_DIRECTORY);
    EXPECT_EQ(d.Text(IDC_UNLHA_DIRECTORY), work);
    d.Click(IDC_UNLHA_USER_DIRECTORY);  // not Set: dropped on close
    d.CloseBox();
  };
  RunWindow([](DialogDriver& d) { d.Click(IDC_ARCHIVER_DETAIL); }, [&] { ui_.ScriptDialog(IDD_UNLHA, unlha); });
  // One Success! box, from the Set click that chose a folder.
  EXPECT_EQ(boxes.texts(), Texts{"Success!"});
  // The flag stays 0 because the user-directory choice was not set before closing, while the
  // string holds the chosen folder.
  EXPECT_EQ(StoredValue(kWorkDirectoryFlag), 0u);
  WCHAR stored[MAX_PATH];
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_GetString(stored), 1);
  RD_Close();
  EXPECT_EQ(std::u16string(stored), work);

  RunWindow([](DialogDriver& d) { d.Click(IDC_ARCHIVER_DETAIL); }, [&] {
    ui_.ScriptDialog(IDD_UNLHA, [](DialogDriver& d) {
      d.Click(IDC_UNLHA_USER_DIRECTORY);
      d.Click(IDC_UNLHA_SET_INITIAL);
    });
  });
  // Set Initial after choosing the user directory stores the flag as 1.
  EXPECT_EQ(StoredValue(kWorkDirectoryFlag), 1u);
}

// ------------------------------------------------------------------ operations

TEST_F(Program, FilesRoundTripThroughTheWindow) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<int> ticks;
  };
  // Sizes and ticks for each case; the random data is seeded with its size, so each case has its
  // own bytes.
  const Case cases[] = {
      {"small", 1000, {}},
      {"10 MiB with Verify", 10u << 20, {IDC_VERIFY}},
      {"10 MiB AES+ with Verify", (10u << 20) + 17, {IDC_VERIFY, IDC_AES_PLUS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path plain = dir_ / "plain.bin";
    const auto data = test::RandomBytes(c.size, static_cast<unsigned>(c.size));
    test::WriteBytes(plain, data);
    const fs::path encrypted = dir_ / "plain.bin.vanu";
    EXPECT_EQ(Encrypt(plain, encrypted, c.ticks), Texts{"Encryption Success!"});
    const auto header = test::ReadBytes(encrypted);
    // At least 4096 bytes must exist before the header is read.
    ASSERT_GE(header.size(), 4096u);
    // Only the AES+ case has two ticks, so the header must be marked AES+ exactly there.
    EXPECT_EQ(IsAesPlus(header.data()), c.ticks.size() == 2);

    // The proposed names: input + ".vanu", then the same without it.
    const auto requests = ui_.FileDialogs();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().fileName, test::U16(encrypted.string()));

    // The plain file is removed, so decrypting must recreate it under the proposed name.
    fs::remove(plain);
    EXPECT_EQ(Decrypt(encrypted, plain), Texts{"Decryption Success!"});
    EXPECT_EQ(ui_.FileDialogs().back().fileName, test::U16(plain.string()));
    EXPECT_EQ(test::ReadBytes(plain), data);

    // With no destination, Verify Only checks the file and writes nothing.
    EXPECT_EQ(Decrypt(encrypted, fs::path(), {IDC_VERIFY_ONLY}), Texts{"Verify Success!"});
    fs::remove(encrypted);
  }
  // No temporary file is left behind by any of the jobs.
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(Program, FoldersArePackedVerifiedUnpackedWrittenAs7zAndTested) {
  const fs::path folder = dir_ / "My Folder";
  // A nested empty folder, spaces in names and a non-ASCII file name are packed along with the
  // rest.
  fs::create_directories(folder / "sub dir" / "empty");
  test::WriteBytes(folder / "a.txt", test::RandomBytes(100, 1));
  test::WriteBytes(folder / "sub dir" / "b ü.bin", test::RandomBytes(3u << 20, 2));
  const fs::path encrypted = dir_ / "My Folder.vanu";

  EXPECT_EQ(Encrypt(folder, encrypted, {IDC_VERIFY}), Texts{"Encryption Success!"});
  // The header marks the file as a folder archive.
  EXPECT_TRUE(IsFolderArchive(test::ReadBytes(encrypted).data()));
  EXPECT_TRUE(Listing(temp_.path()).empty()) << "temporary archive and reservation removed";

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  EXPECT_EQ(Decrypt(encrypted, out, {}, /*folder=*/true), Texts{"Decryption Success!"});
  // A folder named after the file, holding the packed folder itself.
  EXPECT_TRUE(SameTree(folder, out / "My Folder" / "My Folder"));
  EXPECT_TRUE(Listing(temp_.path()).empty());

  const fs::path archive = dir_ / "written.7z";
  // Ticking 7z writes the unpacked folder as a .7z archive, which 7zr then lists.
  EXPECT_EQ(Decrypt(encrypted, archive, {IDC_7Z}), Texts{"Decryption Success!"});
  std::string listing;
  EXPECT_EQ(test::RunCommand("7zr l " + test::ShellQuote(archive.string()), &listing), 0);
  EXPECT_NE(listing.find("b ü.bin"), std::string::npos) << listing;
  // The save dialog proposes 7z as the default extension.
  EXPECT_EQ(ui_.FileDialogs().back().defaultExt, u"7z");

  EXPECT_EQ(Decrypt(encrypted, fs::path(), {IDC_VERIFY_ONLY}), Texts{"Verify Success!"});
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(Program, EncryptRefusalsLeaveNothingBehind) {
  const fs::path file = dir_ / "file.txt";
  test::WriteBytes(file, test::RandomBytes(10, 3));
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  test::WriteBytes(folder / "x", test::RandomBytes(10, 4));
  // A work directory that does not exist, for the last case.
  StoreWorkDirectory(u"/nonexistent/work");
  struct Case {
    const char* what;
    std::u16string input;
    std::vector<int> ticks;
    // Scripted replies to question boxes; asksForName means a save-dialog answer and a password
    // are queued.
    std::initializer_list<int> answers;
    Texts expected;
    bool asksForName;
  };
  // A final name of 250 units, which the window refuses as too long.
  const std::u16string too_long = test::U16((dir_ / std::string(250, 'n')).string());
  const Case cases[] = {
      {"empty box", u"", {}, {}, {"Input Filename."}, false},
      {"hint text", u"< Drag and Drop Here! >", {}, {}, {"Input Filename."}, false},
      {"Japanese hint", u"ここにファイル", {}, {}, {"Input Filename."}, false},
      {"name too long",
       too_long,
       {},
       {},
       {"614 : Input file name too long 0000006F"},
       false},
      {"missing input", test::U16((dir_ / "missing").string()), {}, {}, {"File not found."}, true},
      {"file with Compress, No", test::U16(file.string()), {IDC_COMPRESS}, {IDNO},
       {"The file is select. Ignore Compress Option?"}, true},
      {"file with No Dir, No", test::U16(file.string()), {IDC_NO_DIR}, {IDNO},
       {"The file is select. Ignore No Dir Option?"}, true},
      {"work directory invalid", test::U16(folder.string()), {IDC_WORK_DIRECTORY}, {}, {"Work Directory Invalid"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoxRecorder boxes;
    // Replies to question boxes, here IDNO to decline ignoring an option.
    boxes.backend().Script(c.answers);
    const fs::path output = dir_ / "out.vanu";
    // A case that stops before the save dialog leaves its queued answers unconsumed; ui_.Clear
    // below discards them before the next case.
    if (c.asksForName) ui_.ScriptFileDialog(test::U16(output.string()));
    RunWindow(
        [&](DialogDriver& d) {
          d.Type(IDC_INPUT, c.input);
          for (int id : c.ticks) d.Click(id);
          d.Click(IDC_ENCRYPT);
        },
        [&] {
          if (c.asksForName) AnswerPassword();
        });
    // Reports are compared up to their system text, which may vary.
    const Texts texts = boxes.texts();
    ASSERT_EQ(texts.size(), c.expected.size()) << testing::PrintToString(texts);
    // rfind at position 0 checks that the expected text is a prefix of what was shown.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.expected[i], 0), 0u) << texts[i];
    // No refusal creates the output file.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(test::Hex(g_job.fileKey(), 32), std::string(64, '0')) << "no key left after a stop";
    ui_.Clear();
  }
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(Program, DecryptRefusalsAndTheSelectorTable) {
  const fs::path plain = dir_ / "p.txt";
  test::WriteBytes(plain, test::RandomBytes(50, 5));
  const fs::path file_vanu = dir_ / "p.txt.vanu";
  ASSERT_EQ(Encrypt(plain, file_vanu), Texts{"Encryption Success!"});
  const auto good = test::ReadBytes(file_vanu);
  // Writes a copy of the good encrypted file, with one change to its bytes, under name and returns
  // that path as typed text.
  auto with = [&](const char* name, std::function<void(std::vector<unsigned char>&)> change) {
    auto bytes = good;
    change(bytes);
    test::WriteBytes(dir_ / name, bytes);
    return test::U16((dir_ / name).string());
  };
  // Byte 6 set to 2 and byte 7 set to 3 give the FolderFlag 2 and KeyMode 3 cases; flipping the
  // low bit of byte 0 gives the bad-magic case; byte 6 set to 1 marks a folder archive.
  const auto folder_flag_2 = with("ff2.vanu", [](auto& b) { b[6] = 2; });
  const auto key_mode_3 = with("km3.vanu", [](auto& b) { b[7] = 3; });
  const auto bad_magic = with("magic.vanu", [](auto& b) { b[0] ^= 1; });
  const auto folder_archive = with("folder.vanu", [](auto& b) { b[6] = 1; });
  // A 0-byte file gets the same refusal as a bad magic.
  test::WriteBytes(dir_ / "empty.vanu", {});
  struct Case {
    const char* what;
    std::u16string input;
    std::vector<int> ticks;
    std::initializer_list<int> answers;
    Texts expected;
  };
  const Case cases[] = {
      {"No Make Directory, No", test::U16(file_vanu.string()), {IDC_NO_MAKE_DIRECTORY}, {IDNO},
       {"If you don't make directory, you may overwrite exist file.\nAre you OK?"}},
      {"empty box", u"", {}, {}, {"Input Filename."}},
      {"missing", test::U16((dir_ / "missing.vanu").string()), {}, {}, {"File not found."}},
      {"bad magic", bad_magic, {}, {}, {"This file is not VanuVanu File."}},
      {"0-byte file", test::U16((dir_ / "empty.vanu").string()), {}, {}, {"This file is not VanuVanu File."}},
      {"FolderFlag 2", folder_flag_2, {}, {}, {"The format is not support in this version."}},
      {"KeyMode 3", key_mode_3, {}, {}, {"This file is not VanuVanu File."}},
      {"selector 1: 7z on a file", test::U16(file_vanu.string()), {IDC_7Z}, {}, {"This file is not compress format."}},
      {"selector 5: Verify Only and 7z on a file", test::U16(file_vanu.string()), {IDC_VERIFY_ONLY, IDC_7Z}, {},
       {"This file is not compress format."}},
      {"selector 7: Verify Only and 7z on a folder", folder_archive, {IDC_VERIFY_ONLY, IDC_7Z}, {},
       {"You can't select 'Verify option' and '7z option' at same time."}},
  };
  // Clears the file dialogs recorded by the Encrypt above, so each case can check that none
  // opened.
  ui_.Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoxRecorder boxes;
    boxes.backend().Script(c.answers);
    RunWindow([&](DialogDriver& d) {
      d.Type(IDC_INPUT, c.input);
      for (int id : c.ticks) d.Click(id);
      d.Click(IDC_DECRYPT);
    });
    EXPECT_EQ(boxes.texts(), c.expected);
    // Every refusal comes before any save dialog or folder browser.
    EXPECT_TRUE(ui_.FileDialogs().empty());
    ui_.Clear();
  }

  // A stop after the temporary archive was reserved (the password dialog
  // cancelled) removes the reservation.
  BoxRecorder boxes;
  // The folder browser is answered, then the password dialog is escaped.
  ui_.ScriptFolder(test::U16(dir_.path().string()));
  RunWindow(
      [&](DialogDriver& d) {
        d.Type(IDC_INPUT, folder_archive);
        d.Click(IDC_DECRYPT);
      },
      [&] { ui_.ScriptDialog(IDD_PASSWD, [](DialogDriver& d) { d.PressEscape(); }); });
  EXPECT_TRUE(boxes.texts().empty());
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

TEST_F(Program, WrongPasswordShows146AloneAndLeavesOutputsAsTheyWere) {
  // A small file and one of 5 MiB.
  for (const size_t size : {size_t{3000}, size_t{5u << 20}}) {
    SCOPED_TRACE(size);
    const fs::path plain = dir_ / "w.bin";
    test::WriteBytes(plain, test::RandomBytes(size, 6));
    const fs::path encrypted = dir_ / "w.bin.vanu";
    ASSERT_EQ(Encrypt(plain, encrypted), Texts{"Encryption Success!"});
    const fs::path fresh = dir_ / "fresh.bin";
    EXPECT_EQ(Decrypt(encrypted, fresh, {}, false, "wrong password"),
              Texts{"Incorrect Password or File is Corrupted."});
    // A wrong password creates no output file.
    EXPECT_FALSE(fs::exists(fresh));
    const auto existing = test::RandomBytes(77, 7);
    // An output file that existed before must keep its bytes.
    test::WriteBytes(fresh, existing);
    EXPECT_EQ(Decrypt(encrypted, fresh, {}, false, "wrong password"),
              Texts{"Incorrect Password or File is Corrupted."});
    EXPECT_EQ(test::ReadBytes(fresh), existing);
    fs::remove(fresh);
    // Only the plain and encrypted files remain in dir_.
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"w.bin", "w.bin.vanu"}));
  }
}

TEST_F(Program, CancelEndsALargeJobWith137AndAnIdleCancelIsForgotten) {
  const fs::path plain = dir_ / "large.bin";
  test::WriteBytes(plain, test::RandomBytes(64u << 20, 8));
  const fs::path encrypted = dir_ / "large.bin.vanu";
  const auto existing = test::RandomBytes(99, 9);
  // An existing output file of 99 bytes, which the cancelled job must leave as it was.
  test::WriteBytes(encrypted, existing);

  BoxRecorder boxes;
  ui_.ScriptFileDialog(test::U16(encrypted.string()));
  RunWindow([&](DialogDriver& d) {
    Prepare(d, plain, {});
    d.Click(IDC_ENCRYPT);
    // Cancel once the job has started (it clears the flag when it starts).
    while (g_job.busy && SendMessageW(g_job.progressMain, PBM_GETPOS, 0, 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d.Click(IDC_CANCEL_JOB);
  }, [&] { AnswerPassword(); });
  ExpectIdle();
  // One Cancel box, and the output file and dir_ stay as they were before the job.
  EXPECT_EQ(boxes.texts(), Texts{"Cancel"});
  EXPECT_EQ(test::ReadBytes(encrypted), existing);
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"large.bin", "large.bin.vanu"}));

  // Cancel while idle, then a job that runs to its end.
  fs::remove(encrypted);
  BoxRecorder later;
  ui_.ScriptFileDialog(test::U16(encrypted.string()));
  RunWindow(
      [&](DialogDriver& d) {
        // A cancel while no job runs is dropped, so the next job runs through to Encryption
        // Success!.
        d.Click(IDC_CANCEL_JOB);
        Prepare(d, plain, {});
        d.Click(IDC_ENCRYPT);
      },
      [&] { AnswerPassword(); });
  EXPECT_EQ(later.texts(), Texts{"Encryption Success!"});
}

TEST_F(Program, CardAndDualModesRoundTripFilesAndFoldersWithThePinAnswered) {
  // A token fixture with one token that holds a 1024-bit key and its certificate, imported under
  // id 01.
  test::SoftHsm hsm;
  hsm.AddToken("Card A");
  const test::TestKey key = hsm.MakeKey(1024, "Card User");
  hsm.Import("Card A", key, "01");
  auto upper = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  const std::string thumbprint = upper(test::Sha1Hex(key.cert));  // python hashlib
  // The first decrypt box names the certificate by its first two thumbprint bytes, written as hex
  // pairs separated by a space.
  const std::string message161 = "This file was encrypted by certificate whose sha1 value is " +
                                 thumbprint.substr(0, 2) + " " + thumbprint.substr(2, 2) + " ... ...";

  const fs::path folder = dir_ / "cards folder";
  fs::create_directories(folder);
  test::WriteBytes(folder / "inside.bin", test::RandomBytes(70000, 10));
  const fs::path file = dir_ / "card.bin";
  const auto data = test::RandomBytes(3u << 20, 11);
  test::WriteBytes(file, data);

  struct Case {
    const char* what;
    int mode;
    fs::path input;
  };
  // Both card modes, on a file and on a folder; Dual also asks for the password.
  for (const Case& c : {Case{"IC Card, file", IDC_MODE_CARD, file}, Case{"Dual, file", IDC_MODE_DUAL, file},
                        Case{"IC Card, folder", IDC_MODE_CARD, folder}, Case{"Dual, folder", IDC_MODE_DUAL, folder}}) {
    SCOPED_TRACE(c.what);
    const bool dual = c.mode == IDC_MODE_DUAL;
    const fs::path encrypted = dir_ / "card.vanu";
    {
      BoxRecorder boxes;
      ui_.ScriptFileDialog(test::U16(encrypted.string()));
      RunWindow(
          [&](DialogDriver& d) {
            Prepare(d, c.input, {c.mode, IDC_VERIFY});
            d.Click(IDC_ENCRYPT);
          },
          [&] {
            if (dual) AnswerPassword();
          });
      ExpectIdle();
      const Texts texts = boxes.texts();
      ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);  // the certificate summary, then the result
      EXPECT_NE(texts[0].find(thumbprint.substr(0, 2)), std::string::npos) << texts[0];
      EXPECT_EQ(texts[1], "Encryption Success!");
    }
    const auto header = test::ReadBytes(encrypted);
    // The header's key mode records the mode chosen.
    EXPECT_EQ(KeyModeOf(header.data()), dual ? kKeyModeDual : kKeyModeCard);

    const fs::path out = dir_ / "out";
    // Clears out from the previous case; a folder destination is created before the folder browser
    // is answered with it.
    fs::remove_all(out);
    const bool is_folder = fs::is_directory(c.input);
    if (is_folder) fs::create_directories(out);
    BoxRecorder boxes;
    if (is_folder) {
      ui_.ScriptFolder(test::U16(out.string()));
    } else {
      ui_.ScriptFileDialog(test::U16(out.string()));
    }
    RunWindow(
        [&](DialogDriver& d) {
          Prepare(d, encrypted, {});
          d.Click(IDC_DECRYPT);
        },
        [&] {
          // The PIN dialog is answered first, and in Dual mode the password dialog follows.
          ui_.ScriptDialog(IDD_CARD_PIN, [](DialogDriver& d) {
            d.Type(IDC_PIN, test::U16(test::kPin));
            d.PressEnter();
          });
          if (dual) AnswerPassword(IDD_PASSWD);
        });
    ExpectIdle();
    const Texts texts = boxes.texts();
    // At least the certificate message and the result; other boxes may come between them.
    ASSERT_GE(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_EQ(texts.front(), message161);
    EXPECT_EQ(texts.back(), "Decryption Success!");
    if (is_folder) {
      // The folder comes back under a folder named after card.vanu.
      EXPECT_TRUE(SameTree(folder, out / "card" / "cards folder"));
    } else {
      EXPECT_EQ(test::ReadBytes(out), data);
    }
    fs::remove(encrypted);
  }
  // Only the token fixture's own folder is left in the temporary folder.
  EXPECT_EQ(Listing(temp_.path()), std::vector<std::string>{hsm.dir().filename().string()});
}

}  // namespace
}  // namespace vanu
