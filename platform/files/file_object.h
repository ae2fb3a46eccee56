// Inside the platform layer only: the object behind a file HANDLE.
#pragma once

#include <memory>
#include <string>

#include "platform/system/kernel_object.h"

namespace win {

// What a reservation from CreateReplacementFileW knows of the name its file
// is to take. Destroyed with the reservation: a named temporary file that was
// not committed is removed then.
struct Replacement {
  int dir = -1;          // the folder of the file replaced (O_PATH)
  std::string name;      // the name in it
  std::string temp;      // the temporary name; empty for an unnamed file
  bool inPlace = false;  // the file replaced is written directly
  bool committed = false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  ~Replacement();
};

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
  std::unique_ptr<Replacement> replacement;  // set on reservations only
};

// The file object behind a handle, or null (last error set) when the handle
// is not a file.
FileObject* FileFromHandle(HANDLE h);

}  // namespace win
