#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/base/wstr.h"
#include "support/test_support.h"

using namespace win;
using vanu::test::ReadBytes;
using vanu::test::ScratchDir;
using vanu::test::U16;
using vanu::test::WriteBytes;

namespace {

HANDLE Open(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(U16(p.string()).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

TEST(Files, CreationModesAndTheirErrors) {
  ScratchDir dir;
  WriteBytes(dir / "existing", {1, 2, 3});
  std::filesystem::create_directory(dir / "folder");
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
  for (const Case& c : cases) {
    HANDLE h = Open(dir / c.name, c.access, 0, c.disposition);
    if (c.error != 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
      CloseHandle(h);
    }
  }
  // Create-always replaces an existing file and says so.
  HANDLE h = Open(dir / "existing", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(std::filesystem::file_size(dir / "existing"), 0u);
}

TEST(Files, SharingIsEnforcedBetweenHandles) {
  ScratchDir dir;
  WriteBytes(dir / "f", {1});
  HANDLE reader = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE second = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  // A writer is refused while readers do not share writing, and the file is
  // not truncated by the refused create.
  HANDLE writer = Open(dir / "f", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(std::filesystem::file_size(dir / "f"), 1u);
  CloseHandle(reader);
  CloseHandle(second);
  writer = Open(dir / "f", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
}

TEST(Files, ReadAndWriteAtTheRecordsOffsetOrTheHandlesPosition) {
  ScratchDir dir;
  HANDLE h = Open(dir / "f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<BYTE> block = vanu::test::RandomBytes(8192, 1);
  auto* aligned = static_cast<BYTE*>(std::aligned_alloc(4096, 8192));
  std::copy(block.begin(), block.end(), aligned);
  OVERLAPPED at{};
  at.Offset = 4096;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, aligned, 8192, &n, &at));
  EXPECT_EQ(n, 8192u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 12288);
  std::fill(aligned, aligned + 8192, 0);
  OVERLAPPED from{};
  from.Offset = 8192;
  ASSERT_TRUE(ReadFile(h, aligned, 8192, &n, &from));
  EXPECT_EQ(n, 4096u);  // short only at the end of the file
  EXPECT_TRUE(std::equal(aligned, aligned + 4096, block.begin() + 4096));
  std::free(aligned);
  CloseHandle(h);

  HANDLE seq = Open(dir / "g", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_TRUE(WriteFile(seq, "abc", 3, &n, nullptr));
  ASSERT_TRUE(WriteFile(seq, "def", 3, &n, nullptr));
  CloseHandle(seq);
  const std::vector<unsigned char> want = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(ReadBytes(dir / "g"), want);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(Files, TemporaryFilesArePrivate) {
  ScratchDir dir;
  const std::u16string d = U16(dir.path().string());
  WCHAR temp[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(d.c_str(), u"vnu", 0, temp), 0u);
  struct stat st;
  ASSERT_EQ(::stat(Utf16ToUtf8(temp).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::u16string(PathFindFileNameW(temp)).substr(0, 3), u"vnu");

}

TEST(Paths, HelpersUseSlashAndTheSingleRoot) {
  struct Case {
    std::u16string in;
    std::u16string removed;
  } cases[] = {{u"/a/b/c.txt", u"/a/b"}, {u"/c.txt", u"/"}, {u"c.txt", u""}, {u"/a/b/", u"/a/b"}};
  for (const Case& c : cases) {
    WCHAR buf[MAX_PATH];
    CopyStringW(buf, MAX_PATH, c.in.c_str());
    EXPECT_TRUE(PathRemoveFileSpecW(buf));
    EXPECT_EQ(std::u16string(buf), c.removed);
  }
  WCHAR buf[MAX_PATH] = u"/a";
  EXPECT_TRUE(PathAppendW(buf, u"b.dll"));
  EXPECT_EQ(std::u16string(buf), u"/a/b.dll");
  CopyStringW(buf, MAX_PATH, u"/");
  EXPECT_TRUE(PathIsRootW(buf));
  EXPECT_FALSE(PathRemoveFileSpecW(buf));
  PathAddBackslashW(buf);
  EXPECT_EQ(std::u16string(buf), u"/");
  CopyStringW(buf, MAX_PATH, u"/mnt");
  PathAddBackslashW(buf);
  EXPECT_EQ(std::u16string(buf), u"/mnt/");
  std::u16string longer(250, u'x');
  CopyStringW(buf, MAX_PATH, (u"/" + longer).c_str());
  EXPECT_FALSE(PathAppendW(buf, u"0123456789"));
  EXPECT_EQ(std::u16string(PathFindFileNameW(u"/a/b/c.vanu")), u"c.vanu");
}

}  // namespace
