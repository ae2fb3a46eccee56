/*
 * Shared helpers for the archive tests. Snapshot maps a tree by relative path, so trees under
 * different roots compare directly; MakeTree builds the awkward input; ArchiveEntries parses 7zr's
 * technical listing. ArchiveTest points TMPDIR at a folder inside each test's scratch folder and
 * restores the variable afterwards. It also silences and clears the headless consoles and resets
 * the job fields the archive code reads.
 */
#include "archive_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vanu::test {

// symlink_status records links themselves instead of their targets. The recursive iterator does
// not descend through linked folders, so each entry appears once.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      std::string link("l:");
      link += fs::read_symlink(it->path()).string();
      out[rel.string()] = link;
    } else if (fs::is_directory(st)) {
      out.insert_or_assign(rel.string(), std::string(1, 'd'));
    } else {
      const auto bytes = ReadBytes(it->path());
      std::string file("f:");
      file.append(bytes.begin(), bytes.end());
      out[rel.string()] = file;
    }
  }
  return out;
}

void MakeTree(const fs::path& root) {
  fs::create_directories(root / "sub dir" / "deeper");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "日本語フォルダ" / "空");
  WriteBytes(root / "plain.txt", {'h', 'i', '\n'});
  WriteBytes(root / "sub dir" / "with space.bin", RandomBytes(70000, 1));
  WriteBytes(root / "sub dir" / "deeper" / "say \"hi\" 'there'.txt", {'q'});
  WriteBytes(root / "日本語フォルダ" / "写真.jpg", RandomBytes(3000, 2));
  WriteBytes(root / "bad\xFF\xFEname", {'b'});
  WriteBytes(root / ".hidden", {'.'});
  WriteBytes(root / "skip.log", {'l'});
  WriteBytes(root / "sub dir" / "also.log", {'l'});
  // A relative target, so the link still resolves after unpacking elsewhere and Snapshot records
  // "l:plain.txt" on both sides.
  fs::create_symlink("plain.txt", root / "link to plain");
}

std::set<std::string> ArchiveEntries(const fs::path& archive) {
  std::string out;
  // -slt prints a "Path = " line per entry and -ba drops the headers. stdin from /dev/null keeps
  // 7zr from waiting on a question. substr(7) strips the "Path = " prefix.
  EXPECT_EQ(RunCommand("7zr l -slt -ba " + ShellQuote(archive.string()) + " </dev/null", &out), 0) << out;
  std::set<std::string> paths;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) paths.insert(line.substr(7));
  }
  return paths;
}

std::string Numbered(const char* prefix, int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%d", prefix, n);
  return buffer;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void ArchiveTest::SetUp() {
  // Records whether TMPDIR existed, so that TearDown can unset it rather than leave it set to
  // another value.
  if (const char* t = std::getenv("TMPDIR")) {
    had_tmpdir_ = true;
    saved_tmpdir_ = t;
  }
  tmp_ = scratch_ / "tmp";
  fs::create_directory(tmp_);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  // Output is kept rather than passed through, and the history is cleared, so Consoles() lists
  // only this test's children.
  win::DefaultHeadlessConsoles().SetPassThrough(false);
  win::DefaultHeadlessConsoles().SetQuiet(true);
  win::DefaultHeadlessConsoles().Clear();
  g_job.ownerWindow = nullptr;
  g_job.workDirectory[0] = 0;
  g_job.noMakeDirectory = 0;
}

// The saved value is restored only if one existed; otherwise TMPDIR is removed again.
void ArchiveTest::TearDown() {
  win::testhooks::DisarmAll();
  if (had_tmpdir_) {
    ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace vanu::test
