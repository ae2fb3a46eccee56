// SoftHSM2 tokens for the smart-card tests: a private SOFTHSM2_CONF in a
// scratch folder, tokens initialised with softhsm2-util, RSA keys and
// certificates made with openssl (their private halves kept for the
// cross-checks) and imported with pkcs11-tool, or objects written through
// PKCS#11 directly when pkcs11-tool would refuse them. Both module variables
// point at libsofthsm2.so while the fixture lives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vanu::test {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kPin[] = "123456";

// An RSA key pair made with openssl, with its self-signed certificate.
struct TestKey {
  fs::path pem;      // private key, PEM
  fs::path der;      // private key, DER (PKCS #8)
  fs::path pub;      // public key, DER
  fs::path cert;     // certificate, DER
  int bits = 0;
};

class SoftHsm {
 public:
  SoftHsm();
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const fs::path& dir() const { return scratch_.path(); }

  // Initialises a new token with the user PIN kPin.
  void AddToken(const std::string& label);
  // A key of `bits` bits (a fresh one for each `name`), certificate subject
  // "/C=JP/O=Tamsel/CN=<name>".
  TestKey MakeKey(int bits, const std::string& name);
  // Imports the parts of `key` into the token under CKA_ID `id` (hex).
  void Import(const std::string& token, const TestKey& key, const std::string& id, bool private_key = true,
              bool public_key = true, bool certificate = true);
  // Writes a certificate object with arbitrary bytes as its value.
  void WriteRawCertificate(const std::string& token, const std::string& id, const std::vector<unsigned char>& value);
  // Removes every token (the tokens' folder is emptied).
  void RemoveTokens();

  // Runs `command` with the fixture's SOFTHSM2_CONF; fails the test when it fails.
  void Run(const std::string& command);

 private:
  ScratchDir scratch_;
  fs::path conf_;
  std::string saved_conf_, saved_module_, saved_token_module_;
  bool had_conf_ = false, had_module_ = false, had_token_module_ = false;
};

// Answers the next card PIN prompt with `pin`, or cancels it.
void ScriptPin(const std::string& pin);
void ScriptPinCancel();

// Decrypts with the private key in `key` through the openssl command line.
// `oaep_label_hex` empty: PKCS #1 v1.5; else OAEP with SHA-1 and that label.
std::vector<unsigned char> OpensslDecrypt(const TestKey& key, const std::vector<unsigned char>& ciphertext,
                                          const std::string& oaep_label_hex, bool pkcs1 = false);
std::vector<unsigned char> OpensslEncrypt(const TestKey& key, const std::vector<unsigned char>& plaintext,
                                          const std::string& oaep_label_hex, bool pkcs1 = false);

std::string Sha1Hex(const fs::path& file);  // python hashlib

}  // namespace vanu::test
