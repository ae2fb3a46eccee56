#include "core/staged_output.h"

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/base/wstr.h"

namespace vanu {

BOOL StagedOutput::Reserve(LPCWSTR target) {
  Discard();
  if (!CopyStringW(target_, MAX_PATH, target)) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  const DWORD attributes = GetFileAttributesW(target_);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return FailWith(ERROR_ACCESS_DENIED);
  }
  WCHAR dir[MAX_PATH];
  CopyStringW(dir, MAX_PATH, target_);
  const bool has_dir = PathFindFileNameW(dir) != dir;
  if (has_dir) {
    PathRemoveFileSpecW(dir);
  } else {
    dir[0] = 0;
  }
  if (GetTempFileNameInW(has_dir ? dir : u".", u".vn", temp_, static_cast<DWORD>(sizeof temp_ / sizeof temp_[0])) == 0) {
    return FALSE;
  }
  reserved_ = true;
  return TRUE;
}

BOOL StagedOutput::Commit() {
  if (!reserved_) return FailWith(ERROR_INVALID_PARAMETER);
  if (!CommitTempFileW(temp_, target_)) return FALSE;
  reserved_ = false;
  return TRUE;
}

void StagedOutput::Discard() {
  if (!reserved_) return;
  const DWORD saved = GetLastError();  // keep the error that made the job fail
  DeleteFileW(temp_);
  SetLastError(saved);
  reserved_ = false;
}

}  // namespace vanu
