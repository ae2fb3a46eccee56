// Inside the platform layer only: the object behind a file HANDLE.
#pragma once

#include <string>

#include "platform/system/kernel_object.h"

namespace win {

class FileObject final : public KernelObject {
 public:
  FileObject() : KernelObject(ObjectKind::kFile) {}
  ~FileObject() override;

  int fd = -1;
  DWORD access = 0;
  DWORD share = 0;
  DWORD flags = 0;
  bool direct = false;  // opened with O_DIRECT
  unsigned long long dev = 0;
  unsigned long long ino = 0;
};

// The file object behind a handle, or null (last error set) when the handle
// is not a file.
FileObject* FileFromHandle(HANDLE h);

}  // namespace win
