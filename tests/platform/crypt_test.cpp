/*
 * Tests the AES-256 and hash services behind the CryptoAPI calls. Every AES test imports the same
 * 32-byte key into the AES provider, so each fresh key handle starts from the same chain, and the
 * hash, random and refusal tests use the base provider. The fixture acquires both providers before
 * each test and releases them after it. Helpers build the key blob, import it and encrypt a buffer
 * in one final call. Results are checked against whole-message encryption, against the openssl
 * command-line tool and against known digests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/crypto/crypt.h"
#include "platform/base/error.h"
#include "support/test_support.h"

using namespace win;
using vanu::test::Hex;
using vanu::test::RandomBytes;

namespace {

// Builds the 44-byte import blob: the fixed 12-byte header, whose byte 8 holds the key length 32,
// then the 32 bytes read from key, which must hold at least 32 bytes.
std::vector<BYTE> Blob(const BYTE* key) {
  const BYTE head[12] = {0x08, 0x02, 0x00, 0x00, 0x10, 0x66, 0x00, 0x00, 32, 0, 0, 0};
  std::vector<BYTE> blob(44);
  std::memcpy(blob.data(), head, 12);
  std::memcpy(blob.data() + 12, key, 32);
  return blob;
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // aes_ imports and uses the AES keys; base_ is opened with CRYPT_VERIFYCONTEXT and serves
    // hashing, random bytes and the refusal checks.
    ASSERT_TRUE(CryptAcquireContextW(&aes_, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0));
    ASSERT_TRUE(CryptAcquireContextA(&base_, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // The key is drawn once per test, reused by every import and handed to openssl in hex.
    key_bytes_ = RandomBytes(32, 7);
  }
  void TearDown() override {
    CryptReleaseContext(aes_, 0);
    CryptReleaseContext(base_, 0);
  }
  // Each call returns a new handle whose chain has not been advanced, so two imports encrypt and
  // decrypt alike. The caller destroys it. A failed import is only recorded by EXPECT_TRUE and
  // returns 0.
  HCRYPTKEY Import() {
    const std::vector<BYTE> blob = Blob(key_bytes_.data());
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(aes_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    return k;
  }
  // Encrypts data in a single final call with a key of its own. The 16 extra bytes give room for
  // the padding: for 5 bytes the buffer is 21, len goes in as 5 and comes back as 16, and the
  // result is cut to those 16.
  std::vector<BYTE> EncryptOnce(std::vector<BYTE> data) {
    HCRYPTKEY k = Import();
    DWORD len = static_cast<DWORD>(data.size());
    data.resize(data.size() + 16);
    EXPECT_TRUE(CryptEncrypt(k, 0, TRUE, 0, data.data(), &len, static_cast<DWORD>(data.size())));
    data.resize(len);
    CryptDestroyKey(k);
    return data;
  }

  HCRYPTPROV aes_ = 0;
  HCRYPTPROV base_ = 0;
  std::vector<BYTE> key_bytes_;
};

TEST_F(CryptTest, ChainContinuedOverSeveralCallsEqualsOneCall) {
  const std::vector<BYTE> plain = RandomBytes(16 * 100 + 5, 1);
  const std::vector<BYTE> whole = EncryptOnce(plain);

  HCRYPTKEY k = Import();
  std::vector<BYTE> pieces = plain;
  pieces.resize(plain.size() + 16);
  // Non-final pieces of 48, 16 and 1536 bytes, then the 5-byte final piece.
  DWORD offsets[] = {0, 48, 64, 1600};
  // Non-final calls take only whole blocks, and each continues the chain left by the one before,
  // so the joined bytes must match the single call.
  for (int i = 0; i < 3; ++i) {
    DWORD len = offsets[i + 1] - offsets[i];
    ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, pieces.data() + offsets[i], &len, len));
  }
  DWORD len = 5;
  // The final 5 bytes are padded to one block, so len comes back as 16 and the ciphertext ends at
  // 1600 + 16 = 1616.
  ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, pieces.data() + 1600, &len, 32));
  EXPECT_EQ(len, 16u);
  pieces.resize(1616);
  EXPECT_EQ(pieces, whole);

  // Decryption in pieces gives the plaintext back; the chain resets after Final.
  for (int round = 0; round < 2; ++round) {
    std::vector<BYTE> d = whole;
    DWORD a = 64;
    // The first 64 bytes are decrypted without Final, leaving the chain at the fourth cipher block
    // for the rest.
    ASSERT_TRUE(CryptDecrypt(k, 0, FALSE, 0, d.data(), &a));
    DWORD b = static_cast<DWORD>(d.size()) - 64;
    // The final call decrypts the remaining 1552 bytes and strips the padding, so b comes back as
    // 1541, and 64 + 1541 gives the 1605 plaintext bytes.
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, d.data() + 64, &b));
    d.resize(64 + b);
    EXPECT_EQ(d, plain);
  }
  CryptDestroyKey(k);
}

TEST_F(CryptTest, FinalAddsOneToSixteenBytesAndAgreesWithOpenssl) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
    const std::vector<BYTE> plain = RandomBytes(n, static_cast<unsigned>(n));
    const std::vector<BYTE> cipher = EncryptOnce(plain);
    // Padding always adds to a whole block: 0 bytes give 16, 15 give 16, 16 give 32 and 31 give
    // 32.
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << n;
    // Padding as the command-line tool sees it: it decrypts our output.
    vanu::test::ScratchDir dir;
    vanu::test::WriteBytes(dir / "c", cipher);
    // openssl enc -d checks and strips the padding by default, so getting plain back shows the
    // padding is the standard one; the zero IV matches the chain a fresh key starts from.
    const std::string cmd = std::string(VANU_OPENSSL) + " enc -d -aes-256-cbc -K " +
                            Hex(key_bytes_.data(), 32) + " -iv 00000000000000000000000000000000 -in " +
                            (dir / "c").string() + " -out " + (dir / "p").string();
    ASSERT_EQ(vanu::test::RunCommand(cmd), 0) << n;
    EXPECT_EQ(vanu::test::ReadBytes(dir / "p"), plain) << n;
  }
}

TEST_F(CryptTest, FinalNeedsRoomForThePadding) {
  HCRYPTKEY k = Import();
  std::vector<BYTE> data(32);
  DWORD len = 16;
  // 16 plain bytes become 32 once padded, more than the 16-byte buffer, so the call fails with
  // ERROR_MORE_DATA and len reports the 32 bytes needed.
  EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, data.data(), &len, 16));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 32u);
  CryptDestroyKey(k);
}

TEST_F(CryptTest, FinalDecryptChecksThePadding) {
  // Plaintext tails encrypted without padding, then decrypted as final.
  struct Case {
    std::vector<BYTE> tail;
    bool good;
    DWORD length;
  } cases[] = {
      {{0x02, 0x02}, true, 30},
      {{0x10}, false, 0},  // 16 needs sixteen 0x10 bytes
      {{0x11}, false, 0},  // more than a block
      {{0x00}, false, 0},
      {{0x03, 0x02}, false, 0},
  };
  // Each case encrypts 32 bytes ending in the tail without Final, then decrypts them as final with
  // a second fresh key, which starts from the same chain. 0x02 0x02 is valid and leaves 30 bytes;
  // a zero count, and a count whose preceding byte differs (0x03 before 0x02), are rejected with
  // NTE_BAD_DATA.
  for (const Case& c : cases) {
    std::vector<BYTE> data(32, 0x41);
    std::copy(c.tail.begin(), c.tail.end(), data.end() - static_cast<long>(c.tail.size()));
    HCRYPTKEY k = Import();
    DWORD len = 32;
    ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, data.data(), &len, 32));
    HCRYPTKEY d = Import();
    len = 32;
    const BOOL ok = CryptDecrypt(d, 0, TRUE, 0, data.data(), &len);
    EXPECT_EQ(ok != 0, c.good) << Hex(c.tail.data(), c.tail.size());
    if (c.good) {
      EXPECT_EQ(len, c.length);
    } else {
      EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    }
    CryptDestroyKey(k);
    CryptDestroyKey(d);
  }
  // A length that is not whole blocks is bad data too.
  HCRYPTKEY k = Import();
  BYTE buf[16] = {};
  // 15 bytes are not a whole number of 16-byte blocks.
  DWORD odd = 15;
  EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, buf, &odd));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  CryptDestroyKey(k);
}

TEST_F(CryptTest, DuplicatedKeyHasItsOwnChain) {
  const std::vector<BYTE> plain = RandomBytes(64, 9);
  const std::vector<BYTE> cipher = EncryptOnce(plain);
  HCRYPTKEY k = Import();
  HCRYPTKEY dup = 0;
  ASSERT_TRUE(CryptDuplicateKey(k, nullptr, 0, &dup));
  // Advance the original's chain; the duplicate still starts at the zero IV.
  std::vector<BYTE> scratch(cipher.begin(), cipher.begin() + 32);
  DWORD len = 32;
  // The original decrypts two blocks, moving its chain to the second cipher block; the duplicate
  // must not follow it.
  ASSERT_TRUE(CryptDecrypt(k, 0, FALSE, 0, scratch.data(), &len));
  std::vector<BYTE> d(cipher.begin(), cipher.begin() + 32);
  len = 32;
  ASSERT_TRUE(CryptDecrypt(dup, 0, FALSE, 0, d.data(), &len));
  // Only the first 32 plain bytes are compared, the part the duplicate decrypted.
  EXPECT_TRUE(std::equal(d.begin(), d.end(), plain.begin()));
  // Seeding a duplicate: decrypting one block sets its chain to that block.
  HCRYPTKEY seeded = 0;
  ASSERT_TRUE(CryptDuplicateKey(k, nullptr, 0, &seeded));
  std::vector<BYTE> seed(cipher.begin() + 16, cipher.begin() + 32);
  len = 16;
  // Decrypting cipher bytes 16..32 yields nothing of use but leaves that block as the chain. CBC
  // needs only the previous cipher block to decrypt the next, so the following 32 bytes come out
  // as plain bytes 32..64.
  ASSERT_TRUE(CryptDecrypt(seeded, 0, FALSE, 0, seed.data(), &len));
  std::vector<BYTE> rest(cipher.begin() + 32, cipher.begin() + 64);
  len = 32;
  ASSERT_TRUE(CryptDecrypt(seeded, 0, FALSE, 0, rest.data(), &len));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), plain.begin() + 32));
  CryptDestroyKey(seeded);
  CryptDestroyKey(dup);
  CryptDestroyKey(k);
}

TEST_F(CryptTest, HashesMatchKnownDigests) {
  struct Case {
    ALG_ID alg;
    const char* input;
    const char* digest;
  } cases[] = {
      {CALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {CALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(base_, c.alg, 0, 0, &h));
    // Data in two calls are digested in call order.
    const size_t n = std::strlen(c.input);
    // Splits the input at n / 2: "abc" goes in as 1 and 2 bytes, and the empty input as two 0-byte
    // calls.
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(c.input), static_cast<DWORD>(n / 2), 0));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(c.input) + n / 2, static_cast<DWORD>(n - n / 2), 0));
    // 20 bytes fit a SHA-1 digest; for MD5 len comes back as 16 and only those bytes are compared.
    BYTE out[20];
    DWORD len = sizeof out;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0));
    EXPECT_EQ(Hex(out, len), c.digest);
    // Once read, the hash takes no more data.
    EXPECT_FALSE(CryptHashData(h, out, 1, 0));
    CryptDestroyHash(h);
  }
}

TEST_F(CryptTest, RefusesWhatTheProvidersDoNotOffer) {
  HCRYPTPROV p = 0;
  EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, u"No Such Provider", PROV_RSA_AES, 0));
  // A failed acquire leaves the handle at 0.
  EXPECT_EQ(p, 0u);
  // The base provider imports no AES key.
  const std::vector<BYTE> blob = Blob(key_bytes_.data());
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptImportKey(base_, blob.data(), 44, 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // A blob of the wrong type or key length.
  std::vector<BYTE> bad = blob;
  // Changing the first header byte or the length at byte 8 makes the blob unacceptable, and so
  // does a size one short of 44.
  bad[0] = 7;
  EXPECT_FALSE(CryptImportKey(aes_, bad.data(), 44, 0, 0, &k));
  bad = blob;
  bad[8] = 16;
  EXPECT_FALSE(CryptImportKey(aes_, bad.data(), 44, 0, 0, &k));
  EXPECT_FALSE(CryptImportKey(aes_, blob.data(), 43, 0, 0, &k));
  HCRYPTHASH h = 0;
  // The base provider refuses this algorithm id too, with NTE_BAD_ALGID.
  EXPECT_FALSE(CryptCreateHash(base_, 0x800C, 0, 0, &h));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST_F(CryptTest, RandomBytesDiffer) {
  BYTE a[64] = {};
  BYTE b[64] = {};
  ASSERT_TRUE(CryptGenRandom(base_, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(base_, sizeof b, b));
  // Two 64-byte draws match only with probability 2^-512, so equal buffers mean the generator
  // repeated itself.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
