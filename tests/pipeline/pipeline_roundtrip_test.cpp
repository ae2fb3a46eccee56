// Files larger than one block: the encrypted body equals the openssl
// command line's AES-256-CBC output (through the AES+ transform when it is
// on), the header carries the plaintext's MD5, and every file decrypts and
// verifies with and without the parallel decryptor; verifying changes no file.
#include <cstring>
#include <map>
#include <random>

#include "core/file_header.h"
#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"

namespace vanu::test {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// The documented transform, written out independently: rotate left within
// the byte by (k1 AND 7), then XOR k0.
std::vector<unsigned char> AesPlusOf(std::vector<unsigned char> body, unsigned char k0, unsigned char k1) {
  const unsigned r = k1 & 7u;
  for (auto& b : body) b = static_cast<unsigned char>(((b << r) | (b >> ((8 - r) & 7))) ^ k0);
  return body;
}

class RoundTrip : public PipelineTest, public ::testing::WithParamInterface<size_t> {};

size_t RandomLargeSize() {
  std::random_device rd;
  return 20 * kMiB + 1 + rd() % (4 * kMiB);
}

// Size 0 stands for a size above 20 MiB drawn afresh on every run; that one
// file is encrypted without AES+ only.
TEST_P(RoundTrip, BodyMatchesOpensslAndDecryptsAndVerifiesEveryWay) {
  const bool large = GetParam() == 0;
  const size_t size = large ? RandomLargeSize() : GetParam();
  RecordProperty("plaintext_size", std::to_string(size));
  SCOPED_TRACE("plaintext of " + std::to_string(size) + " bytes");
  // Byte 1 of the key makes the AES+ rotation a real one.
  std::vector<unsigned char> key = RandomBytes(32, static_cast<unsigned>(size));
  key[1] = static_cast<unsigned char>((key[1] & 0xF8) | 5);
  UseKey(key);
  const std::vector<unsigned char> plain = RandomBytes(size, static_cast<unsigned>(size) + 1);
  WriteBytes(Path("plain"), plain);
  const std::vector<unsigned char> expected_body = OpensslEncrypt(Path("plain"), key);
  const std::string md5 = Md5Hex(Path("plain"));

  for (const bool plus : {false, true}) {
    if (plus && large) break;
    SCOPED_TRACE(plus ? "AES+" : "AES");
    ASSERT_EQ(StartHeader(g_job.header, g_job.baseProvider), 1);
    std::vector<unsigned char> header(g_job.header, g_job.header + kHeaderSize);
    EncryptFile(plain, plus);
    const std::vector<unsigned char> file = ReadBytes(Path("cipher.vanu"));
    ASSERT_EQ(file.size(), kHeaderSize + (size / 16 + 1) * 16);
    EXPECT_EQ(Hex(file.data() + kPlainDigestOffset, 16), md5);
    EXPECT_EQ(Hex(g_job.header + kPlainDigestOffset, 16), md5);
    // The rest of the header is written as it was given.
    std::memcpy(header.data() + kPlainDigestOffset, file.data() + kPlainDigestOffset, 16);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
    const std::vector<unsigned char> body(file.begin() + kHeaderSize, file.end());
    EXPECT_TRUE(body == (plus ? AesPlusOf(expected_body, key[0], key[1]) : expected_body));

    SetPath(g_job.inputPath, Path("cipher.vanu"));
    LoadHeader(Path("cipher.vanu"));
    for (const bool bound : {false, true}) {
      SCOPED_TRACE(bound ? "with the parallel decryptor" : "without the parallel decryptor");
      if (bound && !BindLibrary()) continue;
      SetPath(g_job.outputPath, Path("decrypted"));
      EXPECT_EQ(PipelineDecrypt(), 1u);
      EXPECT_TRUE(ReadBytes(Path("decrypted")) == plain);
      fs::remove(Path("decrypted"));
      EXPECT_EQ(PipelineVerify(g_job.inputPath), 1u);
      EXPECT_EQ(g_job.integrityOk, 1);
      ParallelDecryptor = ParallelDecryptorEntries{};
    }
    EXPECT_EQ(main_bar_.position, 100);
    EXPECT_EQ(small_bar_.position, 0);
  }
  EXPECT_TRUE(boxes_.texts().empty());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"cipher.vanu", "plain"}));
}

// 2 MiB + 1: one block and a 1-byte tail. 2 MiB + 16: a tail that is one
// whole cipher block. 4 MiB: whole blocks, the padding comes from the worker.
// 4 MiB - 4096: the encrypted file's tail is exactly the padding block.
// The digest and the cipher of a block go in chunks of 64 KiB on two
// threads: sizes that end inside a chunk, and on a chunk's end after four
// whole blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(2 * kMiB + 1, 2 * kMiB + 16, 4 * kMiB, 4 * kMiB - 4096, 4 * kMiB + 17,
                                           6 * kMiB - 1, 2 * kMiB + 64 * 1024 + 7, 8 * kMiB + 64 * 1024, 0),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 0 ? std::string("random_over_20MiB") : std::to_string(info.param);
                         });

// Verification only reads. Right after an encryption that is verified, the
// output path still names the new encrypted file; a successful verification
// must leave it, and every other file of the folder, as it was. Both engines:
// 2 MiB of plaintext is the largest file the single-pass engine takes.
TEST_F(PipelineTest, VerifyLeavesTheFolderAsItWas) {
  const auto contents = [this] {
    std::map<std::string, std::vector<unsigned char>> files;
    for (const std::string& name : Listing()) files[name] = ReadBytes(Path(name));
    return files;
  };
  std::vector<unsigned char> key = RandomBytes(32, 21);
  key[1] = static_cast<unsigned char>((key[1] & 0xF8) | 3);
  UseKey(key);
  for (const size_t size : {2 * kMiB, 4 * kMiB + 17}) {
    for (const bool plus : {false, true}) {
      for (const bool bound : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + (plus ? " bytes, AES+" : " bytes, AES") +
                     (bound ? ", with the parallel decryptor" : ""));
        ParallelDecryptor = ParallelDecryptorEntries{};
        // Only this part needs the library, which a one-processor machine refuses.
        if (bound && LoadedLibrary().setKey == nullptr) continue;
        ASSERT_EQ(StartHeader(g_job.header, g_job.baseProvider), 1);
        EncryptFile(RandomBytes(size, static_cast<unsigned>(size) + plus), plus);
        ASSERT_EQ(fs::file_size(Path("cipher.vanu")), kHeaderSize + (size / 16 + 1) * 16);
        ASSERT_EQ(U8(g_job.outputPath), Path("cipher.vanu").string());
        const auto before = contents();
        if (bound) ParallelDecryptor = LoadedLibrary();
        EXPECT_EQ(PipelineVerify(g_job.outputPath), 1u);
        EXPECT_EQ(g_job.integrityOk, 1);
        EXPECT_TRUE(contents() == before) << "the folder changed";
      }
    }
  }
  ParallelDecryptor = ParallelDecryptorEntries{};
  EXPECT_TRUE(boxes_.texts().empty());
}

}  // namespace
}  // namespace vanu::test
