/*
 * Records a file's identity, size and times when it is opened, and later compares them through
 * both the open handle and the path.
 */
#include "core/input_watch.h"

#include "core/report.h"
#include "platform/base/error.h"

namespace vanu {

BOOL InputWatch::Start(HANDLE file) { return GetFileStatByHandle(file, &start_); }

bool InputWatch::Unchanged(HANDLE file, LPCWSTR path) const {
  FILE_STAT_INFO now;
  FILE_STAT_INFO named;
  // The handle must show the same id, volume, size and times, and the path must still lead to that
  // id and volume, so a rename or replacement counts as changed. Any failed query does as well.
  return GetFileStatByHandle(file, &now) && now.FileId == start_.FileId &&
         now.VolumeSerialNumber == start_.VolumeSerialNumber && now.EndOfFile == start_.EndOfFile &&
         now.LastWriteTime == start_.LastWriteTime && now.ChangeTime == start_.ChangeTime &&
         GetFileStatByName(path, &named) && named.FileId == start_.FileId &&
         named.VolumeSerialNumber == start_.VolumeSerialNumber;
}

int ReportInputChanged(int line) {
  return ReportError(u"The input file changed while it was read.", ERROR_FILE_INVALID, line);
}

}  // namespace vanu
