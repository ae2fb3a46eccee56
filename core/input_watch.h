// Another program may change, cut or replace a job's input while the job
// reads it. What the job knows of the input when it opens it is compared
// with what stands there once the last byte has been read; a difference
// fails the job instead of letting it produce a file from data that never
// were one file.
#pragma once

#include "platform/files/file.h"

namespace vanu {

using namespace win;

class InputWatch {
 public:
  // Notes the identity, size and times of the opened file. 0 with the last
  // error when they cannot be had.
  BOOL Start(HANDLE file);
  // True when the file behind `file` still has the size and times noted, and
  // `path` still names that same file.
  bool Unchanged(HANDLE file, LPCWSTR path) const;

 private:
  FILE_STAT_INFO start_ = {};
};

// Reports a changed input at `line` and returns 0.
int ReportInputChanged(int line);

}  // namespace vanu
