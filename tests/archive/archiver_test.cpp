// The archiver invocation against the real 7zr: round trips through pack
// and unpack in every parameter format, the exact parameter texts, the
// archiver's failures with their reports, refusals before the archiver
// starts, and nothing temporary left behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "archive/archiver.h"
#include "archive_fixture.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/system/module.h"

namespace vanu::test {
namespace {

using win::HeadlessConsoles;

// Copies the units up to the terminator.
std::u16string Str(const WCHAR* s) { return std::u16string(s); }

// "vnu", four upper-case hexadecimal digits, ".7z".
bool IsTempArchiveName(const std::string& name) {
  // The name must be ten characters, "vnu", four digits or upper-case A-F, then ".7z".
  // "vnu1A2B.7z" passes, while "vnu1a2b.7z" fails on the lower-case letters.
  if (name.size() != 10 || name.compare(0, 3, "vnu") != 0 || name.compare(7, 3, ".7z") != 0) return false;
  return std::all_of(name.begin() + 3, name.begin() + 7,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// What the encrypt operation does with a failed pack.
void CleanUp(WCHAR* archive) {
  // A first unit of zero means no archive name was assigned, so there is nothing to delete.
  if (archive[0] != 0) DeleteTempArchive(archive);
}

class Archiver : public ArchiveTest {
 protected:
  void SetInput(const fs::path& p) { SetPath(g_job.inputPath, p); }
};

TEST_F(Archiver, ParameterTextsForEveryFormat) {
  struct Row {
    std::function<int(WCHAR*)> format;
    std::u16string text;
  } rows[] = {
      {[](WCHAR* o) { return FormatPackParameters(o, u"", u'9', nullptr, u"/t/vnu1.7z", u"/d/My Folder"); },
       u"a  -mx=9 \"/t/vnu1.7z\" \"/d/My Folder\""},
      {[](WCHAR* o) {
         return FormatPackParameters(o, u"-xr@\"/d/F/_VanuVanu.txt\"", u'1', u"/w", u"/t/vnu1.7z", u"/d/F");
       },
       u"a -xr@\"/d/F/_VanuVanu.txt\" -mx=1 -w\"/w\" \"/t/vnu1.7z\" \"/d/F\""},
      {[](WCHAR* o) { return FormatPackParameters(o, u"", u'1', nullptr, u"/t/vnu1.7z", nullptr); },
       u"a  -mx=1 \"/t/vnu1.7z\" ./*"},
      {[](WCHAR* o) {
         return FormatPackParameters(o, u"-xr@\"/F/_VanuVanu.txt\"", u'9', u"/w w", u"/t/vnu1.7z", nullptr);
       },
       u"a -xr@\"/F/_VanuVanu.txt\" -mx=9 -w\"/w w\" \"/t/vnu1.7z\" ./*"},
      {[](WCHAR* o) { return FormatUnpackParameters(o, nullptr, u"/o/Photos", u"/t/vnu2.7z"); },
       u"x -o\"/o/Photos\" \"/t/vnu2.7z\""},
      {[](WCHAR* o) { return FormatUnpackParameters(o, u"/w", u"/o/Photos", u"/t/vnu2.7z"); },
       u"x -w\"/w\" -o\"/o/Photos\" \"/t/vnu2.7z\""},
      {[](WCHAR* o) { return FormatTestParameters(o, u"/t/vnu3.7z"); }, u"t \"/t/vnu3.7z\""},
  };
  for (const Row& row : rows) {
    WCHAR out[kParameterUnits];
    EXPECT_EQ(row.format(out), static_cast<int>(row.text.size())) << U8(row.text);
    EXPECT_EQ(Str(out), row.text);
  }
  // A text that does not fit into the buffer is refused, not cut.
  WCHAR out[kParameterUnits];
  const std::u16string huge(2100, u'x');
  // A 2100-unit name does not fit, so the function returns -1 and the output is left empty.
  EXPECT_EQ(FormatTestParameters(out, huge.c_str()), -1);
  EXPECT_EQ(out[0], 0);
}

TEST_F(Archiver, ExclusionSwitch) {
  const fs::path folder = scratch_ / "F";
  fs::create_directory(folder);
  WCHAR out[MAX_PATH];
  // Without _VanuVanu.txt in the folder, the call succeeds with an empty switch; once the list
  // file exists, the switch names it in quotes.
  EXPECT_EQ(BuildExclusionSwitch(U16(folder.string()).c_str(), out), 1);
  EXPECT_EQ(Str(out), u"");
  WriteBytes(folder / "_VanuVanu.txt", {'*'});
  EXPECT_EQ(BuildExclusionSwitch(U16(folder.string()).c_str(), out), 1);
  EXPECT_EQ(U8(out), "-xr@\"" + (folder / "_VanuVanu.txt").string() + "\"");
  // A folder whose list path would not fit the switch.
  const std::u16string deep = u"/" + std::u16string(240, u'd');
  EXPECT_EQ(BuildExclusionSwitch(deep.c_str(), out), 1);  // no such list: no switch
  EXPECT_TRUE(Boxes().empty());
}

// One round-trip format: maximum or fastest compression, pack from the folder's contents or with
// the folder, a work folder or none, an exclusion list or none.
struct Row {
  bool compress;
  bool noDir;
  bool work;
  bool exclusion;
};

class RoundTrip : public Archiver, public ::testing::WithParamInterface<Row> {};

TEST_P(RoundTrip, PackUnpackAndCompare) {
  const Row row = GetParam();
  const fs::path source = scratch_ / "Tree 木";
  MakeTree(source);
  // The list "*.log" must exclude both log files, the nested one as well, so both leave the
  // expected snapshot.
  if (row.exclusion) WriteBytes(source / "_VanuVanu.txt", {'*', '.', 'l', 'o', 'g', '\n'});
  auto expected = Snapshot(source);
  if (row.exclusion) {
    expected.erase("skip.log");
    expected.erase("sub dir/also.log");
  }
  const fs::path work = scratch_ / "work dir";
  fs::create_directory(work);
  const std::u16string work16 = U16(work.string());
  SetInput(source);

  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, row.work ? work16.c_str() : nullptr, row.compress, row.noDir), 1)
      << ::testing::PrintToString(Boxes());
  EXPECT_TRUE(Boxes().empty());
  const fs::path archive_path = U8(archive);
  // The archive is placed in the work folder when one is given, otherwise in TMPDIR.
  EXPECT_EQ(archive_path.parent_path(), row.work ? work : tmp_);
  EXPECT_TRUE(IsTempArchiveName(archive_path.filename().string())) << archive_path;
  // The reservation is an empty .tmp file of the same base name. It must remain until
  // DeleteTempArchive removes it with the archive.
  fs::path reservation = archive_path;
  reservation.replace_extension(".tmp");
  EXPECT_TRUE(fs::exists(reservation));
  EXPECT_EQ(fs::file_size(reservation), 0u);

  // The child got exactly the arguments of its format, in its folder.
  const auto consoles = Consoles();
  ASSERT_EQ(consoles.size(), 1u);
  std::vector<std::u16string> args{u"a"};
  if (row.exclusion) args.push_back(u"-xr@" + U16((source / "_VanuVanu.txt").string()));
  args.push_back(row.compress ? u"-mx=9" : u"-mx=1");
  if (row.work) args.push_back(u"-w" + work16);
  args.push_back(archive);
  args.push_back(row.noDir ? u"./*" : U16(source.string()));
  EXPECT_EQ(consoles[0].request.arguments, args);
  EXPECT_EQ(consoles[0].request.directory, row.noDir ? U16(source.string() + "/") : u"");
  EXPECT_EQ(fs::path(U8(consoles[0].request.program)).filename(), "7zr");

  // What the archive holds.
  const std::set<std::string> entries = ArchiveEntries(archive_path);
  std::set<std::string> wanted;
  // Packed from its contents, the entries are relative to the folder. Packed with the folder, each
  // entry is prefixed by the folder's name, and the folder itself is an entry.
  for (const auto& [path, kind] : expected) wanted.insert(row.noDir ? path : "Tree 木/" + path);
  if (!row.noDir) wanted.insert("Tree 木");
  EXPECT_EQ(entries, wanted);

  // Unpacked into a folder named after the encrypted file.
  SetPath(g_job.outputPath, archive_path);
  SetPath(g_job.inputPath, scratch_ / "Tree 木.vanu");
  SetPath(g_job.extractFolder, scratch_ / "out");
  g_job.noMakeDirectory = 0;
  ASSERT_EQ(UnpackArchive(row.work ? work16.c_str() : nullptr), 1) << ::testing::PrintToString(Boxes());
  // When the archive holds the folder itself, its name appears twice: once as the new folder and
  // once from inside the archive.
  const fs::path unpacked = row.noDir ? scratch_ / "out" / "Tree 木" : scratch_ / "out" / "Tree 木" / "Tree 木";
  EXPECT_EQ(Snapshot(unpacked), expected);

  // Tested, then deleted with its reservation.
  EXPECT_EQ(TestArchive(archive), 1);
  EXPECT_TRUE(Boxes().empty());
  DeleteTempArchive(archive);
  EXPECT_TRUE(Names(tmp_).empty());
  EXPECT_TRUE(Names(work).empty());
}

// The four rows cover each of the four switches both on and off.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(Row{true, false, false, true}, Row{false, true, true, false},
                                           Row{true, true, false, true}, Row{false, false, true, false}));

// The folder and file names hold bytes that are not valid UTF-8. They must survive pack and unpack
// byte for byte, into a folder named after "x.vanu".
TEST_F(Archiver, NamesThatAreNotUtf8RoundTrip) {
  const fs::path source = scratch_ / "dir \xFF\xC0 name";
  fs::create_directory(source);
  WriteBytes(source / "f\xE9.txt", {'1'});
  fs::create_directory(source / "sub\x80");
  SetInput(source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 1) << ::testing::PrintToString(Boxes());
  SetPath(g_job.outputPath, U8(archive));
  SetPath(g_job.inputPath, scratch_ / "x.vanu");
  SetPath(g_job.extractFolder, scratch_ / "out");
  ASSERT_EQ(UnpackArchive(nullptr), 1) << ::testing::PrintToString(Boxes());
  EXPECT_EQ(Snapshot(scratch_ / "out" / "x" / "dir \xFF\xC0 name"), Snapshot(source));
  DeleteTempArchive(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

// An existing folder of the target name is refused before any archiver runs, so no console is
// recorded.
TEST_F(Archiver, UnpackRefusesAnExistingFolder) {
  fs::create_directories(scratch_ / "out" / "Data");
  SetPath(g_job.outputPath, tmp_ / "vnuAAAA.7z");
  SetPath(g_job.inputPath, scratch_ / "Data.vanu");
  SetPath(g_job.extractFolder, scratch_ / "out");
  g_job.noMakeDirectory = 0;
  EXPECT_EQ(UnpackArchive(nullptr), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"The folder is already exist."});
  EXPECT_TRUE(Consoles().empty());
  // A file where a folder above it should be: the folder cannot be made.
  WriteBytes(scratch_ / "blocker", {1});
  // The path below a regular file cannot be created, which is reported as a failed folder
  // creation.
  SetPath(g_job.extractFolder, scratch_ / "blocker" / "below");
  EXPECT_EQ(UnpackArchive(nullptr), 0);
  EXPECT_EQ(Boxes().back(), "SHCreateDirectory() FAIL");
  SetPath(g_job.extractFolder, scratch_ / "out");
  // A file of that name is refused the same way.
  WriteBytes(scratch_ / "out" / "File", {1});
  SetPath(g_job.inputPath, scratch_ / "File.vanu");
  EXPECT_EQ(UnpackArchive(nullptr), 0);
  EXPECT_EQ(Boxes().back(), "The folder is already exist.");
  EXPECT_TRUE(Consoles().empty());
}

// With noMakeDirectory set, the files go straight into extractFolder. The existing a.txt makes 7zr
// ask about replacing it, the question reads no input and fails, and the exit code 000000FF is
// reported while the old contents stay.
TEST_F(Archiver, NoMakeDirectoryAnswersTheArchiversQuestionWithNo) {
  // Unpacking over existing files: the archiver asks, and with no input the
  // question fails instead of waiting.
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "a.txt", {'n', 'e', 'w'});
  SetPath(g_job.inputPath, source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, TRUE), 1);
  fs::create_directory(scratch_ / "into");
  WriteBytes(scratch_ / "into" / "a.txt", {'o', 'l', 'd'});
  SetPath(g_job.outputPath, U8(archive));
  SetPath(g_job.inputPath, scratch_ / "S.vanu");
  SetPath(g_job.extractFolder, scratch_ / "into");
  g_job.noMakeDirectory = 1;
  EXPECT_EQ(UnpackArchive(nullptr), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"7zr Exit Code 000000FF"});
  EXPECT_EQ(ReadBytes(scratch_ / "into" / "a.txt"), (std::vector<unsigned char>{'o', 'l', 'd'}));
  EXPECT_NE(Consoles().back().output.find("replace the existing file"), std::string::npos);
  DeleteTempArchive(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(Archiver, DamagedArchiveFailsItsTest) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  // Fastest compression of 200000 random bytes keeps the archive large, so offset 5000 lies inside
  // the packed data and the overwrite breaks its check.
  WriteBytes(source / "data.bin", RandomBytes(200000, 3));
  SetInput(source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, FALSE, FALSE), 1);
  EXPECT_EQ(TestArchive(archive), 1);
  // Flip bytes in the middle of the packed data.
  {
    std::fstream f(U8(archive), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    const std::string junk(64, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_EQ(TestArchive(archive), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"7zr Exit Code 00000002"});
  DeleteTempArchive(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(Archiver, DeleteTempArchiveTakesOnlyItsOwnNames) {
  struct Case {
    std::string archive;
    bool archiveGoes;
  } cases[] = {{"vnu1A2B.7z", true}, {"other.7z", false}, {"VNU1A2B.7z", false}, {"avnu1.7z", false}};
  for (const Case& c : cases) {
    const fs::path a = tmp_ / c.archive;
    fs::path t = a;
    t.replace_extension(".tmp");
    WriteBytes(a, {1});
    WriteBytes(t, {});
    WCHAR buffer[MAX_PATH];
    SetPath(buffer, a);
    DeleteTempArchive(buffer);
    EXPECT_EQ(fs::exists(a), !c.archiveGoes) << c.archive;
    EXPECT_FALSE(fs::exists(t)) << c.archive;  // the reservation goes in every case
    fs::remove(a);
  }
  // A buffer without a terminator in its 260 units is left alone.
  WriteBytes(tmp_ / "vnu0001.tmp", {});
  WCHAR unterminated[MAX_PATH];
  std::fill(unterminated, unterminated + MAX_PATH, u'x');
  // No terminator within MAX_PATH units, so nothing is deleted, and the .tmp file must remain.
  DeleteTempArchive(unterminated);
  EXPECT_TRUE(fs::exists(tmp_ / "vnu0001.tmp"));
}

// A quote, or a trailing backslash, in the folder or the work folder cannot be carried in the
// parameters. Such paths are refused before any reservation or child exists, which is why tmp_ and
// the consoles stay empty.
TEST_F(Archiver, PathsTheParametersCannotCarryAreRefusedFirst) {
  const fs::path quoted = scratch_ / "say \"cheese\"";
  fs::create_directory(quoted);
  WriteBytes(quoted / "a", {1});
  const fs::path backslash = scratch_ / "ends in\\";
  fs::create_directory(backslash);
  const fs::path good = scratch_ / "good";
  fs::create_directory(good);
  struct Case {
    fs::path folder;
    fs::path work;
  } cases[] = {{quoted, {}}, {backslash, {}}, {good, quoted}};
  for (const Case& c : cases) {
    SetInput(c.folder);
    WCHAR archive[MAX_PATH] = {};
    const std::u16string work = U16(c.work.string());
    EXPECT_EQ(PackFolder(nullptr, archive, c.work.empty() ? nullptr : work.c_str(), TRUE, FALSE), 0);
    EXPECT_EQ(archive[0], 0);
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes().back().rfind("7zr cannot be given this path", 0), 0u) << Boxes().back();
  }
  EXPECT_TRUE(Consoles().empty());
  EXPECT_TRUE(Names(tmp_).empty());

  // Unpacking into a folder whose name would carry a quote creates nothing.
  SetPath(g_job.outputPath, tmp_ / "vnu0002.7z");
  SetPath(g_job.inputPath, scratch_ / "a\"b.vanu");
  SetPath(g_job.extractFolder, scratch_ / "out");
  g_job.noMakeDirectory = 0;
  // The quote in the folder's name is refused before the output folder is created, and a quoted
  // archive path fails its test without starting 7zr.
  EXPECT_EQ(UnpackArchive(nullptr), 0);
  EXPECT_FALSE(fs::exists(scratch_ / "out"));
  EXPECT_EQ(TestArchive(U16((tmp_ / "x\"y.7z").string()).c_str()), 0);
  EXPECT_TRUE(Consoles().empty());
}

TEST_F(Archiver, ArchiverFailuresAreReportedAndLeaveNothing) {
  // An unreadable file inside the tree: the archiver warns (exit code 1),
  // which fails the pack.
  const fs::path source = scratch_ / "S";
  MakeTree(source);
  WriteBytes(source / "secret", {1});
  ::chmod((source / "secret").c_str(), 0);
  ::chmod(scratch_.path().c_str(), 0755);
  ::chmod(tmp_.c_str(), 0777);
  const std::string in = source.string();
  const int child = RunUnprivileged([&] {
    DefaultHeadlessConsoles().SetPassThrough(false);
    DefaultHeadlessConsoles().SetQuiet(true);
    SetPath(g_job.inputPath, in);
    WCHAR archive[MAX_PATH] = {};
    const int r = PackFolder(nullptr, archive, nullptr, TRUE, FALSE);
    CleanUp(archive);
    const auto boxes = boxes_.texts();
    // The child succeeds only if the pack failed with exactly the warning exit code 1 as its
    // single box.
    return r == 0 && boxes == std::vector<std::string>{"7zr Exit Code 00000001"} ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  EXPECT_TRUE(Names(tmp_).empty());

  // The folder is gone by the time the archiver starts.
  ::chmod((source / "secret").c_str(), 0600);
  SetInput(source);
  // The action runs at the first ShellExecuteEx call, so the source disappears just before 7zr
  // starts. The prefix "0000000" accepts any single-digit exit code.
  win::testhooks::ArmAction("ShellExecuteEx", 1, [&] { fs::remove_all(source); });
  WCHAR archive[MAX_PATH] = {};
  EXPECT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].rfind("7zr Exit Code 0000000", 0), 0u) << Boxes()[0];
  CleanUp(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(Archiver, FifosAndSocketsPackWithoutHanging) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "a", {'a'});
  ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (source / "sock").string();
  // sun_path needs room for the terminator, which the zeroed addr supplies after the copy.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SetInput(source);
  WCHAR archive[MAX_PATH] = {};
  // Packing with a FIFO in the tree must return instead of blocking on it.
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, TRUE), 1);
  ::close(s);
  // The archiver keeps them as empty entries; they come back as empty files.
  SetPath(g_job.outputPath, U8(archive));
  SetPath(g_job.inputPath, scratch_ / "S.vanu");
  SetPath(g_job.extractFolder, scratch_ / "out");
  ASSERT_EQ(UnpackArchive(nullptr), 1);
  const auto back = Snapshot(scratch_ / "out" / "S");
  EXPECT_EQ(back, (std::map<std::string, std::string>{{"a", "f:a"}, {"fifo", "f:"}, {"sock", "f:"}}));
  DeleteTempArchive(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(Archiver, FailuresBeforeTheArchiverLeaveNothing) {
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  WriteBytes(source / "a", {1});
  SetInput(source);
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string box;
  } cases[] = {
      {"temporary folder", [] { win::testhooks::ArmFailure("GetTempPath", 1, win::ERROR_ACCESS_DENIED); },
       "85 : GetTempPath()  00000005"},
      {"reservation", [] { win::testhooks::ArmFailure("GetTempFileName", 1, win::ERROR_DISK_FULL); },
       "88 : GetTempFileName()  00000070"},
      {"start", [] { win::testhooks::ArmFailure("ShellExecuteEx", 1, win::ERROR_FILE_NOT_FOUND); },
       "The specified file was not found."},
      {"wait", [] { win::testhooks::ArmFailure("WaitForSingleObject", 1, win::ERROR_INVALID_HANDLE); },
       "WaitForSingleObject() FAIL"},
      {"exit code", [] { win::testhooks::ArmFailure("GetExitCodeProcess", 1, win::ERROR_INVALID_HANDLE); },
       "GetExitCodeProcess() FAIL"},
      {"no process", [] { win::testhooks::ForceValue("ShellExecuteEx:NoProcess", 1); },
       "ShellExecuteEx() hProcess == NULL"},
  };
  // Refusals after the reservation was made: the root of the file system
  // declined, and an exclusion list whose switch does not fit.
  const fs::path deep = scratch_ / std::string(242 - scratch_.path().string().size() - 1, 'x');
  fs::create_directory(deep);
  WriteBytes(deep / "_VanuVanu.txt", {'*'});
  struct Refusal {
    fs::path folder;
    std::string box;
  } refusals[] = {{"/", "Directory Name is Lost for Root Drive. Are you OK?"}, {deep, "_VanuVanu.txt ERROR"}};
  for (const Refusal& r : refusals) {
    boxes_.backend().Clear();
    // The root folder asks before packing; IDNO declines it. The deep folder is refused with its
    // own box instead.
    boxes_.backend().Script({win::IDNO});
    SetInput(r.folder);
    WCHAR archive[MAX_PATH] = {};
    EXPECT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 0) << r.folder;
    EXPECT_EQ(Boxes(), std::vector<std::string>{r.box});
    // The reservation already exists at refusal time, so the archive is named, and CleanUp must
    // remove it for tmp_ to be empty.
    EXPECT_NE(archive[0], 0);  // named: the caller deletes it
    CleanUp(archive);
    EXPECT_TRUE(Names(tmp_).empty()) << r.folder;
  }
  EXPECT_TRUE(Consoles().empty());
  SetInput(source);

  for (const Case& c : cases) {
    boxes_.backend().Clear();
    c.arm();
    WCHAR archive[MAX_PATH] = {};
    EXPECT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 0) << c.name;
    win::testhooks::DisarmAll();
    ASSERT_EQ(Boxes().size(), 1u) << c.name;
    EXPECT_EQ(Boxes()[0].rfind(c.box, 0), 0u) << c.name << ": " << Boxes()[0];
    // A wait that failed leaves the archiver running: let it end first.
    for (int i = 0; i < 100 && !Consoles().empty() && !Consoles().back().ended; ++i) ::usleep(50000);
    CleanUp(archive);
    EXPECT_TRUE(Names(tmp_).empty()) << c.name;
  }
}

// ---- runs of a copy of this program in a folder of its own ------------

// Runs the DISABLED_ test `name` from a copy of this test program in a new
// folder beside it (where programs may run, unlike some temporary folders),
// so that the program's own folder holds `archiver` as its 7zr, or no 7zr
// when that is empty; `env` is added. The folder goes afterwards.
int RunCopy(const std::string& name, const std::string& archiver,
            const std::vector<std::pair<std::string, std::string>>& env) {
  // The folder is made beside the running program with mkdtemp; the copy, plus the archiver script
  // when one is given, go into it.
  std::string templ = (fs::read_symlink("/proc/self/exe").parent_path() / "copy-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return -1;
  const fs::path dir = templ;
  const fs::path copy = dir / "archive_tests";
  fs::copy_file("/proc/self/exe", copy);
  ::chmod(copy.c_str(), 0755);
  if (!archiver.empty()) {
    std::ofstream(dir / "7zr") << archiver;
    ::chmod((dir / "7zr").c_str(), 0755);
  }
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string filter = "--gtest_filter=" + name;
    ::execl(copy.c_str(), "archive_tests", "--gtest_also_run_disabled_tests", filter.c_str(), "--gtest_brief=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Archiver, DISABLED_MissingArchiverInThisFolder) {
  WCHAR program[MAX_PATH];
  // ModuleFileAppend builds the archiver's path in the running program's folder; in the copy
  // without a 7zr, that file is absent.
  ASSERT_EQ(ModuleFileAppend(program, kArchiverName), 1);
  ASSERT_FALSE(fs::exists(U8(program)));
  EXPECT_EQ(TestArchive(u"/nowhere/vnu0000.7z"), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"The specified file was not found."});
  const fs::path source = scratch_ / "S";
  fs::create_directory(source);
  SetInput(source);
  WCHAR archive[MAX_PATH] = {};
  EXPECT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 0);
  EXPECT_EQ(Boxes().back(), "The specified file was not found.");
  CleanUp(archive);
  EXPECT_TRUE(Names(tmp_).empty());
}

TEST_F(Archiver, MissingArchiverShowsTheShellText) {
  // Passes this test's tmp_ as TMPDIR, so the copy leaves its files where this test checks them.
  EXPECT_EQ(RunCopy("Archiver.DISABLED_MissingArchiverInThisFolder", "", {{"TMPDIR", tmp_.string()}}), 0);
}

// The stand-in archiver: writes its arguments (one per line) and its
// working folder to $ARGV_LOG, then runs the real 7zr with them unless
// $ARGV_ONLY is set.
constexpr char kLoggingArchiver[] =
    "#!/usr/bin/env python3\n"
    "import os, sys\n"
    "with open(os.environ['ARGV_LOG'], 'ab') as f:\n"
    "    f.write(os.getcwdb() + b'\\n')\n"
    "    for a in sys.argv[1:]: f.write(os.fsencode(a) + b'\\n')\n"
    "    f.write(b'--\\n')\n"
    "if os.environ.get('ARGV_ONLY'): sys.exit(0)\n"
    "os.execv('" VANU_7ZR "', ['7zr'] + sys.argv[1:])\n";

// Runs only through RunCopy, with the logging script as 7zr; the environment variables carry the
// source folder, the log and the file for archive names.
TEST_F(Archiver, DISABLED_PackThroughLoggingArchiver) {
  const fs::path source = std::getenv("PACK_SOURCE");
  SetInput(source);
  WCHAR archive[MAX_PATH] = {};
  ASSERT_EQ(PackFolder(nullptr, archive, nullptr, TRUE, FALSE), 1);
  std::ofstream(std::getenv("ARCHIVE_NAME")) << U8(archive);
  // This run's temporary folder goes with it: keep a copy for the caller.
  fs::copy_file(U8(archive), fs::path(std::getenv("ARCHIVE_NAME")).parent_path() / "packed.7z");
  CleanUp(archive);
  // The root of the file system asks first; Yes packs its contents from
  // there (the stand-in only logs).
  SetPath(g_job.inputPath, "/");
  // The first root pack is declined with IDNO and returns 0. The second is accepted with IDYES,
  // and with ARGV_ONLY set the script only logs, so the root is not packed.
  boxes_.backend().Script({win::IDNO, win::IDYES});
  WCHAR root_archive[MAX_PATH] = {};
  EXPECT_EQ(PackFolder(nullptr, root_archive, nullptr, FALSE, FALSE), 0);
  CleanUp(root_archive);
  ::setenv("ARGV_ONLY", "1", 1);
  ASSERT_EQ(PackFolder(nullptr, root_archive, nullptr, FALSE, FALSE), 1);
  std::ofstream(std::getenv("ARCHIVE_NAME"), std::ios::app) << "\n" << U8(root_archive);
  CleanUp(root_archive);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Directory Name is Lost for Root Drive. Are you OK?",
                                               "Directory Name is Lost for Root Drive. Are you OK?"}));
}

TEST_F(Archiver, TheRealChildGetsExactlyTheseArguments) {
  // The "$HOME" and "*" in the name would change under a shell. The log proves the arguments
  // arrive verbatim.
  const fs::path folder = scratch_ / "Tree 木 $HOME *";
  fs::create_directory(folder);
  WriteBytes(folder / "f", {1});
  WriteBytes(folder / "_VanuVanu.txt", {'x', '\n'});
  const fs::path log = scratch_ / "argv.log";
  const fs::path names = scratch_ / "archives.txt";
  ASSERT_EQ(RunCopy("Archiver.DISABLED_PackThroughLoggingArchiver", kLoggingArchiver,
                    {{"ARGV_LOG", log.string()}, {"PACK_SOURCE", folder.string()}, {"ARCHIVE_NAME", names.string()},
                     {"TMPDIR", tmp_.string()}}),
            0);
  std::ifstream in(names);
  std::string archive, root_archive;
  std::getline(in, archive);
  std::getline(in, root_archive);
  const auto text = ReadBytes(log);
  std::vector<std::string> lines;
  std::string line;
  std::istringstream all(std::string(text.begin(), text.end()));
  while (std::getline(all, line)) lines.push_back(line);
  const std::vector<std::string> first{"a", "-xr@" + (folder / "_VanuVanu.txt").string(), "-mx=9", archive,
                                       folder.string(), "--"};
  // Each run logs its working folder first: inherited for the first, the
  // root itself for the second.
  ASSERT_GE(lines.size(), 1u + first.size());
  // Each logged run starts with its working folder. The first line is skipped as the inherited
  // folder, and the second run's block begins with "/", where root packing runs.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(first.size())), first);
  const std::vector<std::string> second{"/", "a", "-mx=1", root_archive, "./*", "--"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1 + static_cast<long>(first.size()), lines.end()), second);
  // The real 7zr made the archive from those arguments.
  EXPECT_EQ(ArchiveEntries(scratch_ / "packed.7z"),
            (std::set<std::string>{"Tree 木 $HOME *", "Tree 木 $HOME */f", "Tree 木 $HOME */_VanuVanu.txt"}));
  EXPECT_TRUE(Names(tmp_).empty());
}

}  // namespace
}  // namespace vanu::test
