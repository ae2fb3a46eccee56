// Output files are written under no name and take the target's name only
// once the job has succeeded; a failed or cancelled job drops the new file
// and leaves whatever stood at the target untouched. Nothing of a job that
// dies is left behind.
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

  // Reserves the new file. Fails, with the error that creating the target
  // for writing without sharing would give, when the target is a folder or
  // not a regular file, is open in this process (the job's own input among
  // them), or its folder cannot be reached. A link at the target is followed
  // and stays; the file it names gets the new content.
  BOOL Reserve(LPCWSTR target);
  // A new handle that writes the reserved file, without sharing; unbuffered
  // with FILE_FLAG_NO_BUFFERING.
  HANDLE Open(DWORD flags);
  // Gives the finished file the target's name (flushed, with the permissions
  // of a new file or of the file it replaces). The caller reports a failure
  // as the rename it is.
  BOOL Commit();
  // Drops the reserved file unless it was committed.
  void Discard();

 private:
  HANDLE reservation_ = nullptr;
};

}  // namespace vanu
