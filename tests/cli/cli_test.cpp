// vanuvanu as real processes: every command in every key mode on files and
// folders (exit code, bytes, what is left on disk), the refusals and their
// exit codes, Ctrl-C during a large job, interactive sessions in tmux, and
// round trips with the window's own code path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/passwd.h"
#include "app/settings.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/resource.h"
#include "support/scratch_config.h"
#include "support/test_support.h"
#ifdef VANU_CLI_CARDS
#include "card/card_fixture.h"
#endif

namespace vanu {
namespace {

namespace fs = std::filesystem;
using test::ScratchConfig;
using test::ScratchDir;
using test::ShellQuote;

// Written to password.secret in SetUp, so every run can read it on descriptor 3.
constexpr char kPassword[] = "correct horse";
// VANU_CLI is the path of the vanuvanu binary, given at build time.
constexpr char kVanu[] = VANU_CLI;

// code stays -1 only if the command never reports a status.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "diff -r" exits with 0 only when both trees hold the same names and contents; its output is
// discarded.
bool SameTree(const fs::path& a, const fs::path& b) {
  return test::RunCommand("diff -r " + ShellQuote(a.string()) + " " + ShellQuote(b.string()) + " >/dev/null") == 0;
}

// Not recursive; sorted so the listing can be compared with fixed vectors whatever order the
// directory returns.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Nested folders, a 3 MiB file, a short text file and an empty file, so a folder round trip covers
// depth, size and zero-length files.
void MakeTree(const fs::path& root) {
  fs::create_directories(root / "sub" / "deeper");
  test::WriteBytes(root / "a.bin", test::RandomBytes(300000, 1));
  test::WriteBytes(root / "sub" / "b.txt", {'h', 'e', 'l', 'l', 'o'});
  test::WriteBytes(root / "sub" / "deeper" / "c.bin", test::RandomBytes(3 << 20, 2));
  test::WriteBytes(root / "empty", {});
}

class Cli : public testing::Test {
 protected:
  // work_ is the current directory of each run, so relative names in the arguments resolve inside
  // it.
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    Secret("password", kPassword);
  }

  // Writes a secret file that a run can open on a descriptor.
  fs::path Secret(const std::string& name, const std::string& value) {
    // The value is followed by a newline, so the program reads it as one line.
    const fs::path p = dir_.path() / (name + ".secret");
    std::ofstream(p) << value << "\n";
    return p;
  }

  // Runs vanuvanu with `args` (shell words) and no terminal: English
  // messages, TMPDIR of its own, descriptors 3 and 4 opened on the password
  // and PIN files.
  Result Vanu(const std::string& args, const std::string& password_file = "password",
              const std::string& pin_file = "pin") {
    // The files for stdout and stderr are rewritten on each run, so Result holds only this run's
    // output.
    Result r;
    const fs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    const fs::path pw = dir_.path() / (password_file + ".secret");
    const fs::path pin = dir_.path() / (pin_file + ".secret");
    // stdin comes from /dev/null, so the program never has a terminal.
    std::string redirects = " </dev/null >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
    // Descriptors are opened only for secret files that exist; passing a name with no file, such
    // as "none", leaves descriptor 3 closed, and descriptor 4 exists only after a test writes
    // pin.secret.
    if (fs::exists(pw)) redirects += " 3<" + ShellQuote(pw.string());
    if (fs::exists(pin)) redirects += " 4<" + ShellQuote(pin.string());
    // TMPDIR points into temp_, so after a run the tests can prove no temporary file was left
    // behind.
    r.code = test::RunCommand("cd " + ShellQuote(work_.string()) + " && LC_ALL=C.UTF-8 LANG=C.UTF-8 TMPDIR=" +
                              ShellQuote(temp_.path().string()) + " " + ShellQuote(kVanu) + " " + args + redirects);
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }

  // Seeded random bytes, so the same name, size and seed give the same file.
  fs::path Make(const std::string& name, size_t size, unsigned seed = 7) {
    const fs::path p = work_ / name;
    test::WriteBytes(p, test::RandomBytes(size, seed));
    return p;
  }

  ScratchConfig config_;
  ScratchDir dir_;
  ScratchDir temp_;
  fs::path work_;
};

std::string Q(const fs::path& p) { return ShellQuote(p.string()); }

// ------------------------------------------------------------ round trips

struct Mode {
  // Appended after "--verify --aes-plus" in the encrypt command; empty for password mode.
  const char* name;
  const char* encryptFlags;
  // Matched against the "key: " line of info, e.g. "key: card".
  const char* key;  // as info prints it
};

class CliModes : public Cli {
 protected:
  // Encrypt, info, verify and decrypt of a file and of a folder in `mode`.
  void RoundTrips(const Mode& mode, const std::string& secrets) {
    // Each mode is checked on a single file and on a folder tree.
    for (const bool folder : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (folder ? " folder" : " file"));
      const std::string name = std::string(mode.name) + (folder ? "_tree" : "_file.bin");
      const fs::path input = work_ / name;
      if (folder) {
        MakeTree(input);
      } else {
        // A 5 MiB file.
        Make(name, 5 << 20);
      }
      // `secrets` starts with a space and names the descriptors to read, e.g. " --password-fd 3".
      Result r = Vanu(std::string("encrypt --verify --aes-plus ") + mode.encryptFlags + secrets + " " + name);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("Encryption Success!"), std::string::npos) << r.err;
      const fs::path vanu = work_ / (name + ".vanu");
      ASSERT_TRUE(fs::exists(vanu));

      // info is run with no secret, so everything it prints must come from the file without a key.
      r = Vanu("info " + Q(vanu));
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(std::string("contents: ") + (folder ? "folder" : "file")), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::string("key: ") + mode.key), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("aes-plus: yes"), std::string::npos) << r.out;

      // verify must leave work_ exactly as it was, with no output of its own.
      const auto before = Listing(work_);
      r = Vanu("verify -q" + secrets + " " + Q(vanu));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err.find("Verify Success!"), std::string::npos) << "-q prints only failures: " << r.err;
      EXPECT_EQ(Listing(work_), before);

      // Outside work_, so restored files never change work_'s listing.
      const fs::path restored = dir_.path() / ("restored_" + name);
      fs::create_directories(restored);
      if (folder) {
        r = Vanu("decrypt -d " + Q(restored) + secrets + " " + Q(vanu));
        ASSERT_EQ(r.code, 0) << r.err;
        // Into a folder named after the .vanu file, the packed folder's
        // own name kept inside it.
        EXPECT_TRUE(SameTree(input, restored / name / name));
      } else {
        r = Vanu("decrypt -o " + Q(restored / "out.bin") + secrets + " " + Q(vanu));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(test::ReadBytes(restored / "out.bin"), test::ReadBytes(input));
      }
      EXPECT_NE(r.err.find("Decryption Success!"), std::string::npos) << r.err;
      // Checked after each mode and kind, so a leftover is tied to the run that made it.
      EXPECT_TRUE(Listing(temp_.path()).empty()) << "temporary files left behind";
    }
  }
};

TEST_F(CliModes, PasswordFilesAndFolders) {
  // Password mode needs no extra encrypt flag and is printed by info as "password".
  RoundTrips({"password", "", "password"}, " --password-fd 3");
}

#ifdef VANU_CLI_CARDS
TEST_F(CliModes, CardAndDualFilesAndFolders) {
  // A SoftHSM token named "cli" with a 2048-bit key imported under id "01"; pin.secret is written
  // so that Vanu opens descriptor 4.
  test::SoftHsm hsm;
  hsm.AddToken("cli");
  const test::TestKey key = hsm.MakeKey(2048, "cli");
  hsm.Import("cli", key, "01");
  Secret("pin", test::kPin);
  RoundTrips({"card", "--card", "card"}, " --pin-fd 4");
  // Dual mode takes both the password on descriptor 3 and the PIN on descriptor 4.
  RoundTrips({"dual", "--dual", "dual"}, " --password-fd 3 --pin-fd 4");
}
#endif

// The default names: input + ".vanu", and back without it.
TEST_F(Cli, DefaultOutputNamesAndAPasswordThroughAPipe) {
  const fs::path input = Make("plain.txt", 1000);
  const auto original = test::ReadBytes(input);
  // The password is piped on descriptor 0; this bypasses Vanu, so neither the locale nor TMPDIR is
  // set here, and stderr is discarded.
  ASSERT_EQ(test::RunCommand("cd " + Q(work_) + " && printf '%s\\n' " + ShellQuote(kPassword) + " | " +
                             ShellQuote(kVanu) + " encrypt --password-fd 0 plain.txt 2>/dev/null"),
            0);
  ASSERT_TRUE(fs::exists(work_ / "plain.txt.vanu"));
  // Removing the input lets decrypt write plain.txt under its default name without running into an
  // existing output, which is refused without --force.
  fs::remove(input);
  ASSERT_EQ(test::RunCommand("cd " + Q(work_) + " && printf '%s\\n' " + ShellQuote(kPassword) + " | " +
                             ShellQuote(kVanu) + " decrypt --password-fd 0 plain.txt.vanu 2>/dev/null"),
            0);
  EXPECT_EQ(test::ReadBytes(input), original);
}

// The decrypt options on a folder: the archive itself with --7z, the
// question of --no-make-dir, and -o (a file name) refused for a folder.
TEST_F(Cli, FolderArchiveOptions) {
  MakeTree(work_ / "tree");
  // --no-dir packs the folder without its own name, which the in-place unpack below depends on.
  ASSERT_EQ(Vanu("encrypt --no-dir --password-fd 3 tree").code, 0);
  fs::remove_all(work_ / "tree");

  // -o without an extension gets ".7z" added; "7zr t" then checks that the archive is intact.
  Result r = Vanu("decrypt --7z -o tree_archive --password-fd 3 tree.vanu");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(work_ / "tree_archive.7z")) << "the default extension is added";
  EXPECT_EQ(test::RunCommand("7zr t " + Q(work_ / "tree_archive.7z") + " >/dev/null"), 0);

  // Exit code 2 is the code the usage errors below also end with; the message points to -d DIR.
  r = Vanu("decrypt -o somewhere --password-fd 3 tree.vanu");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("-d DIR"), std::string::npos) << r.err;

  const fs::path into = dir_.path() / "into";
  fs::create_directories(into);
  // Without a terminal the --no-make-dir question is answered n, so the run ends with 1 and `into`
  // stays empty.
  r = Vanu("decrypt --no-make-dir -d " + Q(into) + " --password-fd 3 tree.vanu");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Are you OK? [y/N] n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(into));
  r = Vanu("decrypt --no-make-dir --yes -d " + Q(into) + " --password-fd 3 tree.vanu");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(into / "sub" / "deeper" / "c.bin")) << "packed without its name, unpacked in place";
  // tree was removed after encryption, so the .vanu and the archive are all that may remain.
  EXPECT_EQ(Listing(work_), (std::vector<std::string>{"tree.vanu", "tree_archive.7z"}));
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

// ------------------------------------------------------------ refusals

TEST_F(Cli, FailuresEndWithTheirExitCodesAndLeaveFilesAlone) {
  const fs::path input = Make("data.bin", 3 << 20);
  ASSERT_EQ(Vanu("encrypt --password-fd 3 data.bin").code, 0);
  const fs::path vanu = work_ / "data.bin.vanu";
  // 8192 random bytes with a seed of its own, a file that is not a VanuVanu file.
  Make("garbage.vanu", 8192, 9);
  // A password file for the cases that expect a wrong password.
  Secret("wrong", "not the password");
  const auto vanu_bytes = test::ReadBytes(vanu);

  const struct {
    std::string args;
    std::string password;
    int code;
    std::string says;
  } cases[] = {
      // an existing output without a terminal or --force
      {"encrypt --password-fd 3 data.bin", "password", 1, "already exists"},
      {"decrypt --password-fd 3 data.bin.vanu", "password", 1, "already exists"},
      {"decrypt --password-fd 3 -o data.bin.vanu data.bin.vanu", "password", 1, "already exists"},
      {"decrypt --password-fd 3 -o out.bin data.bin.vanu", "wrong", 3, "Incorrect Password or File is Corrupted."},
      {"verify --password-fd 3 data.bin.vanu", "wrong", 3, "Incorrect Password or File is Corrupted."},
      {"decrypt --password-fd 3 -o out.bin garbage.vanu", "password", 4, "This file is not VanuVanu File."},
      {"verify --password-fd 3 garbage.vanu", "password", 4, "This file is not VanuVanu File."},
      {"info garbage.vanu", "password", 4, "This file is not VanuVanu File."},
      {"decrypt --password-fd 3 -o out.bin missing.vanu", "password", 1, "File not found."},
      {"encrypt --password-fd 3 missing.bin", "password", 1, "File not found."},
      // no password on a descriptor and no terminal
      {"decrypt -o out.bin data.bin.vanu", "none", 1, "a password is needed"},
      // question 162 answered No without a terminal; nothing written
      {"encrypt --compress -o out.bin --password-fd 3 data.bin", "password", 1, "Ignore Compress Option? [y/N] n"},
      {"decrypt --7z -o out.bin --password-fd 3 data.bin.vanu", "password", 1, "This file is not compress format."},
      {"encrypt", "password", 2, "no input named"},
      {"encrypt --password secret data.bin", "password", 2, "unknown option"},
  };
  // Beyond its code and message, every case must leave no out.bin, the .vanu bytes unchanged,
  // work_ holding only its three files, and temp_ empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Vanu(c.args, c.password);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "out.bin"));
    EXPECT_EQ(test::ReadBytes(vanu), vanu_bytes);
    EXPECT_EQ(Listing(work_), (std::vector<std::string>{"data.bin", "data.bin.vanu", "garbage.vanu"}));
    EXPECT_TRUE(Listing(temp_.path()).empty());
  }

  // --force replaces, --yes answers the question.
  Result r = Vanu("encrypt --force --password-fd 3 data.bin");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(test::ReadBytes(vanu), vanu_bytes);
  // --yes answers the compress question, so the run succeeds and writes again.vanu.
  r = Vanu("encrypt --compress --yes -o again.vanu --password-fd 3 data.bin");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "again.vanu"));
}

// Ctrl-C during a 1 GiB encryption: exit 130, the existing output untouched,
// no staged output or temporary file left.
TEST_F(Cli, InterruptDuringALargeEncryption) {
  const fs::path input = work_ / "big.bin";
  // 1 GiB of random input, so the job is still running when the signal arrives.
  ASSERT_EQ(test::RunCommand("head -c 1073741824 /dev/urandom > " + Q(input)), 0);
  const fs::path output = work_ / "big.bin.vanu";
  // An existing output with known bytes; with --force set, it must still be intact after the
  // interrupted run.
  test::WriteBytes(output, {'o', 'l', 'd'});
  const fs::path pw = dir_.path() / "password.secret";
  // The command runs in a child of its own so this process can signal it and collect its status
  // with waitpid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both the shell and env exec, so the child pid becomes vanuvanu itself; the SIGINT below and
    // the /proc reads then reach the program directly, not a shell around it.
    const std::string cmd = "cd " + Q(work_) + " && exec env LC_ALL=C TMPDIR=" + Q(temp_.path()) + " " +
                            ShellQuote(kVanu) + " encrypt --force --verify --password-fd 3 big.bin 3<" + Q(pw) +
                            " </dev/null 2>" + Q(dir_.path() / "stderr");
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the job has read 64 MiB of the input (its output has no name
  // until it succeeds, so the folder shows nothing).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // rchar in /proc/<pid>/io counts the bytes the process has read; 0 is returned while the file
  // cannot be read.
  auto bytes_read = [child] {
    std::ifstream io("/proc/" + std::to_string(child) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return 0LL;
  };
  // Polls every 2 ms until 64 MiB are read or 60 seconds pass; the signal is sent either way.
  while (bytes_read() < (64LL << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The program must exit by itself with 130, not be killed by the signal, so it has to catch
  // SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << ReadText(dir_.path() / "stderr");
  EXPECT_NE(ReadText(dir_.path() / "stderr").find("Cancel"), std::string::npos);
  EXPECT_EQ(test::ReadBytes(output), (std::vector<unsigned char>{'o', 'l', 'd'}));
  // Only the input and the old output remain, so no staged output was left in work_.
  EXPECT_EQ(Listing(work_), (std::vector<std::string>{"big.bin", "big.bin.vanu"}));
  EXPECT_TRUE(Listing(temp_.path()).empty());
}

// ------------------------------------------------------------ the terminal

// A session in tmux: what a person at a terminal sees and types.
class Tmux {
 public:
  // A server of its own (its socket in `dir`), started from this process's
  // environment.
  Tmux(const fs::path& dir, const std::string& command) {
    // The static counter gives every session in this process its own socket, exit-code file and
    // log.
    static int sessions = 0;
    const std::string n = std::to_string(++sessions);
    tmux_ = "tmux -S " + Q(dir / ("tmux" + n + ".sock")) + " ";
    code_file_ = dir / ("tmux_exit" + n);
    log_ = dir / ("tmux_log" + n);
    // The exit status goes to code_file_, then the shell sleeps so the pane stays open for
    // Screen() after the command ends; the destructor kills the server.
    const std::string script = command + "; echo $? > " + Q(code_file_) + "; sleep 600";
    // Detached, 150 columns by 30 rows.
    EXPECT_EQ(test::RunCommand(tmux_ + "new-session -d -x 150 -y 30 -s cli " + ShellQuote(script)), 0);
    // pipe-pane appends all raw output of the pane to log_, including carriage returns and text
    // later overwritten, which capture-pane no longer shows.
    test::RunCommand(tmux_ + "pipe-pane -t cli " + ShellQuote("cat >> " + Q(log_)));
  }
  ~Tmux() { test::RunCommand(tmux_ + "kill-server 2>/dev/null"); }

  std::string Screen() {
    std::string out;
    // Prints the visible contents of the pane.
    test::RunCommand(tmux_ + "capture-pane -p -t cli", &out);
    return out;
  }
  // Waits until `text` is on the screen `times` times.
  bool WaitFor(const std::string& text, int times = 1, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string screen = Screen();
      int found = 0;
      // Each search resumes one character past the last match, so overlapping occurrences count
      // too.
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++found;
      if (found >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Type(const std::string& keys) {
    // -l sends the text literally; Enter is sent afterwards as a key name.
    test::RunCommand(tmux_ + "send-keys -t cli -l " + ShellQuote(keys));
    test::RunCommand(tmux_ + "send-keys -t cli Enter");
  }
  int ExitCode(int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The file must also be non-empty, because the shell creates it before echo writes the code;
    // on timeout the result is -1.
    while (!fs::exists(code_file_) || fs::file_size(code_file_) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::stoi(ReadText(code_file_));
  }
  std::string Log() { return ReadText(log_); }

 private:
  std::string tmux_;
  fs::path code_file_;
  fs::path log_;
};

std::string InWork(const fs::path& work, const std::string& args) {
  // No redirects and no TMPDIR: stdin is the tmux terminal, so the program prompts.
  return "cd " + Q(work) + " && LC_ALL=C.UTF-8 " + ShellQuote(kVanu) + " " + args;
}

TEST_F(Cli, TerminalHiddenPasswordWithRetypeAndAQuestion) {
  Make("secret.bin", 4096);
  Tmux session(dir_.path(), InWork(work_, "encrypt --compress secret.bin"));
  ASSERT_TRUE(session.WaitFor("Password:")) << session.Screen();
  session.Type("typed pw");
  ASSERT_TRUE(session.WaitFor("Retype password:")) << session.Screen();
  session.Type("other pw");  // does not match: message 164, asked again
  ASSERT_TRUE(session.WaitFor("Password Unmatch!")) << session.Screen();
  // The match is case-sensitive, so "Retype password:" does not count toward "Password:"; the
  // first prompt is still on the screen, hence two.
  ASSERT_TRUE(session.WaitFor("Password:", 2)) << session.Screen();
  session.Type("typed pw");
  ASSERT_TRUE(session.WaitFor("Retype password:", 2)) << session.Screen();
  session.Type("typed pw");
  ASSERT_TRUE(session.WaitFor("Ignore Compress Option? [y/N]")) << session.Screen();
  session.Type("y");
  EXPECT_EQ(session.ExitCode(), 0) << session.Screen();
  EXPECT_NE(session.Screen().find("Encryption Success!"), std::string::npos);
  // The log holds everything written to the pane, so the absence of the typed text shows it was
  // never echoed.
  EXPECT_EQ(session.Log().find("typed pw"), std::string::npos) << "the password was echoed";

  Secret("typed", "typed pw");
  // Verifying with the typed password shows that the password entered at the terminal was the one
  // used.
  EXPECT_EQ(Vanu("verify --password-fd 3 secret.bin.vanu", "typed").code, 0);

  // An existing output is asked about on a terminal; No keeps it.
  Tmux again(dir_.path(), InWork(work_, "decrypt secret.bin.vanu"));
  // The decrypt's default output, secret.bin, is the input made above, so the program asks about
  // replacing it.
  ASSERT_TRUE(again.WaitFor("secret.bin already exists. Replace it? [y/N]")) << again.Screen();
  again.Type("n");
  EXPECT_EQ(again.ExitCode(), 1) << again.Screen();
}

TEST_F(Cli, TerminalProgressLineRewritesItself) {
  // 1 GiB, so the job runs long enough for several progress updates.
  ASSERT_EQ(test::RunCommand("head -c 1073741824 /dev/urandom > " + Q(work_ / "big.bin")), 0);
  Tmux session(dir_.path(), InWork(work_, "encrypt --verify --password-fd 3 big.bin 3<" +
                                              Q(dir_.path() / "password.secret")));
  EXPECT_EQ(session.ExitCode(300), 0) << session.Screen();
  const std::string log = session.Log();
  // Several updates of one line: carriage returns, each followed by the
  // phase and a percentage, and the line erased before the result.
  size_t updates = 0;
  // Counts the redraws of the encrypt phase in the raw log.
  for (size_t at = log.find("\rencrypt"); at != std::string::npos; at = log.find("\rencrypt", at + 1)) ++updates;
  EXPECT_GE(updates, 2u) << log;
  EXPECT_NE(log.find("\rverify"), std::string::npos) << log;
  EXPECT_NE(log.find("MB/s"), std::string::npos);
  const std::string screen = session.Screen();
  // The final screen must not show the progress line, only the result.
  EXPECT_EQ(screen.find("MB/s"), std::string::npos) << "the progress line is cleared: " << screen;
  EXPECT_NE(screen.find("Encryption Success!"), std::string::npos) << screen;
}

// ------------------------------------------------------------ the window

// Files written by the command decrypt through the window, and the other way.
class CliAndWindow : public Cli {
 protected:
  // Cli::SetUp runs first so work_ and the password file exist; the headless backend replaces the
  // current one, which is kept so TearDown can restore it, and RD_CreateDefaults must return 1.
  void SetUp() override {
    Cli::SetUp();
    test::EnsureJobResources();
    RegisterStringTable(MessageTable());
    previous_ = &GetUiBackend();
    SetUiBackend(&ui_);
    SetUILanguageOverride(LANG_ENGLISH_US);
    ASSERT_EQ(RD_CreateDefaults(), 1);
  }
  // Restores the backend saved in SetUp and clears the override.
  void TearDown() override {
    SetUiBackend(previous_);
    SetUILanguageOverride(0);
  }

  // Scripts the main window: it types the input path, then registers the password dialog's script
  // before the click that opens that dialog, waits for the job, and closes the window with IDOK;
  // DoModal returns once the script has closed the window.
  void RunWindow(const fs::path& input, int button, UINT password_dialog) {
    ui_.ScriptDialog(IDD_VANUVANU_DIALOG, [&](DialogDriver& d) {
      d.Type(IDC_INPUT, test::U16(input.string()));
      ui_.ScriptDialog(password_dialog, [password_dialog](DialogDriver& p) {
        p.Type(IDC_PASSWORD, test::U16(kPassword));
        // IDD_PASSWD2 has a second field for the retyped password; IDD_PASSWD has only the first.
        if (password_dialog == IDD_PASSWD2) p.Type(IDC_RETYPE, test::U16(kPassword));
        p.PressEnter();
      });
      d.Click(button);
      while (g_job.busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      WaitForLastJob();
      d.Click(IDOK);
    });
    CVanuVanuDlg window;
    window.DoModal();
  }

  HeadlessUi ui_;
  UiBackend* previous_ = nullptr;
};

TEST_F(CliAndWindow, RoundTripsBothWays) {
  const fs::path a = Make("a.bin", 3 << 20, 11);
  ASSERT_EQ(Vanu("encrypt --password-fd 3 a.bin").code, 0);
  {
    // Records the texts of message boxes shown in this scope; exactly one success box is expected.
    test::BoxRecorder boxes;
    // The path the scripted file dialog returns as the output file.
    ui_.ScriptFileDialog(test::U16((work_ / "a.window").string()));
    RunWindow(work_ / "a.bin.vanu", IDC_DECRYPT, IDD_PASSWD);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Decryption Success!"}));
  }
  EXPECT_EQ(test::ReadBytes(work_ / "a.window"), test::ReadBytes(a));

  const fs::path b = Make("b.bin", 100000, 12);
  {
    test::BoxRecorder boxes;
    ui_.ScriptFileDialog(test::U16((work_ / "b.vanu").string()));
    RunWindow(b, IDC_ENCRYPT, IDD_PASSWD2);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Encryption Success!"}));
  }
  // A file written by the window must decrypt through the command with the same password.
  const Result r = Vanu("decrypt --password-fd 3 -o b.cli b.vanu");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::ReadBytes(work_ / "b.cli"), test::ReadBytes(b));
}

}  // namespace
}  // namespace vanu
