/*
 * Builds and checks the 4096-byte file header in a raw byte buffer through the FileHeader view.
 */
#include "core/file_header.h"

#include <cstring>

#include "core/report.h"
#include "platform/base/error.h"

namespace vanu {

int StartHeader(BYTE* header, HCRYPTPROV base_provider) {
  std::memcpy(header, kFileMagic, sizeof kFileMagic);
  // Offset 6, FolderFlag, keeps its value; the caller sets it with SetFolderFlag.
  if (!CryptGenRandom(base_provider, 4089, header + 7)) {
    return ReportError(u"CryptGenRandom() FAIL", GetLastError(), 626);
  }
  return 1;
}

// Replaces the random ModeByte, AES+ bit included, so SetAesPlus has to come after it.
void SetKeyMode(BYTE* header, KeyMode mode) { AsFileHeader(header).ModeByte = mode; }

void SetFolderFlag(BYTE* header, bool folder) { AsFileHeader(header).FolderFlag = folder ? 1 : 0; }

void SetAesPlus(BYTE* header) { AsFileHeader(header).ModeByte |= kAesPlusBit; }

int CheckHeaderFormat(const BYTE* header) {
  const FileHeader& h = AsFileHeader(header);
  if (std::memcmp(h.FileMagic, kFileMagic, sizeof kFileMagic) != 0) return kMsgNotVanuFile;
  if (h.FolderFlag > 1) return kMsgFormatNotSupported;
  // Only the low nibble is checked: 0x12 passes as dual mode with AES+, 0x03 fails with 149.
  if (KeyModeOf(header) > kKeyModeDual) return kMsgNotVanuFile;
  return 0;
}

}  // namespace vanu
