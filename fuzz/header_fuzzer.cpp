// Fuzzes the checks the decrypt operation makes on a header read from a
// file, and the accessors it reads the header through. The input is the
// header (cut or zero-filled to 4096 bytes, in an allocation of exactly that
// size so a read past it is caught); each result is compared with the rules
// written out here once more. The header is then rebuilt with the setters the
// encrypt operation uses, from choices taken from the input, and must pass
// the checks and read back what was set, with no other byte changed.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/file_header.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vanu;
using vanu::fuzz::LastOutcome;

constexpr size_t kSize = sizeof(FileHeader);

// The rules of a header read from a file, in their order.
int ExpectedCheck(const BYTE* h) {
  static const BYTE magic[6] = {0xAF, 0x0A, 0xC1, 0x65, 0xBB, 0xBA};
  if (std::memcmp(h, magic, 6) != 0) return 149;
  if (h[6] > 1) return 150;
  if ((h[7] & 0x0F) > 2) return 149;
  return 0;
}

void CheckAccessors(const BYTE* h) {
  FUZZ_CHECK(KeyModeOf(h) == (h[7] & 0x0F), "KeyModeOf is not the mode byte's low nibble");
  FUZZ_CHECK(IsAesPlus(h) == ((h[7] & 0xF0) == 0x10), "IsAesPlus is not 'high nibble is 1'");
  FUZZ_CHECK(IsFolderArchive(h) == (h[6] == 1), "IsFolderArchive is not 'folder flag is 1'");
  FUZZ_CHECK(RsaBlockLengthOf(h) == (h[8] | h[9] << 8), "RsaBlockLengthOf is not little-endian bytes 8..9");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<BYTE[]> header(new BYTE[kSize]);
  std::memset(header.get(), 0, kSize);
  std::memcpy(header.get(), data, size < kSize ? size : kSize);

  const int check = CheckHeaderFormat(header.get());
  FUZZ_CHECK(check == ExpectedCheck(header.get()),
             "CheckHeaderFormat gave " + std::to_string(check) + ", the rules " +
                 std::to_string(ExpectedCheck(header.get())));
  CheckAccessors(header.get());
  LastOutcome() = check == 0 ? 1 : 0;

  // Rebuild it as the encrypt operation would: magic, folder flag, key mode,
  // then the AES+ bit; the choices come from the bytes after the header.
  const BYTE choice = size > kSize ? data[kSize] : header[7];
  const bool folder = (choice & 1) != 0;
  const auto mode = static_cast<KeyMode>((choice >> 1) % 3);
  const bool plus = (choice & 8) != 0;
  const std::unique_ptr<BYTE[]> built(new BYTE[kSize]);
  std::memcpy(built.get(), header.get(), kSize);
  std::memcpy(built.get(), kFileMagic, sizeof kFileMagic);
  SetFolderFlag(built.get(), folder);
  SetKeyMode(built.get(), mode);
  if (plus) SetAesPlus(built.get());
  FUZZ_CHECK(CheckHeaderFormat(built.get()) == 0, "a header built by the setters fails the checks");
  FUZZ_CHECK(IsFolderArchive(built.get()) == folder, "the folder flag does not read back");
  FUZZ_CHECK(KeyModeOf(built.get()) == mode, "the key mode does not read back");
  FUZZ_CHECK(IsAesPlus(built.get()) == plus, "the AES+ bit does not read back");
  FUZZ_CHECK(std::memcmp(built.get() + 8, header.get() + 8, kSize - 8) == 0,
             "the setters changed bytes beyond the mode byte");
  CheckAccessors(built.get());
  return 0;
}
