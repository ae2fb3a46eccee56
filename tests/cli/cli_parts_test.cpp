// The parts of vanuvanu that need no program: the arguments, the exit code
// chosen from the messages shown, the message box's answers, lines read from
// a descriptor, and the progress line's text.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/messages.h"
#include "cli/boxes.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "platform/ui/resource.h"
#include "platform/ui/terminal.h"

namespace vanu::cli {
namespace {

// Takes the vector by value so the tests can pass brace lists of words directly.
std::string Parse(std::vector<std::string> args, Options* o) { return ParseArguments(args, o); }

TEST(CliArguments, AcceptedCommandLines) {
  Options o;
  // Value options are given both as a separate word ("--password-fd 3") and with "="
  // ("--pin-fd=4"); an empty returned string means the command line was accepted.
  ASSERT_EQ(Parse({"encrypt", "--dual", "--verify", "--aes-plus", "--compress", "--no-dir", "--work-dir", "-o",
                   "out.vanu", "--password-fd", "3", "--pin-fd=4", "-q", "dir"},
                  &o),
            "");
  EXPECT_EQ(o.command, Command::kEncrypt);
  EXPECT_EQ(o.keyMode, KeyMode::kDual);
  EXPECT_TRUE(o.verify && o.aesPlus && o.compress && o.noDir && o.workDirectory && o.quiet);
  EXPECT_EQ(o.output.value_or(""), "out.vanu");
  EXPECT_EQ(o.passwordFd, 3);
  EXPECT_EQ(o.pinFd, 4);
  EXPECT_EQ(o.input, "dir");

  // The same Options object is parsed again; only the fields this command line sets are checked.
  ASSERT_EQ(Parse({"decrypt", "-d", "/tmp", "--7z", "--no-make-dir", "--yes", "--force", "--", "-odd.vanu"}, &o), "");
  EXPECT_EQ(o.command, Command::kDecrypt);
  EXPECT_EQ(o.directory.value_or(""), "/tmp");
  EXPECT_TRUE(o.sevenZip && o.noMakeDir && o.yes && o.force);
  EXPECT_EQ(o.input, "-odd.vanu");  // after "--" a name may start with '-'

  // "--help" is accepted with no command, and "--version" after one.
  ASSERT_EQ(Parse({"--help"}, &o), "");
  EXPECT_TRUE(o.help);
  ASSERT_EQ(Parse({"info", "--version"}, &o), "");
  EXPECT_TRUE(o.version);
}

// Each refused command line must produce an error containing its cause; the full text is printed
// on failure to show what was said instead.
TEST(CliArguments, UsageErrorsNameTheirCause) {
  const struct {
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {{}, "no command"},
      {{"shred", "x"}, "unknown command"},
      {{"encrypt"}, "no input"},
      {{"encrypt", "a", "b"}, "more than one input"},
      {{"encrypt", "--7z", "a"}, "does not go with"},
      {{"verify", "-o", "x", "a.vanu"}, "does not go with"},
      {{"info", "--card", "a.vanu"}, "does not go with"},
      {{"encrypt", "--card", "--dual", "a"}, "exclude each other"},
      {{"decrypt", "-o", "x", "-d", "y", "a.vanu"}, "exclude each other"},
      {{"encrypt", "--password-fd", "x", "a"}, "not a file descriptor"},
      {{"encrypt", "--password-fd=-1", "a"}, "not a file descriptor"},
      {{"encrypt", "a", "-o"}, "needs a value"},
      {{"encrypt", "--verify=1", "a"}, "takes no value"},
      {{"encrypt", "--password", "secret", "a"}, "unknown option"},
  };
  // A fresh Options for each case, so no case depends on an earlier parse.
  for (const auto& c : cases) {
    Options o;
    const std::string error = Parse(c.args, &o);
    EXPECT_NE(error.find(c.cause), std::string::npos) << testing::PrintToString(c.args) << ": " << error;
  }
}

// ExitCodeFor works from the set of message ids shown plus whether a signal arrived. The cases fix
// these rules: an empty set with no signal is a failure, the id paired with kExitCancelled wins
// over the wrong-key id, a signal with nothing shown is a cancel, and an id mapped to success
// still gives success after a signal.
TEST(CliExitCodes, ChosenFromTheMessagesShown) {
  const struct {
    std::set<unsigned> shown;
    bool signalled;
    int code;
  } cases[] = {
      {{134}, false, kExitSuccess},      {{145}, false, kExitSuccess},     {{175, 147}, false, kExitSuccess},
      {{}, false, kExitFailure},         {{132}, false, kExitFailure},     {{170}, false, kExitFailure},
      {{146}, false, kExitWrongKey},     {{149}, false, kExitNotVanuVanu}, {{150}, false, kExitNotVanuVanu},
      {{136}, false, kExitVerifyFailed}, {{137}, false, kExitCancelled},   {{137, 146}, false, kExitCancelled},
      {{}, true, kExitCancelled},        {{145}, true, kExitSuccess},  // the job was done before the signal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCodeFor(c.shown, c.signalled), c.code) << testing::PrintToString(c.shown) << " " << c.signalled;
  }
}

TEST(CliMessageBoxes, RecordsMessagesAndAnswersQuestionsByPolicy) {
  // The string table and English override make LoadMessage return the English texts of ids 162 and
  // 146, used as the two requests.
  win::RegisterStringTable(MessageTable());
  win::SetUILanguageOverride(win::LANG_ENGLISH_US);
  auto text = [](unsigned id) {
    win::WCHAR buffer[256];
    LoadMessage(id, buffer, 256);
    return std::u16string(buffer);
  };
  const win::MessageBoxRequest question{nullptr, text(162), u"vanuvanu", win::MB_YESNO | win::MB_ICONQUESTION};
  const win::MessageBoxRequest wrong{nullptr, text(146), u"vanuvanu", win::MB_OK | win::MB_ICONEXCLAMATION};

  // With every policy field false, the yes/no question is answered IDNO and the OK box IDOK; only
  // the OK box's id, 146, ends up in Shown(), not the question's.
  CliMessageBoxes no_terminal(BoxPolicy{false, false, false});
  EXPECT_EQ(no_terminal.Show(question), win::IDNO);
  EXPECT_EQ(no_terminal.Show(wrong), win::IDOK);
  EXPECT_EQ(no_terminal.Shown(), (std::set<unsigned>{146}));

  // With the first two policy fields true, the same question is answered IDYES.
  CliMessageBoxes yes(BoxPolicy{true, true, false});
  EXPECT_EQ(yes.Show(question), win::IDYES);
  // Clears the override, since this plain TEST has no TearDown to do it.
  win::SetUILanguageOverride(0);
}

// Lines from a pipe: one at a time, nothing past the line consumed.
TEST(CliReadLine, ReadsOneLineAtATimeFromADescriptor) {
  // The reads cover "\r\n" being stripped, a line of kCapacity + 1 characters refused with kEnd
  // and an empty result, the next line still read after it (so the long line is consumed through
  // its newline), a last line with no newline, and the end of input.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = "first line\r\nsecond\n" + std::string(win::SecretLine::kCapacity + 1, 'x') + "\nlast";
  // All the data is written before any read, and the write end is closed so ReadLine sees end of
  // input after "last".
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  win::SecretLine line;
  EXPECT_EQ(win::ReadLine(fds[0], "", false, &line), win::ReadResult::kLine);
  EXPECT_EQ(line.view(), "first line");
  EXPECT_EQ(win::ReadLine(fds[0], "", false, &line), win::ReadResult::kLine);
  EXPECT_EQ(line.view(), "second");
  EXPECT_EQ(win::ReadLine(fds[0], "", false, &line), win::ReadResult::kEnd);  // too long: refused
  EXPECT_EQ(line.view(), "");
  EXPECT_EQ(win::ReadLine(fds[0], "", false, &line), win::ReadResult::kLine);  // no newline at the end
  EXPECT_EQ(line.view(), "last");
  EXPECT_EQ(win::ReadLine(fds[0], "", false, &line), win::ReadResult::kEnd);
  ::close(fds[0]);
}

// The rate is in bytes per second with MB as 10^6 bytes (512.3e6 gives "512.3 MB/s"); with a zero
// rate the rate and time left are dropped ("decrypt   3%"). A percentage of -1 shows the fifth
// value as a clock instead, m:ss below an hour ("1:12" for 72) and h:mm:ss from an hour ("1:02:05"
// for 3725).
TEST(CliProgress, LineText) {
  EXPECT_EQ(FormatProgress("encrypt", 42, 512.3e6, 7.4, 3), "encrypt  42%  512.3 MB/s  0:07 left");
  EXPECT_EQ(FormatProgress("verify", 100, 1e9, 0, 1), "verify  100%  1000.0 MB/s  0:00 left");
  EXPECT_EQ(FormatProgress("decrypt", 3, 0, 0, 0.1), "decrypt   3%");
  EXPECT_EQ(FormatProgress("pack", -1, 0, 0, 72), "pack    1:12");
  EXPECT_EQ(FormatProgress("unpack", -1, 0, 0, 3725), "unpack  1:02:05");
}

}  // namespace
}  // namespace vanu::cli
