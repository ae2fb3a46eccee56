/*
 * Checks the Windows-style file API over a POSIX file system: CreateFileW dispositions and their
 * error codes, share-mode conflicts between handles, offset and sequential reads and writes,
 * private temporary files, replacement files that take the target name only on commit, reopening
 * an open file by its handle, and the path string helpers. Each test builds its files in a fresh
 * ScratchDir and reaches the API through the small Open, Replace, Names and Text helpers. The
 * ReplacementFiles suite runs every case twice, with the NoUnnamedFiles test hook forced to 1 or
 * 0, so both ways CreateReplacementFileW can work must meet the same expectations. TearDown
 * disarms the hook so later tests see the default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/files/file.h"
#include "platform/base/wstr.h"
#include "support/test_support.h"

using namespace win;
using vanu::test::GiveToUnprivileged;
using vanu::test::ReadBytes;
using vanu::test::RunUnprivileged;
using vanu::test::ScratchDir;
using vanu::test::U16;
using vanu::test::WriteBytes;

namespace {

// Converts the path to UTF-16 and calls CreateFileW with no security attributes and no template;
// callers compare the result with INVALID_HANDLE_VALUE and read GetLastError at once on failure.
HANDLE Open(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(U16(p.string()).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Every case opens with share mode 0; a nonzero expected error means the open must fail with
// exactly that code, and folders and FIFOs are both refused with ERROR_ACCESS_DENIED.
TEST(Files, CreationModesAndTheirErrors) {
  ScratchDir dir;
  WriteBytes(dir / "existing", {1, 2, 3});
  std::filesystem::create_directory(dir / "folder");
  // The FIFO case also shows that opening it for reading fails at once instead of blocking until
  // some writer appears.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    DWORD access;
    DWORD disposition;
    DWORD error;  // 0: opens
  } cases[] = {
      {"missing", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"nodir/missing", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"nodir/new", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"existing", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
      {"folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"folder", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"fifo", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},  // and no hang waiting for a writer
      {"existing", GENERIC_READ, OPEN_EXISTING, 0},
      {"fresh", GENERIC_WRITE, CREATE_NEW, 0},
  };
  // Successful opens are closed inside the loop; otherwise the later CREATE_ALWAYS on "existing"
  // would meet this handle's share mode 0 and fail with a sharing violation.
  for (const Case& c : cases) {
    HANDLE h = Open(dir / c.name, c.access, 0, c.disposition);
    if (c.error != 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
      // GetLastError must be read before any other API call, which could overwrite the code.
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
      CloseHandle(h);
    }
  }
  // Create-always replaces an existing file and says so.
  HANDLE h = Open(dir / "existing", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // On a successful CREATE_ALWAYS this code reports that an existing file was replaced rather than
  // a new one made.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  // The three bytes written at the start are gone: CREATE_ALWAYS truncated the file to 0.
  EXPECT_EQ(std::filesystem::file_size(dir / "existing"), 0u);
}

TEST(Files, SharingIsEnforcedBetweenHandles) {
  ScratchDir dir;
  WriteBytes(dir / "f", {1});
  HANDLE reader = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The second reader succeeds because both handles ask only for reading and both grant
  // FILE_SHARE_READ.
  HANDLE second = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  // A writer is refused while readers do not share writing, and the file is
  // not truncated by the refused create.
  HANDLE writer = Open(dir / "f", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Still 1 byte: the refused CREATE_ALWAYS did not truncate before checking the sharing.
  EXPECT_EQ(std::filesystem::file_size(dir / "f"), 1u);
  CloseHandle(reader);
  CloseHandle(second);
  // With both readers closed the same create succeeds.
  writer = Open(dir / "f", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
}

TEST(Files, ReadAndWriteAtTheRecordsOffsetOrTheHandlesPosition) {
  ScratchDir dir;
  // FILE_FLAG_NO_BUFFERING: the buffer, the offsets and the lengths below are all multiples of
  // 4096.
  HANDLE h = Open(dir / "f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<BYTE> block = vanu::test::RandomBytes(8192, 1);
  // aligned_alloc needs the size to be a multiple of the alignment; 8192 is two blocks of 4096.
  auto* aligned = static_cast<BYTE*>(std::aligned_alloc(4096, 8192));
  std::copy(block.begin(), block.end(), aligned);
  OVERLAPPED at{};
  // Writing 8192 bytes at offset 4096 grows the file to 4096 + 8192 = 12288, with an unwritten
  // first block.
  at.Offset = 4096;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, aligned, 8192, &n, &at));
  EXPECT_EQ(n, 8192u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 12288);
  // The buffer is zeroed so the comparison below can pass only with bytes that were actually read.
  std::fill(aligned, aligned + 8192, 0);
  OVERLAPPED from{};
  // Asking for 8192 bytes at 8192 leaves only 12288 - 8192 = 4096 in the file, the second half of
  // block.
  from.Offset = 8192;
  ASSERT_TRUE(ReadFile(h, aligned, 8192, &n, &from));
  EXPECT_EQ(n, 4096u);  // short only at the end of the file
  EXPECT_TRUE(std::equal(aligned, aligned + 4096, block.begin() + 4096));
  std::free(aligned);
  CloseHandle(h);

  // With a null OVERLAPPED each write goes to the handle's position and moves it, so the two
  // writes join to "abcdef".
  HANDLE seq = Open(dir / "g", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_TRUE(WriteFile(seq, "abc", 3, &n, nullptr));
  ASSERT_TRUE(WriteFile(seq, "def", 3, &n, nullptr));
  CloseHandle(seq);
  const std::vector<unsigned char> want = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(ReadBytes(dir / "g"), want);
  // Closing INVALID_HANDLE_VALUE is refused and returns FALSE.
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(Files, TemporaryFilesArePrivate) {
  ScratchDir dir;
  const std::u16string d = U16(dir.path().string());
  WCHAR temp[MAX_PATH];
  // With a unique number of 0 the function picks the name itself and creates the file, returning
  // nonzero on success.
  ASSERT_NE(GetTempFileNameW(d.c_str(), u"vnu", 0, temp), 0u);
  struct stat st;
  ASSERT_EQ(::stat(Utf16ToUtf8(temp).c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // PathFindFileNameW points at the last component, whose first three units must be the prefix.
  EXPECT_EQ(std::u16string(PathFindFileNameW(temp)).substr(0, 3), u"vnu");

}

// Lists a folder's entry names, sorted so comparisons do not depend on directory order;
// directory_iterator yields no "." or "..".
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `data` into a new replacement of `target` and commits it. 0 or the
// error of the step that failed.
DWORD Replace(const std::filesystem::path& target, const std::string& data, bool commit = true) {
  // Flags 0. On failure there is no handle, so the error is returned at once with nothing to
  // close.
  HANDLE reservation = CreateReplacementFileW(U16(target.string()).c_str(), 0);
  if (reservation == INVALID_HANDLE_VALUE) return GetLastError();
  // A separate write handle is reopened from the reservation, which stays open until after the
  // commit.
  HANDLE writer = ReOpenFile(reservation, GENERIC_WRITE, 0, 0);
  DWORD n = 0;
  DWORD error = 0;
  if (writer == INVALID_HANDLE_VALUE) {
    error = GetLastError();
  } else {
    // A failed write is recorded, but the writer is still closed before returning.
    if (!WriteFile(writer, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) error = GetLastError();
    CloseHandle(writer);
  }
  // The commit runs only if every earlier step succeeded and commit is true; with commit false the
  // reservation is just closed.
  if (error == 0 && commit && !CommitReplacementFile(reservation)) error = GetLastError();
  // Reached on every path after a reservation was obtained, so the handle is never left open.
  CloseHandle(reservation);
  return error;
}

// Reads the whole file and returns its bytes unchanged as a string.
std::string Text(const std::filesystem::path& p) {
  const std::vector<unsigned char> bytes = ReadBytes(p);
  return std::string(bytes.begin(), bytes.end());
}

// Replacement files behave alike whether the file system offers unnamed
// files or a private named one stands in for them.
class ReplacementFiles : public ::testing::TestWithParam<bool> {
 protected:
  // A parameter of true forces NoUnnamedFiles to 1, so the named file in the target's folder is
  // used; false forces 0.
  void SetUp() override { testhooks::ForceValue("NoUnnamedFiles", GetParam() ? 1 : 0); }
  // Clears the forced value so it cannot reach the tests that follow.
  void TearDown() override { testhooks::DisarmAll(); }
};

TEST_P(ReplacementFiles, TakeTheNameOnlyWhenCommittedAndFollowLinks) {
  ScratchDir dir;
  // umask can be read only by setting it, so the old mask is put back at once; with a mask of 022
  // a new file is expected as 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  WriteBytes(dir / "old", {'o', 'l', 'd'});
  std::filesystem::permissions(dir / "old", std::filesystem::perms(0640));
  WriteBytes(dir / "linked", {'o', 'l', 'd'});
  std::filesystem::create_symlink("linked", dir / "link");
  // The relative link "sub/made" is made before sub exists, and made is never created until the
  // replacement below.
  std::filesystem::create_symlink("sub/made", dir / "dangling");
  std::filesystem::create_directory(dir / "sub");

  EXPECT_EQ(Replace(dir / "new", "fresh"), 0u);
  EXPECT_EQ(Text(dir / "new"), "fresh");
  // A new target gets the default create mode under the current umask.
  EXPECT_EQ(std::filesystem::status(dir / "new").permissions(), std::filesystem::perms(0666 & ~mask));
  // Over an existing file the file's permissions stay.
  EXPECT_EQ(Replace(dir / "old", "newer"), 0u);
  EXPECT_EQ(Text(dir / "old"), "newer");
  // 0640 survives the replacement: an existing file keeps its permissions.
  EXPECT_EQ(std::filesystem::status(dir / "old").permissions(), std::filesystem::perms(0640));
  // A link stays a link; the file it names gets the content, or is made.
  EXPECT_EQ(Replace(dir / "link", "through"), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  // The content went to the link's target while the link itself stayed a link.
  EXPECT_EQ(Text(dir / "linked"), "through");
  EXPECT_EQ(Replace(dir / "dangling", "made"), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
  // Replacing through the dangling link creates the file it names inside sub.
  EXPECT_EQ(Text(dir / "sub" / "made"), "made");
  // Without a commit nothing changes and nothing is left.
  const std::vector<std::string> before = Names(dir.path());
  // 0 is returned because every step before the skipped commit succeeded.
  EXPECT_EQ(Replace(dir / "old", "dropped", false), 0u);
  EXPECT_EQ(Replace(dir / "never", "dropped", false), 0u);
  EXPECT_EQ(Text(dir / "old"), "newer");
  // The same sorted names as before: closing an uncommitted reservation leaves no file behind, for
  // a target that exists or one that does not.
  EXPECT_EQ(Names(dir.path()), before);
}

TEST_P(ReplacementFiles, RefuseWhatCreatingTheTargetWouldRefuse) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", dir / "to-fifo");
  std::filesystem::create_symlink("loop", dir / "loop");
  WriteBytes(dir / "busy", {'b'});
  // A single name component of 256 units, which the long-name case expects to be refused with
  // ERROR_FILENAME_EXCED_RANGE.
  const std::string long_name(256, 'n');
  struct Case {
    std::string target;
    DWORD error;
  } cases[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {(dir / "nodir" / "file").string(), ERROR_PATH_NOT_FOUND},
      {(dir / long_name).string(), ERROR_FILENAME_EXCED_RANGE},
      {(dir / "folder").string(), ERROR_ACCESS_DENIED},
      {(dir / "fifo").string(), ERROR_ACCESS_DENIED},
      {(dir / "to-fifo").string(), ERROR_ACCESS_DENIED},
      {"/dev/null", ERROR_ACCESS_DENIED},
      {(dir / "loop").string(), ErrorFromErrno(ELOOP)},
      {(dir / "busy").string(), ERROR_SHARING_VIOLATION},
  };
  // "busy" is open for reading without write sharing, as a job's input is.
  HANDLE input = Open(dir / "busy", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  // The snapshot is taken after "busy" is opened, so any file a refused call left behind shows up
  // in the final comparison.
  const std::vector<std::string> before = Names(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Every refused call returns INVALID_HANDLE_VALUE, and its error is read straight after it.
    EXPECT_EQ(CreateReplacementFileW(U16(c.target).c_str(), 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(input);
  // No entry was added or removed by any of the refused calls.
  EXPECT_EQ(Names(dir.path()), before);
  // The FIFO is still a FIFO and /dev/null still a character device: nothing was put in their
  // place.
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_P(ReplacementFiles, CommitFailsAsTheRenameItIsWhenTheFolderHasGone) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "gone");
  // The reservation is taken while the folder exists, so only the commit can meet the missing
  // folder.
  HANDLE reservation = CreateReplacementFileW(U16((dir / "gone" / "file").string()).c_str(), 0);
  ASSERT_NE(reservation, INVALID_HANDLE_VALUE);
  // A named stand-in is the only thing in the folder; it goes with it.
  for (const auto& e : std::filesystem::directory_iterator(dir / "gone")) std::filesystem::remove(e.path());
  std::filesystem::remove(dir / "gone");
  // The commit fails with ERROR_PATH_NOT_FOUND, as a rename into a folder that no longer exists
  // does.
  EXPECT_FALSE(CommitReplacementFile(reservation));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  CloseHandle(reservation);
  // The scratch folder is empty: "gone" is removed and the failed commit created nothing else.
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST_P(ReplacementFiles, AFolderThatTakesNoNewFileHasItsWritableFileWrittenInPlace) {
  ScratchDir dir;
  // 0755 lets the unprivileged run reach into the scratch folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::create_directory(dir / "locked");
  WriteBytes(dir / "locked" / "mine", {'o', 'l', 'd'});
  GiveToUnprivileged(dir / "locked" / "mine");
  std::filesystem::permissions(dir / "locked" / "mine", std::filesystem::perms(0644));
  // With "locked" at 0555 no new entry can be made in it, so replacing "mine" has to write into
  // the existing file, while "other", which does not exist, has to fail.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms(0555));
  // The lambda returns 0 only if both replacements give the expected results, and
  // RunUnprivileged's result is compared with 0.
  EXPECT_EQ(RunUnprivileged([&] {
              return Replace(dir / "locked" / "mine", "in place") == 0 &&
                             Replace(dir / "locked" / "other", "x") == ERROR_ACCESS_DENIED
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(Text(dir / "locked" / "mine"), "in place");
  // Only "mine" remains: no extra file was left in the locked folder.
  EXPECT_EQ(Names(dir / "locked"), std::vector<std::string>{"mine"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplacementFiles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two instantiations NamedStandIn for true and Unnamed for
                           // false.
                           return info.param ? std::string("NamedStandIn") : std::string("Unnamed");
                         });

TEST(ReplacementFiles, ANamedStandInTakenAwayIsNotCommitted) {
  ScratchDir dir;
  // The hook is forced only around the create and disarmed straight after, so the named file is
  // used for this one reservation.
  testhooks::ForceValue("NoUnnamedFiles", 1);
  WriteBytes(dir / "victim", {'v'});
  std::filesystem::permissions(dir / "victim", std::filesystem::perms(0600));
  HANDLE reservation = CreateReplacementFileW(U16((dir / "out").string()).c_str(), 0);
  testhooks::DisarmAll();
  ASSERT_NE(reservation, INVALID_HANDLE_VALUE);
  HANDLE writer = ReOpenFile(reservation, GENERIC_WRITE, 0, 0);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Someone who may write to the folder swaps the stand-in for a link.
  std::vector<std::string> names = Names(dir.path());
  names.erase(std::remove(names.begin(), names.end(), "victim"), names.end());
  ASSERT_EQ(names.size(), 1u);
  std::filesystem::remove(dir / names[0]);
  std::filesystem::create_symlink("victim", dir / names[0]);
  DWORD n = 0;
  // The writer still refers to the file it opened, so the write succeeds without reaching "victim"
  // through the new link.
  EXPECT_TRUE(WriteFile(writer, "evil", 4, &n, nullptr));  // still our own file
  CloseHandle(writer);
  // The commit finds the name no longer leads to its own file and fails with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(CommitReplacementFile(reservation));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reservation);
  // "victim" keeps its content and its 0600 mode, and "out" was never created.
  EXPECT_EQ(Text(dir / "victim"), "v");
  EXPECT_EQ(std::filesystem::status(dir / "victim").permissions(), std::filesystem::perms(0600));
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / names[0]));  // the link is not ours to remove
}

TEST(Files, ReOpenReachesTheOpenFileEvenWhenItsNameNowStandsForAnother) {
  ScratchDir dir;
  WriteBytes(dir / "f", {'a', 'b', 'c'});
  HANDLE h = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_STAT_INFO first;
  // The FileId recorded here identifies the file first opened under the name "f".
  ASSERT_TRUE(GetFileStatByHandle(h, &first));
  WriteBytes(dir / "g", {'x'});
  // The rename makes "f" name a different, 1-byte file while h stays open on the old one.
  std::filesystem::rename(dir / "g", dir / "f");
  // ReOpenFile works from the handle, not the name, so it reads the old content "abc".
  HANDLE again = ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ, 0);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(again, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  FILE_STAT_INFO by_handle;
  FILE_STAT_INFO by_name;
  ASSERT_TRUE(GetFileStatByHandle(again, &by_handle));
  ASSERT_TRUE(GetFileStatByName(U16((dir / "f").string()).c_str(), &by_name));
  // The reopened handle has the first file's id, while the name now leads to a file with another
  // id and a size of 1.
  EXPECT_EQ(by_handle.FileId, first.FileId);
  EXPECT_NE(by_name.FileId, first.FileId);
  EXPECT_EQ(by_name.EndOfFile, 1);
  // Sharing applies between the two handles as between any others.
  EXPECT_EQ(ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(again);
  CloseHandle(h);
}

TEST(Paths, HelpersUseSlashAndTheSingleRoot) {
  struct Case {
    std::u16string in;
    std::u16string removed;
  } cases[] = {{u"/a/b/c.txt", u"/a/b"}, {u"/c.txt", u"/"}, {u"c.txt", u""}, {u"/a/b/", u"/a/b"}};
  for (const Case& c : cases) {
    WCHAR buf[MAX_PATH];
    CopyStringW(buf, MAX_PATH, c.in.c_str());
    // TRUE here means something was removed.
    EXPECT_TRUE(PathRemoveFileSpecW(buf));
    EXPECT_EQ(std::u16string(buf), c.removed);
  }
  WCHAR buf[MAX_PATH] = u"/a";
  EXPECT_TRUE(PathAppendW(buf, u"b.dll"));
  EXPECT_EQ(std::u16string(buf), u"/a/b.dll");
  CopyStringW(buf, MAX_PATH, u"/");
  EXPECT_TRUE(PathIsRootW(buf));
  // There is nothing to remove from the root, so the call returns FALSE.
  EXPECT_FALSE(PathRemoveFileSpecW(buf));
  // The root already ends in a slash, so no second one is added.
  PathAddBackslashW(buf);
  EXPECT_EQ(std::u16string(buf), u"/");
  CopyStringW(buf, MAX_PATH, u"/mnt");
  PathAddBackslashW(buf);
  EXPECT_EQ(std::u16string(buf), u"/mnt/");
  // "/" plus 250 units is 251, and appending "/0123456789" needs 262 units plus a terminator, more
  // than MAX_PATH of 260, so the append fails.
  std::u16string longer(250, u'x');
  CopyStringW(buf, MAX_PATH, (u"/" + longer).c_str());
  EXPECT_FALSE(PathAppendW(buf, u"0123456789"));
  EXPECT_EQ(std::u16string(PathFindFileNameW(u"/a/b/c.vanu")), u"c.vanu");
}

}  // namespace
