/*
 * Tests the 4096-byte file header: what CheckHeaderFormat answers when one or two bytes are
 * changed, how IsAesPlus reads the mode byte at offset 7, and what StartHeader, SetKeyMode,
 * SetFolderFlag and SetAesPlus write. Each check case starts from a zeroed header with only the
 * six magic bytes copied in.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/file_header.h"
#include "core/job_state.h"
#include "support/test_support.h"

using namespace vanu;

namespace {

// Each case changes up to two bytes, so the expected code shows which check answers first when two
// things are wrong. A bad magic byte gives 149 even with folder flag 2, while folder flag 2 gives
// 150 ahead of mode 0x03.
TEST(FileHeader, ChecksRunInTheirOrder) {
  struct Case {
    const char* what;
    int byte;
    BYTE value;
    int byte2;
    BYTE value2;
    int message;
  } cases[] = {
      {"valid password file", -1, 0, -1, 0, 0},
      {"magic byte 0", 0, 0xAE, -1, 0, 149},
      {"magic byte 5", 5, 0x3A, -1, 0, 149},
      {"folder flag 1", 6, 1, -1, 0, 0},
      {"folder flag 2", 6, 2, -1, 0, 150},
      {"folder flag 2 and bad magic", 6, 2, 3, 0x00, 149},
      {"mode 0x03", 7, 0x03, -1, 0, 149},
      {"mode 0x13", 7, 0x13, -1, 0, 149},
      {"folder flag 2 before mode 0x03", 6, 2, 7, 0x03, 150},
      {"mode 0x12", 7, 0x12, -1, 0, 0},
      {"mode 0x20", 7, 0x20, -1, 0, 0},
  };
  for (const Case& c : cases) {
    BYTE h[4096] = {};
    std::memcpy(h, kFileMagic, 6);
    if (c.byte >= 0) h[c.byte] = c.value;
    if (c.byte2 >= 0) h[c.byte2] = c.value2;
    EXPECT_EQ(CheckHeaderFormat(h), c.message) << c.what;
  }
}

// Modes 0x10 and 0x12 count as AES+; 0x00, 0x20 and 0xF1 do not.
TEST(FileHeader, AesPlusOnlyWhenTheHighNibbleIsOne) {
  BYTE h[4096] = {};
  for (auto [mode, plus] : {std::pair{0x00, false}, {0x10, true}, {0x12, true}, {0x20, false}, {0xF1, false}}) {
    h[7] = static_cast<BYTE>(mode);
    EXPECT_EQ(IsAesPlus(h), plus) << mode;
  }
}

TEST(FileHeader, BuildingWritesMagicRandomFillerAndFields) {
  test::EnsureJobResources();
  BYTE a[4096];
  BYTE b[4096];
  std::memset(a, 0xEE, sizeof a);
  ASSERT_EQ(StartHeader(a, g_job.baseProvider), 1);
  ASSERT_EQ(StartHeader(b, g_job.baseProvider), 1);
  EXPECT_EQ(std::memcmp(a, kFileMagic, 6), 0);
  // The 0xEE pre-fill of a shows that StartHeader overwrites the buffer. Two fresh headers that
  // differ past byte 6 show that the filler changes from call to call.
  EXPECT_NE(std::memcmp(a + 7, b + 7, 4089), 0);
  SetKeyMode(a, kKeyModeDual);
  SetFolderFlag(a, true);
  SetAesPlus(a);
  EXPECT_EQ(a[6], 1);
  // After SetKeyMode and SetAesPlus, the mode byte reads 0x12. KeyModeOf still gives the dual mode
  // from that byte, and the header passes CheckHeaderFormat.
  EXPECT_EQ(a[7], 0x12);
  EXPECT_EQ(KeyModeOf(a), kKeyModeDual);
  EXPECT_EQ(CheckHeaderFormat(a), 0);
}

}  // namespace
