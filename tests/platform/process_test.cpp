// Starting programs: the parameter text split as the Windows command line,
// start failures with their shell codes, waits and exit codes, and the
// child's consoles (kept output without input, a pseudo-terminal that takes
// typed answers).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"
#include "platform/system/process.h"
#include "platform/system/sync.h"
#include "platform/ui/console.h"
#include "support/test_support.h"

using namespace win;
using vanu::test::ScratchDir;
using vanu::test::U16;
using vanu::test::U8;
using vanu::test::WriteBytes;
namespace fs = std::filesystem;

namespace {

TEST(CommandLine, SplitsAsWindowsDoes) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"a  -mx=9 \"/tmp/vnu1A.7z\" \"/home/u/My Photos\"", {u"a", u"-mx=9", u"/tmp/vnu1A.7z", u"/home/u/My Photos"}},
      {u"a -xr@\"/d/x y/_VanuVanu.txt\" -mx=1 -w\"/w\" \"/t.7z\" ./*",
       {u"a", u"-xr@/d/x y/_VanuVanu.txt", u"-mx=1", u"-w/w", u"/t.7z", u"./*"}},
      {u"x -o\"/out dir\" \"/a.7z\"", {u"x", u"-o/out dir", u"/a.7z"}},
      {u"\"\" b", {u"", u"b"}},
      {u"\ta\tb ", {u"a", u"b"}},
      {u"a\\\\b c\\d", {u"a\\\\b", u"c\\d"}},       // backslashes without a quote are literal
      {u"\"a\\\\\" b", {u"a\\", u"b"}},             // 2n backslashes + quote: n, and the quote closes
      {u"a\\\"b", {u"a\"b"}},                       // 2n+1: n and a literal quote
      {u"\"a\\\\\\\"b\"", {u"a\\\"b"}},
      {u"\"a \"\"b\"\" c\"", {u"a \"b\" c"}},       // two quotes inside a quoted part
      {u"\"/x/dir\\\" \"/y\"", {u"/x/dir\" /y"}},   // a final backslash swallows the closing quote
      {u"\"open", {u"open"}},
  };
  // Each case compares the whole argument vector; empty or blank text yields none, while a quoted
  // empty string yields one empty argument.
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << U8(c.text);
}

// Runs `file` with `params` through ShellExecuteExW, waits and returns the
// exit code; the kept console output goes to `output`.
struct ChildRun {
  // ShellExecuteExW's own result.
  BOOL started;
  int code;  // hInstApp
  // Stays 0 when the start fails.
  DWORD exitCode = 0;
  // Filled only for a shown run on the default headless backend.
  std::string output;
};

ChildRun Execute(const std::u16string& file, const std::u16string& params, const std::u16string& directory = u"",
            int show = SW_SHOWNORMAL, bool headless = true) {
  // Clearing the default backend's record first means the sessions read afterwards belong to this
  // child alone.
  DefaultHeadlessConsoles().Clear();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = show;
  ChildRun r;
  r.started = ShellExecuteExW(&info);
  // hInstApp carries the shell code: above 32 on success, otherwise an SE_ERR value.
  r.code = static_cast<int>(reinterpret_cast<std::intptr_t>(info.hInstApp));
  // A failed start returns no process handle, so there is nothing to wait for.
  if (!r.started) {
    EXPECT_EQ(info.hProcess, nullptr);
    return r;
  }
  EXPECT_GT(r.code, 32);
  EXPECT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &r.exitCode));
  CloseHandle(info.hProcess);
  // A shown headless run must record exactly one ended session with the child's exit code; a
  // hidden run records none, and with headless false the test's own backend is in use, so the
  // default one records nothing.
  const auto sessions = DefaultHeadlessConsoles().Sessions();
  if (!headless) {
    EXPECT_TRUE(sessions.empty());
  } else if (show != SW_HIDE) {
    EXPECT_EQ(sessions.size(), 1u);
    if (!sessions.empty()) {
      EXPECT_TRUE(sessions[0].ended);
      EXPECT_EQ(sessions[0].exitCode, r.exitCode);
      r.output = sessions[0].output;
    }
  } else {
    EXPECT_TRUE(sessions.empty());
  }
  return r;
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pass-through is turned off so the child's console output is kept by the default backend
    // instead of going to the terminal.
    DefaultHeadlessConsoles().SetPassThrough(false);
    DefaultHeadlessConsoles().SetQuiet(true);
  }
  void TearDown() override { testhooks::DisarmAll(); }
};

TEST_F(Processes, ArgumentsReachTheChildExactly) {
  // Names a shell would expand or split, a quote, a backslash, UTF-8 and a
  // byte that is not UTF-8 (a lone surrogate on our side).
  const std::u16string params =
      u"-c \"import sys; sys.stdout.buffer.write(b'|'.join(a.encode('utf-8','surrogateescape') for a in "
      u"sys.argv[1:]))\" \"a b\" $HOME * ; 'q' x\\\"y \"日本 語\" \"\xDCFF\"";
  // Python encodes each argument back with surrogateescape and joins them with '|', so the output
  // shows every argument byte for byte.
  ChildRun r = Execute(U16(VANU_PYTHON), params);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u);
  // No expansion happened: $HOME, *, ; and 'q' arrive literally, x\"y becomes x"y, and the lone
  // surrogate arrives as the byte \xFF.
  EXPECT_EQ(r.output, "a b|$HOME|*|;|'q'|x\"y|日本 語|\xFF");
}

TEST_F(Processes, ExitCodesWorkingDirectoryAndNoInput) {
  ScratchDir dir;
  ChildRun r = Execute(u"/bin/sh", u"-c \"exit 3\"");
  EXPECT_EQ(r.exitCode, 3u);
  r = Execute(u"/bin/sh", u"-c \"kill -TERM $$\"");
  // A child killed by SIGTERM is reported as 128 + 15.
  EXPECT_EQ(r.exitCode, 128u + 15u);
  // lpDirectory becomes the child's working folder, which pwd prints followed by a newline.
  r = Execute(u"/bin/sh", u"-c pwd", U16(dir.path().string()));
  EXPECT_EQ(r.output, dir.path().string() + "\n");
  // No input and no terminal: a question fails at once instead of waiting.
  r = Execute(u"/bin/sh", u"-c \"read answer; echo read=$?; test -t 0 || echo no-terminal; (: </dev/tty) 2>/dev/null || echo no-tty\"");
  EXPECT_NE(r.output.find("read=1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no-terminal"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no-tty"), std::string::npos) << r.output;
  // Hidden: no console at all.
  r = Execute(u"/bin/sh", u"-c \"echo hidden\"", u"", SW_HIDE);
  EXPECT_EQ(r.exitCode, 0u);
}

TEST_F(Processes, StartFailuresGiveTheShellCodes) {
  ScratchDir dir;
  // The ELF magic bytes followed by a truncated header, marked executable, must be refused as a
  // bad format.
  WriteBytes(dir / "garbage", {0x7F, 'E', 'L', 'F', 1, 2, 3});
  ::chmod((dir / "garbage").c_str(), 0755);
  WriteBytes(dir / "locked", {'#', '!'});
  ::chmod((dir / "locked").c_str(), 0644);
  struct Case {
    std::string file;
    std::string directory;
    int code;
    DWORD error;
  } cases[] = {
      {(dir / "missing").string(), "", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {(dir / "nodir" / "7zr").string(), "", SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
      {"no-such-program-anywhere", "", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {(dir / "garbage").string(), "", SE_ERR_BAD_FORMAT, ERROR_BAD_FORMAT},
      {"/bin/sh", (dir / "nodir").string(), SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Each start must fail before any process runs, so the parameters do not matter.
    ChildRun r = Execute(U16(c.file), u"-c true", U16(c.directory));
    EXPECT_FALSE(r.started) << c.file;
    EXPECT_EQ(r.code, c.code) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
  }
  // None of the failed starts opened a console session.
  EXPECT_TRUE(DefaultHeadlessConsoles().Sessions().empty());
  // The same codes from ShellExecuteW.
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(
                ShellExecuteW(nullptr, u"open", U16((dir / "missing").string()).c_str(), nullptr, nullptr, SW_SHOWNORMAL)),
            SE_ERR_FNF);
}

TEST_F(Processes, StillActiveUntilTheChildEnds) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"/bin/sh";
  info.lpParameters = u"-c \"sleep 0.3; exit 7\"";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info));
  DWORD code = 0;
  // The child is still sleeping its 0.3 seconds, so the code is STILL_ACTIVE and a wait of 0 times
  // out.
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hProcess);
  // Without SEE_MASK_NOCLOSEPROCESS no handle comes back.
  info.fMask = 0;
  info.lpParameters = u"-c true";
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST_F(Processes, DocumentsOpenWithTheDesktopsViewer) {
  ScratchDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  // The fake viewer writes its first argument to xdg-open.log beside itself, and PATH is cut down
  // to its folder so no other viewer is found.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.log\"\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  WriteBytes(dir.path() / "guide 日本.html", {'<'});
  const char* saved = std::getenv("PATH");
  const std::string path = saved != nullptr ? saved : "";
  ::setenv("PATH", bin.c_str(), 1);
  const std::u16string doc = U16((dir.path() / "guide 日本.html").string());
  const auto code = reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, u"open", doc.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  EXPECT_GT(code, 32);
  // The viewer is not waited for, so the log is polled up to 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !fs::exists(bin / "xdg-open.log"); ++i) ::usleep(10000);
  std::ifstream log(bin / "xdg-open.log");
  std::string opened((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The document's path arrives byte for byte, with its space and non-ASCII name.
  EXPECT_EQ(opened, U8(doc));
  // No viewer at all: no association.
  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
  // The "empty" folder is never created, so no viewer is found and, with a null verb, the call
  // returns SE_ERR_NOASSOC.
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, nullptr, doc.c_str(), nullptr, nullptr, SW_SHOWNORMAL)),
            SE_ERR_NOASSOC);
  ::setenv("PATH", path.c_str(), 1);
}

// A console backend with a terminal: answers a question the child asks,
// or hangs up, as a user at a console window would.
class AnsweringConsoles final : public ConsoleBackend {
 public:
  // An empty answer makes the session hang up instead of typing.
  explicit AnsweringConsoles(std::string answer) : answer_(std::move(answer)) {}
  // Reporting kWindow is what gives the child a terminal, as the test below checks with test -t.
  ConsoleKind Kind() override { return ConsoleKind::kWindow; }
  // Each Open makes a new Session tied to this backend and to the child's input; the request
  // itself is not used.
  std::shared_ptr<ConsoleSession> Open(const ConsoleRequest&, std::shared_ptr<ConsoleInput> input) override {
    auto s = std::make_shared<Session>(this, std::move(input));
    return s;
  }
  // Returns a copy taken under the same mutex that Session::Output appends under.
  std::string output() {
    std::lock_guard lock(mutex_);
    return screen_bytes_;
  }

 private:
  class Session final : public ConsoleSession {
   public:
    Session(AnsweringConsoles* owner, std::shared_ptr<ConsoleInput> input) : owner_(owner), input_(std::move(input)) {}
    // All output seen so far is searched for '?', and answered_ makes the session answer or hang
    // up at most once.
    void Output(std::string_view bytes) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->screen_bytes_.append(bytes);
      if (!answered_ && owner_->screen_bytes_.find('?') != std::string::npos) {
        answered_ = true;
        if (owner_->answer_.empty()) {
          input_->HangUp();
        } else {
          input_->Type(owner_->answer_);
        }
      }
    }
    void Ended(DWORD) override {}
    bool WaitHere(DWORD, const std::function<bool()>&) override { return false; }

   private:
    AnsweringConsoles* owner_;
    std::shared_ptr<ConsoleInput> input_;
    bool answered_ = false;
  };
  // Guards screen_bytes_, which sessions append to and output() reads.
  std::mutex mutex_;
  std::string answer_;
  std::string screen_bytes_;
};

TEST_F(Processes, ConsoleWindowsGiveATerminalThatTakesAnswers) {
  const std::u16string question =
      u"-c \"test -t 0 && test -t 1 && echo terminal; printf 'Replace? '; read a; echo got:$a; exit 5\"";
  {
    AnsweringConsoles consoles("yes\n");
    // The backend is set only for this run and reset afterwards; headless false makes Execute
    // expect no sessions on the default backend.
    SetConsoleBackend(&consoles);
    ChildRun r = Execute(u"/bin/sh", question, u"", SW_SHOWNORMAL, false);
    SetConsoleBackend(nullptr);
    EXPECT_EQ(r.exitCode, 5u);
    const std::string out = consoles.output();
    EXPECT_NE(out.find("terminal\r\n"), std::string::npos) << out;  // the terminal turns \n into \r\n
    EXPECT_NE(out.find("got:yes"), std::string::npos) << out;
  }
  {
    // Closing the console hangs the terminal up; the child ends by SIGHUP.
    AnsweringConsoles consoles("");
    SetConsoleBackend(&consoles);
    ChildRun r = Execute(u"/bin/sh", question, u"", SW_SHOWNORMAL, false);
    SetConsoleBackend(nullptr);
    // Hanging up ends the child by SIGHUP, reported as 128 + 1.
    EXPECT_EQ(r.exitCode, 128u + 1u);
  }
}

TEST(ConsoleScreen, RewritesLinesAsATerminalDoes) {
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"abc\rX", u"Xbc"},
      {"  5%\b\b\b\b 50%\b\b\b\b100%", u"100%"},
      {"line\r\nnext\n", u"line\nnext\n"},
      {"ab\b\b\bc", u"cb"},
      {"\x1b[2K\x1b[1;31mred\x1b[0m\x1b]0;title\x07!", u"red!"},
      {"a\tb", u"a       b"},
      {"x\ry\rzz", u"zz"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"日本"},
      {"bad\xFF!", u"bad\xDCFF!"},
  };
  // For "ab\b\b\bc" the cursor at column 2 backs up three times but stops at 0, so c overwrites a
  // and gives "cb"; a tab moves to column 8, hence a and seven spaces before b.
  for (const Case& c : cases) {
    ConsoleScreen screen;
    screen.Feed(c.bytes);
    EXPECT_EQ(screen.Text(), c.text) << c.bytes;
  }
  // UTF-8 split between writes, one byte at a time.
  ConsoleScreen screen;
  // Feeding one byte at a time splits every multi-byte character across calls; the carriage return
  // then overwrites the first six units with "進捗100%".
  for (char ch : std::string("進捗 99%\r進捗100%")) screen.Feed(std::string_view(&ch, 1));
  EXPECT_EQ(screen.Text(), u"進捗100%");
  // Old lines scroll away.
  ConsoleScreen small(3);
  // A screen of 3 lines keeps only the last three, so of the five lines only 3, 4 and 5 remain.
  small.Feed("1\n2\n3\n4\n5");
  EXPECT_EQ(small.Text(), u"3\n4\n5");
}

}  // namespace

namespace {

// Started from a terminal, the headless backend shares it with the child.
TEST(HeadlessConsoles, DISABLED_PassThroughOnATerminal) {
  // Pass-through is turned on and old sessions cleared; this test is run only by the next one,
  // under a pseudo-terminal.
  DefaultHeadlessConsoles().SetPassThrough(true);
  DefaultHeadlessConsoles().Clear();
  ASSERT_EQ(DefaultHeadlessConsoles().Kind(), ConsoleKind::kPassThrough);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"/bin/sh";
  info.lpParameters = u"-c \"test -t 0 && test -t 1 && test -t 2 && echo on-the-terminal\"";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  EXPECT_EQ(code, 0u);
  const auto sessions = DefaultHeadlessConsoles().Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].kind, ConsoleKind::kPassThrough);
  EXPECT_TRUE(sessions[0].output.empty());  // it went to the terminal, not to us
}

// The command reruns this test binary through /proc/<pid>/exe inside pty.spawn with only the
// disabled test selected, and the child's exit status becomes Python's.
TEST(HeadlessConsoles, PassThroughOnATerminal) {
  // This program again, on a pseudo-terminal of Python's making.
  const std::string command = std::string(VANU_PYTHON) +
                              " -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' "
                              "/proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=HeadlessConsoles.DISABLED_PassThroughOnATerminal";
  std::string output;
  // The outer command reads /dev/null, but the rerun binary sits on the pseudo-terminal, whose
  // output is captured here.
  EXPECT_EQ(vanu::test::RunCommand(command + " </dev/null", &output), 0) << output;
  EXPECT_NE(output.find("on-the-terminal"), std::string::npos) << output;
}

}  // namespace
