// Path and folder services: the temporary folder, joining and extensions,
// listings in the file system's order, creating folder chains, and the
// system attribute of folders owned by system accounts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/files/file.h"
#include "platform/files/folders.h"
#include "platform/files/path.h"
#include "support/test_support.h"

using namespace win;
using vanu::test::RunUnprivileged;
using vanu::test::ScratchDir;
using vanu::test::U16;
using vanu::test::U8;
using vanu::test::WriteBytes;
namespace fs = std::filesystem;

namespace {

// getenv's pointer may not survive setenv, so the old value is copied into restore first.
TEST(Paths, TemporaryFolderAndReservations) {
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved != nullptr ? saved : "";
  WCHAR buffer[MAX_PATH];
  ::setenv("TMPDIR", "/var/tmp", 1);
  // "/var/tmp/" is 9 units; on success the count excludes the terminator.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 9u);
  EXPECT_EQ(std::u16string(buffer), u"/var/tmp/");
  // With a 5-unit buffer the call returns 10: the 9 units plus the terminator.
  EXPECT_EQ(GetTempPathW(5, buffer), 10u);  // too small: the size needed
  ::unsetenv("TMPDIR");
  // With TMPDIR unset the folder falls back to "/tmp/".
  GetTempPathW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer), u"/tmp/");
  // TMPDIR is restored only if it was set before; otherwise it stays unset.
  if (saved != nullptr) ::setenv("TMPDIR", restore.c_str(), 1);

  ScratchDir dir;
  WCHAR name[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(U16(dir.path().string()).c_str(), u"vnu", 0, name), 0u);
  struct stat st;
  ASSERT_EQ(::stat(U8(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // GetTempFileNameW created the file, and it is empty.
  EXPECT_EQ(st.st_size, 0);
  const std::string base = fs::path(U8(name)).filename().string();
  EXPECT_EQ(base.substr(0, 3), "vnu");
  EXPECT_EQ(base.size(), 3u + 4u + 4u) << base;  // prefix, four hexadecimal digits, ".tmp"
  // The ".tmp" extension is replaced, so the name now ends in ".7z".
  EXPECT_TRUE(PathRenameExtensionW(name, u".7z"));
  EXPECT_EQ(U8(name).substr(U8(name).size() - 3), ".7z");
}

TEST(Paths, JoinsAndExtensions) {
  struct Join {
    const char16_t* dir;
    const char16_t* file;
    const char16_t* joined;
  } joins[] = {
      {u"/a", u"*", u"/a/*"},          {u"/a/", u"b", u"/a/b"}, {u"/", u"*", u"/*"},
      {u"/a", u"/abs", u"/abs"},       {u"/a", u"", u"/a"},     {u"", u"b", u"b"},
  };
  for (const Join& j : joins) {
    WCHAR out[MAX_PATH];
    // A trailing slash is not doubled, an absolute second part replaces the first, and an empty
    // part yields the other one.
    ASSERT_NE(PathCombineW(out, j.dir, j.file), nullptr);
    EXPECT_EQ(std::u16string(out), j.joined);
  }
  WCHAR out[MAX_PATH];
  const std::u16string long_dir = u"/" + std::u16string(250, u'x');
  // 251 units plus a slash plus 9 is 261, over MAX_PATH, so the result is null and the output is
  // left as an empty string.
  EXPECT_EQ(PathCombineW(out, long_dir.c_str(), u"123456789"), nullptr);
  EXPECT_EQ(out[0], 0);

  struct Rename {
    const char16_t* path;
    const char16_t* renamed;
    const char16_t* stripped;
  } renames[] = {
      {u"/t/vnu1A2B.tmp", u"/t/vnu1A2B.7z", u"/t/vnu1A2B"},
      {u"/t/Photos.vanu", u"/t/Photos.7z", u"/t/Photos"},
      {u"/t.d/name", u"/t.d/name.7z", u"/t.d/name"},
      {u"/t/a.b.c", u"/t/a.b.7z", u"/t/a.b"},
  };
  for (const Rename& r : renames) {
    WCHAR p[MAX_PATH];
    CopyStringW(p, MAX_PATH, r.path);
    // Only a dot in the last component counts: "/t.d/name" has none, so ".7z" is appended, and
    // "a.b.c" loses only ".c".
    EXPECT_TRUE(PathRenameExtensionW(p, u".7z"));
    EXPECT_EQ(std::u16string(p), r.renamed);
    CopyStringW(p, MAX_PATH, r.path);
    PathRemoveExtensionW(p);
    EXPECT_EQ(std::u16string(p), r.stripped);
  }
  WCHAR full[MAX_PATH];
  const std::u16string at_limit = u"/" + std::u16string(256, u'x') + u".a";  // 259 units
  CopyStringW(full, MAX_PATH, at_limit.c_str());
  // Changing ".a" to ".7z" would make 260 units plus the terminator, so the call fails and leaves
  // the buffer as it was.
  EXPECT_FALSE(PathRenameExtensionW(full, u".7z"));
  EXPECT_EQ(std::u16string(full), at_limit);
  EXPECT_TRUE(PathIsRootW(u"/"));
  EXPECT_FALSE(PathIsRootW(u"/a"));
  // "//server/share" is not recognised as a server share.
  EXPECT_FALSE(PathIsUNCServerShareW(u"//server/share"));
}

// Gives the names in raw readdir order, including "." and "..", as the reference the find
// functions must match.
std::vector<std::string> ReaddirOrder(const fs::path& p) {
  std::vector<std::string> names;
  DIR* d = ::opendir(p.c_str());
  while (const dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

TEST(Folders, ListsEveryEntryInTheFileSystemsOrder) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  WriteBytes(dir / "file with space", {1});
  WriteBytes(dir / "日本", {1});
  WriteBytes(dir / "bad\xFFname", {1});
  fs::create_symlink("sub", dir / "to-sub");
  fs::create_symlink("missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(U16((dir.path() / "*").string()).c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  std::map<std::string, DWORD> attributes;
  // Collects every name and its attributes until FindNextFileW reports no further entry.
  do {
    names.push_back(U8(data.cFileName));
    attributes[names.back()] = data.dwFileAttributes;
  } while (FindNextFileW(h, &data));
  // The end of the listing is reported as ERROR_NO_MORE_FILES, not as some other failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // The same names in the same order as readdir, including "." and "..".
  EXPECT_EQ(names, ReaddirOrder(dir.path()));
  EXPECT_EQ(attributes["."], FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(attributes[".."], FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(attributes["sub"], FILE_ATTRIBUTE_DIRECTORY);
  // A link to a folder is a directory and a reparse point, a dangling link only a reparse point,
  // and a FIFO is reported as a normal file.
  EXPECT_EQ(attributes["to-sub"], FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(attributes["dangling"], FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(attributes["fifo"], FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(attributes["bad\xFFname"], FILE_ATTRIBUTE_NORMAL);  // the name comes back byte for byte

  // A pattern for the last component.
  h = FindFirstFileW(U16((dir.path() / "*space").string()).c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), u"file with space");
  // Only one entry matches the pattern.
  EXPECT_FALSE(FindNextFileW(h, &data));
  FindClose(h);

  struct Failure {
    fs::path pattern;
    DWORD error;
  } failures[] = {
      {dir / "missing" / "*", ERROR_PATH_NOT_FOUND},
      {dir / "file with space" / "*", ERROR_DIRECTORY},
      {dir / "nothing*", ERROR_FILE_NOT_FOUND},
  };
  // A missing folder, a file used as a folder and a pattern with no match each give their own
  // error code.
  for (const Failure& f : failures) {
    EXPECT_EQ(FindFirstFileW(U16(f.pattern.string()).c_str(), &data), INVALID_HANDLE_VALUE) << f.pattern;
    EXPECT_EQ(GetLastError(), f.error) << f.pattern;
  }
}

TEST(Folders, UnreadableFolderIsAccessDenied) {
  ScratchDir dir;
  fs::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);
  ::chmod(dir.path().c_str(), 0755);
  const std::string pattern = (dir / "locked" / "*").string();
  // The lambda returns 1 if the listing opened and 2 if it failed with the wrong error, so a
  // nonzero result tells which.
  EXPECT_EQ(RunUnprivileged([&] {
              WIN32_FIND_DATAW data;
              if (FindFirstFileW(U16(pattern).c_str(), &data) != INVALID_HANDLE_VALUE) return 1;
              return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
            }),
            0);
}

TEST(Folders, CreatesChainsAndSaysWhatExists) {
  ScratchDir dir;
  WriteBytes(dir / "file", {1});
  const std::u16string chain = U16((dir / "a" / "b c" / "日本").string());
  // The whole chain, with a space and non-ASCII names, is created in a single call.
  EXPECT_EQ(SHCreateDirectory(nullptr, chain.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(U8(chain)));
  // Repeating the call, with or without a trailing slash, gives ERROR_ALREADY_EXISTS.
  EXPECT_EQ(SHCreateDirectory(nullptr, chain.c_str()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SHCreateDirectory(nullptr, (chain + u"/").c_str()), ERROR_ALREADY_EXISTS);
  // A file at the path gives ERROR_FILE_EXISTS; a file in the middle of the chain gives
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(SHCreateDirectory(nullptr, U16((dir / "file").string()).c_str()), ERROR_FILE_EXISTS);
  EXPECT_EQ(SHCreateDirectory(nullptr, U16((dir / "file" / "x").string()).c_str()),
            static_cast<int>(ERROR_PATH_NOT_FOUND));
  // A relative path is refused: 161 is returned and is also left as the last error.
  EXPECT_EQ(SHCreateDirectory(nullptr, u"relative/x"), 161);
  EXPECT_EQ(GetLastError(), 161u);
}

TEST(Folders, SystemAccountsOwnSystemFolders) {
  // /usr is reported with the system attribute added to the directory attribute.
  EXPECT_EQ(GetFileAttributesW(u"/usr"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
  // Changing a folder's owner needs root, so without it only the /usr check runs.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to an ordinary user needs root";
  ScratchDir dir;
  fs::create_directory(dir / "mine");
  ASSERT_EQ(::chown((dir / "mine").c_str(), 1000, 1000), 0);
  // Owner 1000 gives a plain directory, while owner 999 below adds the system attribute.
  EXPECT_EQ(GetFileAttributesW(U16((dir / "mine").string()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_EQ(::chown((dir / "mine").c_str(), 999, 999), 0);
  EXPECT_EQ(GetFileAttributesW(U16((dir / "mine").string()).c_str()),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
}

}  // namespace
