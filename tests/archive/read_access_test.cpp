// The read-access check on real trees: how often folders are listed, the
// activity bar, unreadable folders with Yes and No (as an unprivileged
// user, so that permission denial is real), system folders skipped, paths
// that grow too long, folders changed or shrunk during the walk, and
// failing listings and hashes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/settings.h"
#include "archive/read_access.h"
#include "archive_fixture.h"
#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/files/folders.h"
#include "platform/ui/window.h"

namespace vanu::test {
namespace {

// A progress bar that remembers every position it was set to.
class RecordingBar final : public win::Window {
 public:
  win::LRESULT Send(win::UINT message, win::WPARAM wparam, win::LPARAM) override {
    if (message == win::PBM_SETPOS) positions.push_back(static_cast<int>(wparam));
    return 0;
  }
  std::vector<int> positions;
};

constexpr char kDenied[] = "Permission Deny!\n";

class ReadAccess : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    EnsureJobResources();
    g_job.progressSmall = &bar_;
  }
  void TearDown() override {
    g_job.progressSmall = nullptr;
    ArchiveTest::TearDown();
  }
  static void SetOption(DWORD value) {
    ASSERT_EQ(RD_Open(), 1);
    ASSERT_EQ(RD_Set(kUnlhaOption, value), 1);
    RD_Close();
  }
  void Check(const fs::path& folder, int expected) {
    SetPath(g_job.inputPath, folder);
    EXPECT_EQ(CheckReadAccess(), expected) << folder;
  }
  RecordingBar bar_;
};

TEST_F(ReadAccess, OffListsNothing) {
  SetOption(0);
  Check(scratch_ / "no such folder", 1);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(bar_.positions.empty());
}

TEST_F(ReadAccess, NotAFolder) {
  SetOption(1);
  WriteBytes(scratch_ / "file", {1});
  Check(scratch_ / "file", 0);
  Check(scratch_ / "missing", 0);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Not Folder.", "Not Folder."}));
}

TEST_F(ReadAccess, AFolderWithoutSubfoldersIsListedOnce) {
  SetOption(3);
  struct Shape {
    int files;
    int subfolders;
  } shapes[] = {{0, 0}, {1000, 0}, {10, 2}, {0, 5}};
  for (const Shape& s : shapes) {
    const fs::path root = scratch_ / (Numbered("shape", s.files) + Numbered("_", s.subfolders));
    fs::create_directory(root);
    for (int i = 0; i < s.files; ++i) WriteBytes(root / Numbered("f", i), {});
    for (int i = 0; i < s.subfolders; ++i) {
      fs::create_directory(root / Numbered("d", i));
      WriteBytes(root / Numbered("d", i) / "x", {});
    }
    Check(root, 1);
    // Each folder once, and its parent again after each subfolder but the
    // last entry.
    const DWORD folders = 1 + static_cast<DWORD>(s.subfolders);
    EXPECT_GE(WalkListings(), folders);
    EXPECT_LE(WalkListings(), folders + static_cast<DWORD>(s.subfolders)) << s.files << "/" << s.subfolders;
    if (s.subfolders == 0) {
      EXPECT_EQ(WalkListings(), 1u);
    }
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ReadAccess, LinksAreNotWalked) {
  SetOption(1);
  const fs::path root = scratch_ / "root";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(".", root / "sub" / "loop");  // would grow the path until 168
  fs::create_directory_symlink("/usr", root / "usr");
  Check(root, 1);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_LE(WalkListings(), 3u);
}

TEST_F(ReadAccess, TheActivityBarMovesEveryTwentyEntries) {
  SetOption(1);
  const fs::path root = scratch_ / "root";
  fs::create_directory(root);
  for (int i = 0; i < 400; ++i) WriteBytes(root / Numbered("f", i), {});
  Check(root, 1);
  // 402 entries ("." and ".." too): a step at entries 0, 20, ..., 400; full
  // again after 19 steps.
  std::vector<int> expected;
  for (int n = 0; n < 402; n += 20) expected.push_back(18 - (n / 20) % 19);
  EXPECT_EQ(bar_.positions, expected);
}

TEST_F(ReadAccess, PathsGrowingPastTheLimit) {
  SetOption(1);
  fs::path deepest = scratch_ / "deep";
  const std::string part(60, 'p');
  fs::path p = deepest;
  while (p.string().size() < 200) p /= part;  // still a legal walk path
  fs::create_directories(p / part);            // its child is not
  Check(deepest, 0);
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0], "Read Access Permission Check MAX_PATH Over");
  EXPECT_EQ(Boxes()[1], p.string());
}

TEST_F(ReadAccess, AFolderChangedDuringTheWalkIsWalkedAgain) {
  SetOption(1);
  const fs::path root = scratch_ / "root";
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  int changes = 0;
  auto change = [&] { WriteBytes(root / ("new" + std::to_string(++changes)), {}); };
  // Listings: the root (1), its first subfolder (2, the root changes), the
  // root again (3): changed, so a second run.
  win::testhooks::ArmAction("FindFirstFile", 2, change);
  Check(root, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(Boxes().empty());
  // Changed during both runs: message 165.
  win::testhooks::ArmAction("FindFirstFile", 2, change);
  win::testhooks::ArmAction("FindFirstFile", 5, change);
  Check(root, 0);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Read Access Permission Check FAIL"});
}

TEST_F(ReadAccess, AFolderThatLostEntriesFailsWithoutASecondRun) {
  SetOption(1);
  // A root of two subfolders that the file system lists after "." and "..",
  // so that losing the second while the first is walked leaves the root one
  // entry short of the index the walk looks for next. Names decide the
  // order on hashed folders: try until one pair fits.
  fs::path root;
  for (int attempt = 0; attempt < 200 && root.empty(); ++attempt) {
    const fs::path candidate = scratch_ / Numbered("root", attempt);
    fs::create_directories(candidate / Numbered("a", attempt));
    fs::create_directories(candidate / Numbered("b", attempt));
    std::vector<std::string> order;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(U16((candidate / "*").string()).c_str(), &data);
    do order.push_back(U8(data.cFileName));
    while (FindNextFileW(h, &data));
    FindClose(h);
    if ((order[0] == "." || order[0] == "..") && (order[1] == "." || order[1] == "..")) root = candidate;
  }
  ASSERT_FALSE(root.empty());
  win::testhooks::ArmAction("FindFirstFile", 2, [&] {
    const fs::path walked = U8(WalkPath());
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path() != walked) fs::remove_all(e.path());
    }
  });
  Check(root, 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Read Access Permission Check FAIL"});
  EXPECT_EQ(WalkListings(), 3u);  // one run only
}

TEST_F(ReadAccess, FailingListingsAndHashes) {
  SetOption(1);
  const fs::path root = scratch_ / "root";
  fs::create_directories(root / "sub");
  WriteBytes(root / "f", {});
  const long crypt_before = win::testhooks::LiveCryptObjects();
  for (const char* call : {"FindFirstFile", "FindNextFile", "CryptCreateHash", "CryptHashData", "CryptGetHashParam"}) {
    for (unsigned nth : {1u, 2u}) {
      boxes_.backend().Clear();
      win::testhooks::ArmFailure(call, nth, win::ERROR_CRC);
      Check(root, 0);
      win::testhooks::DisarmAll();
      EXPECT_EQ(Boxes(), std::vector<std::string>{"Read Access Permission Check FAIL"}) << call << " " << nth;
      EXPECT_EQ(win::testhooks::LiveCryptObjects(), crypt_before) << call;
    }
  }
}

// Unreadable folders need a user that file permissions apply to.
class Unprivileged : public ReadAccess {
 protected:
  void SetUp() override {
    ReadAccess::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other users";
    root_ = scratch_ / "root";
    fs::create_directories(root_ / "ok" / "inner");
    fs::create_directories(root_ / "theirs");  // an ordinary user's, unreadable
    fs::create_directories(root_ / "system");  // root's, unreadable to others
    ::chown((root_ / "theirs").c_str(), 65534, 65534);
    ::chmod((root_ / "theirs").c_str(), 0);
    ::chmod((root_ / "system").c_str(), 0700);
    ::chmod(scratch_.path().c_str(), 0755);
  }
  // Runs the check as the unprivileged user with the answers given;
  // returns its result followed by the boxes it showed.
  std::vector<std::string> RunAs(DWORD option, std::initializer_list<int> answers) {
    SetOption(option);
    OpenSettingsToAll();
    const fs::path report = scratch_ / "report.txt";
    const std::string in = root_.string();
    const int status = RunUnprivileged([&] {
      boxes_.backend().Clear();
      boxes_.backend().Script(answers);
      SetPath(g_job.inputPath, in);
      const int r = CheckReadAccess();
      std::ofstream out(report);
      out << r << '\x1f';
      for (const std::string& b : boxes_.texts()) out << b << '\x1f';
      return out ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    std::vector<std::string> fields;
    std::ifstream in_report(report);
    std::string field;
    while (std::getline(in_report, field, '\x1f')) fields.push_back(field);
    return fields;
  }
  void OpenSettingsToAll() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(xdg, nullptr);
    for (fs::path p = xdg; p != p.root_path() && p != scratch_.path().parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0777);
    }
    for (const auto& e : fs::recursive_directory_iterator(xdg)) ::chmod(e.path().c_str(), 0777);
    ::chmod(scratch_.path().c_str(), 0777);
  }
  std::string Denied(const char* name) { return kDenied + (root_ / name).string() + "\n  Skip?"; }
  fs::path root_;
};

TEST_F(Unprivileged, AskedForEveryUnreadableFolder) {
  std::vector<std::string> r = RunAs(1, {win::IDYES, win::IDYES});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "1");
  std::vector<std::string> boxes(r.begin() + 1, r.end());
  std::sort(boxes.begin(), boxes.end());
  EXPECT_EQ(boxes, (std::vector<std::string>{Denied("system"), Denied("theirs")}));
}

TEST_F(Unprivileged, NoStopsWithoutAnotherWord) {
  std::vector<std::string> r = RunAs(1, {win::IDNO});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "0");
  EXPECT_TRUE(r[1] == Denied("system") || r[1] == Denied("theirs")) << r[1];
}

TEST_F(Unprivileged, SystemFoldersAreSkippedWithoutAsking) {
  std::vector<std::string> r = RunAs(3, {win::IDYES});
  EXPECT_EQ(r, (std::vector<std::string>{"1", Denied("theirs")}));
}

}  // namespace
}  // namespace vanu::test
