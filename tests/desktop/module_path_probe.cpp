// Prints the program's own path as the programs find it (the folder of their
// companions): GetModuleFileNameW for the executable, in UTF-8, one line.
#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/wstr.h"
#include "platform/system/module.h"

int main() {
  win::WCHAR path[win::MAX_PATH];
  const win::DWORD n = win::GetModuleFileNameW(nullptr, path, win::MAX_PATH);
  if (n == 0 || win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER) return 1;
  std::printf("%s\n", win::Utf16ToUtf8(std::u16string_view(path, n)).c_str());
  return 0;
}
