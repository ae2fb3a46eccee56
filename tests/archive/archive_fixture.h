// What the archive tests share: real folder trees, their comparison, the
// real 7zr's listing of an archive, and a scratch temporary folder in which
// nothing may be left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/job_state.h"
#include "platform/base/testhooks.h"
#include "platform/ui/console.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

namespace vanu::test {

// Every entry of a tree by its path relative to the root: "d" for a
// folder, "l:<target>" for a link, "f:<bytes>" for anything else.
std::map<std::string, std::string> Snapshot(const fs::path& root);

// A tree with the names that need care: blanks, quotes, non-ASCII, a byte
// that is not UTF-8, empty folders, a link, a hidden file, nesting.
void MakeTree(const fs::path& root);

// The paths inside `archive` as the real 7zr lists them.
std::set<std::string> ArchiveEntries(const fs::path& archive);

// prefix + n, as a name (string concatenation with a number trips a false
// warning of this compiler).
std::string Numbered(const char* prefix, int n);

// Entries of `dir` (names only).
std::set<std::string> Names(const fs::path& dir);

// A scratch $TMPDIR, the settings in a scratch folder, recorded boxes and
// consoles that keep output, fault hooks disarmed afterwards.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::vector<std::string> Boxes() const { return boxes_.texts(); }
  std::vector<win::HeadlessConsoles::Record> Consoles() const { return win::DefaultHeadlessConsoles().Sessions(); }

  ScratchDir scratch_;
  fs::path tmp_;  // $TMPDIR
  BoxRecorder boxes_;

 private:
  ScratchConfig config_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

}  // namespace vanu::test
