/*
 * Stages an output file: Reserve creates a replacement file for the target, Open reopens it for
 * writing, and Commit gives it the target's place, called in that order. Discard closes any
 * reservation and keeps the caller's last error.
 */
#include "core/staged_output.h"

#include "platform/base/error.h"
#include "platform/files/file.h"

namespace vanu {

BOOL StagedOutput::Reserve(LPCWSTR target) {
  // A second Reserve first closes the earlier reservation.
  Discard();
  const HANDLE reservation = CreateReplacementFileW(target, 0);
  if (reservation == INVALID_HANDLE_VALUE) return FALSE;
  reservation_ = reservation;
  return TRUE;
}

HANDLE StagedOutput::Open(DWORD flags) {
  if (reservation_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return ReOpenFile(reservation_, GENERIC_WRITE, 0, flags);
}

BOOL StagedOutput::Commit() {
  if (reservation_ == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  return CommitReplacementFile(reservation_);
}

void StagedOutput::Discard() {
  if (reservation_ == nullptr) return;
  const DWORD saved = GetLastError();  // keep the error that made the job fail
  CloseHandle(reservation_);
  SetLastError(saved);
  reservation_ = nullptr;
}

}  // namespace vanu
