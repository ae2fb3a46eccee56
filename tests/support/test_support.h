// Helpers shared by the test programs: scratch directories, files, running
// the reference tools, and the job resources.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/msgbox.h"
#include "platform/base/types.h"

namespace vanu::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed);
void WriteBytes(const fs::path& p, const std::vector<unsigned char>& data);
std::vector<unsigned char> ReadBytes(const fs::path& p);
std::string Hex(const unsigned char* data, size_t n);
std::vector<unsigned char> FromHex(const std::string& hex);

// Runs a shell command; returns its exit status and captures standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);
std::string ShellQuote(const std::string& s);

// Copies a UTF-8 path into a UTF-16 buffer of MAX_PATH units.
void SetPath(win::WCHAR* dst, const fs::path& p);
std::u16string U16(const std::string& s);
std::string U8(const std::u16string& s);

// Records message boxes for the test's duration and restores the default
// backend afterwards.
class BoxRecorder {
 public:
  BoxRecorder();
  ~BoxRecorder();
  std::vector<win::MessageBoxRequest> boxes() const { return boxes_.Shown(); }
  std::vector<std::string> texts() const;
  win::HeadlessMessageBoxes& backend() { return boxes_; }

 private:
  win::HeadlessMessageBoxes boxes_;
};

// Opens the job resources and the base provider unless they are open.
void EnsureJobResources();

// Runs `body` in a child process. When this process runs as root (as CI
// does), the child first drops to the unprivileged user "nobody", so that
// file permissions are really enforced. Returns what `body` returned, or -1
// when the child could not run or died.
int RunUnprivileged(const std::function<int()>& body);
// Runs the test `name` (usually a DISABLED_ one that only such a run
// starts) of this test program in a new process of its own, unprivileged as
// with RunUnprivileged, with `environment` added. Returns its exit status: 0
// when it passed.
int RunTestUnprivileged(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& environment);
// Gives `p` to the user that RunUnprivileged runs as (only when root).
void GiveToUnprivileged(const fs::path& p);

}  // namespace vanu::test
