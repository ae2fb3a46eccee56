// Inputs that another program changes while a job reads them, and outputs
// that are not plain files: through the engines' entry points, for files the
// single-pass engines take and for files the pipeline takes. A job either
// produces the file it was asked for or fails with a report and leaves the
// output as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"
#include "platform/base/error.h"
#include "platform/base/testhooks.h"

namespace vanu::test {
namespace {

using win::testhooks::ArmAction;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kSmall = kMiB + 3;       // single pass both ways
constexpr size_t kLarge = 4 * kMiB + 17;  // two blocks and a tail
const std::vector<unsigned char> kExisting = {'k', 'e', 'e', 'p', '\n'};

enum class Engine { kEncrypt, kDecrypt, kVerify };

const char* Name(Engine e) { return e == Engine::kEncrypt ? "encrypt" : e == Engine::kDecrypt ? "decrypt" : "verify"; }

class EngineFiles : public PipelineTest {
 protected:
  // "plain" holds `size` bytes and "cipher.vanu" its encryption, whose
  // header is in the job record; "decrypted" and "again.vanu" hold kExisting.
  void Prepare(size_t size) {
    plain_ = RandomBytes(size, static_cast<unsigned>(size));
    EncryptFile(plain_, false);
    LoadHeader(Path("cipher.vanu"));
    WriteBytes(Path("decrypted"), kExisting);
    WriteBytes(Path("again.vanu"), kExisting);
  }
  // Points the job at its files; the encryption writes "again.vanu".
  void Aim(Engine e, const fs::path& output) {
    SetPath(g_job.inputPath, e == Engine::kEncrypt ? Path("plain") : Path("cipher.vanu"));
    SetPath(g_job.outputPath, output);
    g_job.integrityOk = 1;
  }
  DWORD Run(Engine e) {
    switch (e) {
      case Engine::kEncrypt: return PipelineEncrypt();
      case Engine::kDecrypt: return PipelineDecrypt();
      case Engine::kVerify: return PipelineVerify(g_job.inputPath);
    }
    return 0;
  }
  fs::path DefaultOutput(Engine e) const { return Path(e == Engine::kEncrypt ? "again.vanu" : "decrypted"); }

  std::vector<unsigned char> plain_;
};

// What another program does to the job's input.
enum class Change { kCut, kGrow, kReplace, kRewrite };

const char* Name(Change c) {
  switch (c) {
    case Change::kCut: return "cut short";
    case Change::kGrow: return "grown";
    case Change::kReplace: return "replaced by a rename";
    case Change::kRewrite: return "rewritten in place";
  }
  return "";
}

void Apply(Change c, const fs::path& file) {
  switch (c) {
    case Change::kCut:
      // Into the second block of a large file; into the body of a small one.
      fs::resize_file(file, fs::file_size(file) > 3 * kMiB ? 3 * kMiB : fs::file_size(file) - 100);
      return;
    case Change::kGrow: {
      std::ofstream(file, std::ios::binary | std::ios::app) << "more";
      return;
    }
    case Change::kReplace: {
      const fs::path other = file.string() + ".new";
      WriteBytes(other, RandomBytes(fs::file_size(file), 5));
      fs::rename(other, file);
      return;
    }
    case Change::kRewrite: {
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(5000);
      f.put('!');
      return;
    }
  }
}

TEST_F(EngineFiles, AnInputChangedWhileItIsReadFailsTheJob) {
  struct Lines {
    int read;   // the single-pass read
    int async;  // the latch check after the wait for the cut block
    int tail;   // the tail read, where the input is checked
  };
  const Lines lines[] = {{194, 508, 574}, {651, 1042, 1104}, {1187, 1374, 1442}};
  for (const size_t size : {kSmall, kLarge}) {
    for (const Engine e : {Engine::kEncrypt, Engine::kDecrypt, Engine::kVerify}) {
      for (const Change c : {Change::kCut, Change::kGrow, Change::kReplace, Change::kRewrite}) {
        SCOPED_TRACE(std::string(Name(e)) + " of " + std::to_string(size) + " bytes, input " + Name(c));
        Prepare(size);
        Aim(e, DefaultOutput(e));
        const fs::path input = e == Engine::kEncrypt ? Path("plain") : Path("cipher.vanu");
        // Any later write changes the times, even within the clock's tick.
        fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(1));
        const std::vector<std::string> listing = Listing();
        boxes_.backend().Clear();
        // Large files change as the read of their second block starts,
        // small ones just before their one read.
        if (size == kLarge) {
          ArmAction("ReadFileEx", 2, [&] { Apply(c, input); });
        } else {
          ArmAction("ReadFile", 1, [&] { Apply(c, input); });
        }
        EXPECT_EQ(Run(e), 0u);
        const Lines& ln = lines[static_cast<int>(e)];
        std::string expected;
        if (c == Change::kCut) {
          expected = size == kLarge ? ErrorText(u"Async Error\n", win::ERROR_HANDLE_EOF, ln.async)
                                    : ErrorText(u"ReadFile() FAIL", win::ERROR_HANDLE_EOF, ln.read);
        } else {
          expected = ErrorText(u"The input file changed while it was read.", win::ERROR_FILE_INVALID,
                               size == kLarge ? ln.tail : ln.read);
        }
        EXPECT_EQ(boxes_.texts(), std::vector<std::string>{expected});
        EXPECT_EQ(g_job.integrityOk, 1);
        EXPECT_TRUE(ReadBytes(DefaultOutput(e)) == kExisting);
        EXPECT_EQ(Listing(), listing);
        win::testhooks::DisarmAll();
      }
    }
  }
}

TEST_F(EngineFiles, AnOutputThatIsNotAPlainFileIsRefusedAndLeftAsItWas) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", Path("to-fifo"));
  fs::create_directory(Path("folder"));
  // The output lines of the single-pass and the pipelined engines.
  const int encrypt_lines[] = {225, 465};
  const int decrypt_lines[] = {689, 1005};
  for (const size_t size : {kSmall, kLarge}) {
    Prepare(size);
    for (const Engine e : {Engine::kEncrypt, Engine::kDecrypt}) {
      for (const fs::path& target : {Path("fifo"), Path("to-fifo"), Path("folder"), fs::path("/dev/null")}) {
        SCOPED_TRACE(std::string(Name(e)) + " of " + std::to_string(size) + " bytes into " + target.string());
        Aim(e, target);
        const std::vector<std::string> listing = Listing();
        boxes_.backend().Clear();
        EXPECT_EQ(Run(e), 0u);
        const int line = (e == Engine::kEncrypt ? encrypt_lines : decrypt_lines)[size == kLarge ? 1 : 0];
        EXPECT_EQ(boxes_.texts(),
                  std::vector<std::string>{ErrorText(u"CreateFile() FAIL", win::ERROR_ACCESS_DENIED, line)});
        EXPECT_EQ(Listing(), listing);
      }
    }
  }
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  EXPECT_TRUE(fs::is_empty(Path("folder")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(EngineFiles, AnOutputLinkStaysAndTheFileItNamesGetsTheResult) {
  for (const size_t size : {kSmall, kLarge}) {
    SCOPED_TRACE(size);
    Prepare(size);
    const std::vector<unsigned char> encrypted = ReadBytes(Path("cipher.vanu"));
    fs::create_directory(Path("elsewhere"));
    WriteBytes(Path("elsewhere/plain.out"), kExisting);
    fs::create_symlink("elsewhere/plain.out", Path("plain-link"));
    fs::create_symlink("elsewhere/new.vanu", Path("vanu-link"));  // names a file still to be made
    Aim(Engine::kDecrypt, Path("plain-link"));
    EXPECT_EQ(PipelineDecrypt(), 1u);
    Aim(Engine::kEncrypt, Path("vanu-link"));
    EXPECT_EQ(PipelineEncrypt(), 1u);
    EXPECT_TRUE(fs::is_symlink(Path("plain-link")));
    EXPECT_TRUE(fs::is_symlink(Path("vanu-link")));
    EXPECT_TRUE(ReadBytes(Path("elsewhere/plain.out")) == plain_);
    // The same body: the key and the plaintext are the same.
    const std::vector<unsigned char> again = ReadBytes(Path("elsewhere/new.vanu"));
    EXPECT_TRUE(std::equal(again.begin() + kHeaderSize, again.end(), encrypted.begin() + kHeaderSize,
                           encrypted.end()));
    EXPECT_TRUE(boxes_.texts().empty());
    fs::remove_all(Path("elsewhere"));
    fs::remove(Path("plain-link"));
    fs::remove(Path("vanu-link"));
  }
}

// A job never writes into the file it reads: the pipeline keeps its input
// open while it creates the output, and the output's creation is refused as
// a sharing violation. A single-pass job has read and closed its input by
// then, and replaces it with a complete, checked result.
TEST_F(EngineFiles, AnOutputThatIsTheInputItself) {
  for (const size_t size : {kSmall, kLarge}) {
    for (const Engine e : {Engine::kEncrypt, Engine::kDecrypt}) {
      SCOPED_TRACE(std::string(Name(e)) + " of " + std::to_string(size) + " bytes onto its input");
      Prepare(size);
      const fs::path input = e == Engine::kEncrypt ? Path("plain") : Path("cipher.vanu");
      const std::vector<unsigned char> before = ReadBytes(input);
      Aim(e, input);
      boxes_.backend().Clear();
      if (size == kLarge) {
        EXPECT_EQ(Run(e), 0u);
        EXPECT_EQ(boxes_.texts(), std::vector<std::string>{ErrorText(u"CreateFile() FAIL",
                                                                     win::ERROR_SHARING_VIOLATION,
                                                                     e == Engine::kEncrypt ? 465 : 1005)});
        EXPECT_TRUE(ReadBytes(input) == before);
      } else {
        EXPECT_EQ(Run(e), 1u);
        if (e == Engine::kDecrypt) {
          EXPECT_TRUE(ReadBytes(input) == plain_);
        } else {
          EXPECT_EQ(fs::file_size(input), kHeaderSize + (size / 16 + 1) * 16);
        }
      }
    }
  }
}

TEST_F(EngineFiles, WhenOnlyTheFinalRenameFailsTheReportNamesIt) {
  // The lines of the last write, where the finished file is given its name.
  struct Case {
    Engine engine;
    size_t size;
    int line;
  } cases[] = {{Engine::kEncrypt, kSmall, 229},
               {Engine::kEncrypt, kLarge, 609},
               {Engine::kDecrypt, kSmall, 693},
               {Engine::kDecrypt, kLarge, 1137}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.engine)) + " of " + std::to_string(c.size) + " bytes");
    Prepare(c.size);
    fs::create_directory(Path("out"));
    Aim(c.engine, Path("out") / "result");
    boxes_.backend().Clear();
    // The folder goes while the job writes its last piece.
    const unsigned last_write = c.size == kSmall ? 1 : c.engine == Engine::kEncrypt ? 4 : 3;
    ArmAction("WriteFile", last_write, [&] { fs::remove(Path("out")); });
    EXPECT_EQ(Run(c.engine), 0u);
    EXPECT_EQ(boxes_.texts(),
              std::vector<std::string>{ErrorText(u"MoveFileEx() FAIL", win::ERROR_PATH_NOT_FOUND, c.line)});
    EXPECT_FALSE(fs::exists(Path("out")));
    win::testhooks::DisarmAll();
  }
  // Names the system cannot take fail where the output is created: an empty
  // one, and one of 270 bytes (90 characters of three bytes each).
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += "\u3042";
  struct Bad {
    fs::path name;
    size_t size;
    DWORD code;
    int line;
  } bad[] = {{fs::path(), kSmall, win::ERROR_PATH_NOT_FOUND, 225},
             {Path(long_name), kSmall, win::ERROR_FILENAME_EXCED_RANGE, 225},
             {Path(long_name), kLarge, win::ERROR_FILENAME_EXCED_RANGE, 465}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    Prepare(b.size);
    Aim(Engine::kEncrypt, b.name);
    boxes_.backend().Clear();
    EXPECT_EQ(PipelineEncrypt(), 0u);
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{ErrorText(u"CreateFile() FAIL", b.code, b.line)});
  }
}

// Someone who may write to the output's folder swaps the job's temporary
// file (a named one, where the file system has no unnamed files) for a link
// to a file of their choosing: the job goes on writing its own file, refuses
// to give the link the output's name, and the chosen file keeps its content
// and mode.
TEST_F(EngineFiles, ASwappedTemporaryFileNeverLeadsTheJobElsewhere) {
  for (const size_t size : {kSmall, kLarge}) {
    SCOPED_TRACE(size);
    Prepare(size);
    WriteBytes(Path("victim"), kExisting);
    fs::permissions(Path("victim"), fs::perms(0600));
    win::testhooks::ForceValue("NoUnnamedFiles", 1);
    Aim(Engine::kEncrypt, Path("again.vanu"));
    boxes_.backend().Clear();
    std::string swapped;
    ArmAction("WriteFile", 1, [&] {
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".vn", 0) == 0) {
          swapped = name;
          fs::remove(entry.path());
          fs::create_symlink("victim", entry.path());
        }
      }
    });
    EXPECT_EQ(PipelineEncrypt(), 0u);
    ASSERT_FALSE(swapped.empty());
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{ErrorText(u"MoveFileEx() FAIL", win::ERROR_ACCESS_DENIED,
                                                                 size == kLarge ? 609 : 229)});
    EXPECT_TRUE(ReadBytes(Path("victim")) == kExisting);
    EXPECT_EQ(fs::status(Path("victim")).permissions(), fs::perms(0600));
    EXPECT_TRUE(ReadBytes(Path("again.vanu")) == kExisting);
    EXPECT_TRUE(fs::is_symlink(Path(swapped)));
    fs::remove(Path(swapped));
    win::testhooks::DisarmAll();
  }
}

// The child half of the test below: runs in a process of its own as an
// unprivileged user, with the paths in the environment.
TEST_F(EngineFiles, DISABLED_ChildWritesIntoAFolderItCannotWriteTo) {
  const char* input = std::getenv("VANU_CHILD_INPUT");
  const char* output = std::getenv("VANU_CHILD_OUTPUT");
  ASSERT_TRUE(input != nullptr && output != nullptr);
  LoadHeader(input);
  SetPath(g_job.inputPath, input);
  SetPath(g_job.outputPath, output);
  EXPECT_EQ(PipelineDecrypt(), 1u);
  EXPECT_TRUE(boxes_.texts().empty());
}

// A writable file in a folder the user may not write to cannot be replaced
// by a new file: it is written directly instead, as the system would.
TEST_F(EngineFiles, AWritableFileInAFolderThatTakesNoNewFileIsWrittenDirectly) {
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const size_t size : {kSmall, kLarge}) {
    SCOPED_TRACE(size);
    Prepare(size);
    fs::permissions(Path("cipher.vanu"), fs::perms(0644));
    fs::create_directory(Path("locked"));
    WriteBytes(Path("locked/out"), kExisting);
    GiveToUnprivileged(Path("locked/out"));
    fs::permissions(Path("locked"), fs::perms(0555));
    const int status = RunTestUnprivileged("EngineFiles.DISABLED_ChildWritesIntoAFolderItCannotWriteTo",
                                           {{"VANU_CHILD_INPUT", Path("cipher.vanu").string()},
                                            {"VANU_CHILD_OUTPUT", Path("locked/out").string()}});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadBytes(Path("locked/out")) == plain_);
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("locked")), fs::directory_iterator()), 1);
    fs::permissions(Path("locked"), fs::perms(0755));
    fs::remove_all(Path("locked"));
  }
}

TEST_F(EngineFiles, NoPlaintextStaysInTheBuffersAfterAJob) {
  for (const size_t size : {kSmall, kLarge}) {
    Prepare(size);
    for (const Engine e : {Engine::kDecrypt, Engine::kVerify}) {
      SCOPED_TRACE(std::string(Name(e)) + " of " + std::to_string(size) + " bytes");
      Aim(e, DefaultOutput(e));
      EXPECT_EQ(Run(e), 1u);
      for (const BYTE* buffer : g_job.ioBuffers) {
        EXPECT_EQ(std::count(buffer, buffer + kIoBufferSize, 0), static_cast<long>(kIoBufferSize));
      }
    }
  }
}

}  // namespace
}  // namespace vanu::test
