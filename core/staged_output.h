// Output files are written into a temporary file beside the target and only
// take the target's name once the job has succeeded; a failed or cancelled
// job removes the temporary file and leaves whatever stood at the target
// untouched.
#pragma once

#include "platform/base/types.h"

namespace vanu {

using namespace win;

class StagedOutput {
 public:
  StagedOutput() = default;
  ~StagedOutput() { Discard(); }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Creates an empty temporary file (mode 0600) in the target's directory.
  // Fails, with the error creating the target would give, when the target is
  // a directory or the directory cannot take a new file.
  BOOL Reserve(LPCWSTR target);
  // The file to write into; valid after Reserve.
  LPCWSTR path() const { return temp_; }
  // Moves the finished temporary file over the target (flushed, with the
  // permissions of a new file or of the file it replaces).
  BOOL Commit();
  // Removes the temporary file unless it was committed.
  void Discard();

 private:
  WCHAR target_[MAX_PATH] = {};
  WCHAR temp_[MAX_PATH + 32] = {};
  bool reserved_ = false;
};

}  // namespace vanu
